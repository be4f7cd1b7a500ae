// The store window's "Nembra IA" tab: the conversation with the assistant, the quota of AI credits, the
// steps a reply proposes with their local results, and the composer with its attachments and consent
// box. The view owns the conversation while it is mounted; leaving the tab drops it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/confirmed_run.hpp"
#include "common/json.hpp"
#include "desktop/assistant_view/conversation.hpp"
#include "desktop/assistant_view/files.hpp"
#include "desktop/assistant_view/requests.hpp"
#include "platform/config.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::desktop::assistant_view {

using platform::DesktopConfig;

// The one-step plan checked and run locally: the action's output or a French text.
using nembra::assistant::StepJob;

// What the view reaches outside its tree; tests replace any piece.
struct AssistantServices {
    std::function<JsonResult(const DesktopConfig&, const std::vector<Json>& messages,
                             const std::vector<std::string>& catalogue_tool_ids,
                             const std::vector<std::string>& attachment_kinds)>
        chat;
    std::function<JsonResult(const DesktopConfig&)> quota;
    // The stored device session's user id; nothing when none is stored or it cannot be read.
    std::function<std::optional<std::string>(const DesktopConfig&)> account_user_id;
    StepJob step_job;
    FileDialogs dialogs;
    Clock clock = now_ms;
};

// The requests over `env`, the proposal checks with `step_job`, no dialogs (the program wires GTK's).
std::shared_ptr<AssistantServices> assistant_services(StepJob step_job, RequestEnv env = {});

struct AiViewProps {
    DesktopConfig config; // its offline flag is the store's connection state
    std::vector<std::string> catalogue_tool_ids;
    std::shared_ptr<const AssistantServices> services;
    friend bool operator==(const AiViewProps&, const AiViewProps&) = default;
};

// Drawing helpers, functions of what they are given.
std::string conversation_title(const std::vector<ChatMessage>& messages);
std::string format_quota_reset(const Json& resets_at, std::uint64_t now);
// "{remaining} / {limit} crédits · recharge {reset}".
std::string quota_line(const Json& quota, std::uint64_t now);
std::string describe_input_bindings(const Json& bind);

class AiView : public view::Component<AiViewProps> {
public:
    // The state, for tests.
    const std::vector<ChatMessage>& messages() const { return messages_.peek(); }
    const std::vector<Attachment>& attachments() const { return attachments_.peek(); }
    const Json& quota() const { return quota_.peek(); }
    bool busy() const { return busy_.peek(); }

protected:
    void on_create() override;
    void on_unmount() override;
    view::Node render() override;

private:
    const AssistantServices& services() const;

    // Composer, send and reply.
    void send_chat_message();
    void confirm_plan(std::size_t position);
    void load_ai_quota();
    void submit_composer();
    void composer_keydown(const view::DomEvent& event);
    // The view's own handlers.
    void pick_idea(std::string_view idea);
    void try_local_example();
    void new_conversation();
    void decline_plan(std::size_t position);
    void remove_attachment(std::size_t position);
    void request_attachments();
    void request_save_file(std::string name, std::string base64);

    view::Node render_assistant_reply(const ChatMessage& message, std::size_t position, bool busy);
    view::Node render_step_result(const Json& step, std::size_t index, const PlanRun& plan);
    view::Node render_attachment_list(const std::vector<Attachment>& attachments);
    view::Node render_idea_buttons();

    view::State<std::string> composer_text_{std::string()};
    view::State<bool> ai_consent_{false};
    view::State<bool> busy_{false};
    view::State<std::vector<ChatMessage>> messages_{std::vector<ChatMessage>{}};
    view::State<std::string> notice_{std::string()};
    view::State<std::vector<Attachment>> attachments_{std::vector<Attachment>{}};
    view::State<Json> quota_{Json()};

    std::shared_ptr<const AssistantServices> fallback_;
    // Cleared at unmount: a plan run still going stops before its next step.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace nembra::desktop::assistant_view
