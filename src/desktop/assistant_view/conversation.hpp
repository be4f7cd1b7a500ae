// The assistant's conversation as the view keeps it in memory: the thread's messages, the plan a reply
// proposed with the progress of its local run, and the files attached to the next message. Nothing of it
// is written to disk or sent whole: a chat request carries the texts and the kinds of the files only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace nembra::desktop::assistant_view {

using common::Json;

// Unsigned milliseconds since the Unix epoch, 0 for a clock set before it.
using Clock = std::function<std::uint64_t()>;
// The wall clock of this process (a developer build may shift it, see dev_clock_skew_ms).
std::uint64_t now_ms();

inline constexpr std::string_view kStepToRun = "À lancer";

// One file a step result carries: the name proposed for saving it and its base64 text.
using ResultFile = std::pair<std::string, std::string>;

// The steps one assistant message proposed, what is needed to run them later and the progress of that
// run. The three per-step lists always hold one entry per step.
struct PlanRun {
    std::vector<Json> steps;
    std::vector<std::string> step_status;
    std::vector<std::string> step_output;
    std::vector<std::vector<ResultFile>> step_files;
    std::vector<std::string> attachment_contents; // bytes of the files sent with the message, in order
    std::optional<std::string> account_user_id;
    std::uint64_t received_at = 0;
    bool local_example = false;
    friend bool operator==(const PlanRun&, const PlanRun&) = default;
};

enum class ChatRole : std::uint8_t { User, Assistant };

struct ChatMessage {
    std::string text;
    std::vector<std::string> attachment_names;
    std::optional<PlanRun> plan;
    ChatRole role = ChatRole::User;
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct Attachment {
    std::string name;
    std::string content; // bytes
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// "image", "pdf", "text" or "other": the only thing a chat request says about an attached file.
using AttachmentKind = std::string_view;

// A plan of `steps` received now: every status "À lancer", no output, no files.
PlanRun new_plan_run(std::vector<Json> steps, std::vector<std::string> attachment_contents,
                     std::optional<std::string> account_user_id, bool local_example,
                     const Clock& clock = now_ms);

// The kind of a file by the end of its name, case-insensitively.
AttachmentKind attachment_kind(std::string_view name);

// The contents of the attachments, in order; the names are dropped.
std::vector<std::string> take_attachment_contents(std::vector<Attachment> attachments);

// A developer build's shift of now_ms: the signed integer of milliseconds written in the file that
// NEMBRA_DEV_CLOCK_SKEW_FILE names, read at every call (so a test can move the clock of a running
// program); 0 when unset, unreadable or in a release build.
std::int64_t dev_clock_skew_ms();

} // namespace nembra::desktop::assistant_view
