// The Workflows tab's host side, as the view uses it: the shared run state that the view polls (progress
// lines and the open consent question), starting and stopping a run, answering a question, the local
// input file, the interrupted-run recovery, and the local and account copies of a workflow document.
//
// Nothing here touches GTK or the view: the view runs the blocking calls on its pool (`spawn`) and the
// file chooser reaches this side through InputFileChoices.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/env.hpp"
#include "common/json.hpp"
#include "platform/config.hpp"
#include "workflows/run_loop.hpp"
#include "workflows/run_state.hpp"
#include "workflows/step_authorization.hpp"

namespace nembra::library {
class Catalogue;
}
namespace nembra::capabilities {
struct NativeServices;
}
namespace nembra::core {
class GuestStarter;
}

namespace nembra::desktop::workflow_host {

using common::Json;
using nembra::workflows::RunCancel;
using nembra::workflows::RunOutcome;
using platform::DesktopConfig;

// ---------------------------------------------------------------------------------------------------
// Consent slot: the one place where a running step and the view meet for a question and its answer.

// The open question as the view shows it.
struct ConsentRequest {
    std::string request_id; // 32 lower-case hex digits
    std::string node_id;
    std::string tool_id;
    std::string version;
    std::string permission;  // "network.fetch", "file.read", ...
    std::string scope;       // the resource concerned
    bool free_scope = false; // the answer may carry another scope
    friend bool operator==(const ConsentRequest&, const ConsentRequest&) = default;
};

// A shared slot with its ask flag (fixed when made). With the flag false no question is ever written:
// every permission that needs the user's answer is refused. Copies share the slot.
class ConsentSlotHandle {
public:
    explicit ConsentSlotHandle(bool ask = true)
        : slot_(std::make_shared<nembra::workflows::ConsentSlot>()), ask_(ask) {}
    bool ask() const { return ask_; }
    const std::shared_ptr<nembra::workflows::ConsentSlot>& slot() const { return slot_; }

private:
    std::shared_ptr<nembra::workflows::ConsentSlot> slot_;
    bool ask_;
};

// Empties the question and the answer.
void clear_consent_slot(const ConsentSlotHandle& handle);
// A copy of the open question, or none. Changes nothing.
std::optional<ConsentRequest> read_consent_request(const ConsentSlotHandle& handle);
// Stored only while a question is open, its request id equals `request_id` and no answer is stored yet;
// otherwise discarded (a second click, or a click on a withdrawn question).
void answer_consent(const ConsentSlotHandle& handle, std::string_view request_id, bool allow,
                    std::string scope);

// ---------------------------------------------------------------------------------------------------
// Run progress and the run state the view polls every 100 ms.

// A run's progress lines, shared between the run (appends) and the view (copies, empties before a run).
class RunProgressLog {
public:
    void append(std::string line);
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// What one poll of the view reads.
struct RunSnapshot {
    std::vector<std::string> progress_lines;
    std::optional<ConsentRequest> consent;
    friend bool operator==(const RunSnapshot&, const RunSnapshot&) = default;
};

// The view's shared run objects: the progress log, the consent slot (ask flag true) and the holder of the
// latest run's RunCancel. Every member function is safe from any thread and never waits for a run.
class RunControl {
public:
    RunControl();

    // For a new run: puts a new RunCancel in the holder (the earlier run keeps its own) and empties the
    // progress log. Returns the new RunCancel, to hand to the run.
    std::shared_ptr<RunCancel> begin_run();
    // Cancels the RunCancel in the holder (the latest run's, or the one made with the control). Wakes the
    // run's current wait and returns at once: the stop button and the view's end call it.
    void cancel_latest();
    std::shared_ptr<RunCancel> latest_cancel() const;

    RunSnapshot snapshot() const;
    void answer(std::string_view request_id, bool allow, std::string scope) const;

    const std::shared_ptr<RunProgressLog>& progress() const { return progress_; }
    const ConsentSlotHandle& consent() const { return consent_; }

private:
    std::shared_ptr<RunProgressLog> progress_ = std::make_shared<RunProgressLog>();
    ConsentSlotHandle consent_{true};
    mutable std::mutex cancel_mutex_;
    std::shared_ptr<RunCancel> cancel_;
};

// ---------------------------------------------------------------------------------------------------
// Input file.

// The optional local file of a run: its path, the step that receives it, and whether the user ticked the
// box that allows reading it.
struct WorkflowInputFile {
    std::filesystem::path path;
    std::string step_id;
    bool read_approved = false;
    friend bool operator==(const WorkflowInputFile&, const WorkflowInputFile&) = default;
};

// The paths the window's native file chooser returned for the page's file input. The page only sees the
// file's name; the chooser records the path here and the view takes it when a run starts.
class InputFileChoices {
public:
    // Called by the chooser (any thread) with the chosen path; gives the name the page may show.
    std::string record(std::filesystem::path path);
    // The path of the latest choice whose name is `name`; none when the page names a file the chooser did
    // not return.
    std::optional<std::filesystem::path> path_for(std::string_view name) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> latest_;
};

// A copy of the document whose step `step_id` takes the file's content as the literal binding
// "/data_base64" and requires confirmation; or a French text. Blocking.
std::expected<Json, std::string> attach_input_file(const Json& document, std::string_view step_id,
                                                   const std::filesystem::path& path, bool read_approved,
                                                   const RunCancel& cancel);

// ---------------------------------------------------------------------------------------------------
// A run.

// What a run reaches outside; tests hand in their own.
struct RunServices {
    // The catalogue client built from the configuration (a French text when it cannot be built).
    std::function<std::expected<std::unique_ptr<library::Catalogue>, std::string>(const DesktopConfig&)>
        catalogue;
    // Dialogs, clipboard, resolver and clock of the run's capability operations (the window wires its own
    // dialogs and clipboard; without them those operations fail).
    std::shared_ptr<capabilities::NativeServices> native;
    // The WebAssembly runtime that starts the tools.
    std::shared_ptr<core::GuestStarter> starter;
};
// The program's own: the web API client with the signed revocation list, the WebAssembly runtime and
// native services without dialogs or clipboard.
std::shared_ptr<const RunServices> system_run_services();

struct RunJob {
    DesktopConfig config;
    Json document;
    std::optional<WorkflowInputFile> input_file;
    std::shared_ptr<RunCancel> cancel;
    std::shared_ptr<RunProgressLog> progress;
    ConsentSlotHandle consent;
    std::shared_ptr<const RunServices> services; // none: system_run_services()
};

// The whole run, blocking one pool thread: the input file, then start_workflow_run. The run's outcome
// or a French text.
std::expected<RunOutcome, std::string> run_workflow_job(RunJob job);

// The run lock, the "running" record, the checks of the document and of every tool, the run itself and
// the final record. `approved` false refuses before anything is written.
std::expected<RunOutcome, std::string>
start_workflow_run(const DesktopConfig& config, const Json& document, bool approved,
                   const std::shared_ptr<RunCancel>& cancel, const std::shared_ptr<RunProgressLog>& progress,
                   const ConsentSlotHandle& consent, const RunServices& services = *system_run_services());

// What the view shows when a run's job ends: the status line and the results text (the outcome's JSON
// form). `result` none: the job did not complete.
struct RunEndTexts {
    std::string status_line;
    std::string results_text; // empty unless the run gave an outcome
};
RunEndTexts run_end_texts(const std::optional<std::expected<RunOutcome, std::string>>& result);

// Called once when the view is first drawn: a record left at "running" by a closed program becomes
// "Cancelled" (true: show the banner); false when there is nothing to do or a run holds the lock; a
// French text on a failure (the view shows nothing then). Blocking, small.
std::expected<bool, std::string> recover_interrupted_run(const DesktopConfig& config);

// ---------------------------------------------------------------------------------------------------
// Save, load and account sync.

// The compact text of a document that may be stored or sent, or a French text.
std::expected<std::string, std::string> check_workflow_for_save(const Json& document);
bool is_shareable_value(const Json& value, std::size_t depth = 0);

std::expected<void, std::string> save_local_workflow(const DesktopConfig& config, const Json& document);
std::expected<Json, std::string> load_local_workflow(const DesktopConfig& config);
// The document as the editor shows it after a local load: pretty JSON, two-space indentation, sorted keys.
std::string editor_text(const Json& document);

enum class SyncMethod : std::uint8_t { Get, Put };

// One request to the account's workflow resource; the reply value (with "client_owner" set when it is an
// object) or a French text.
std::expected<Json, std::string>
workflow_sync_request(const DesktopConfig& config, SyncMethod method, const std::optional<std::string>& id,
                      const std::optional<Json>& body, std::optional<std::uint64_t> revision,
                      const std::optional<std::string>& owner,
                      const api::AccountEnv& env = api::system_account_env());

// The revision and owner of a loaded account list.
struct AccountSync {
    std::uint64_t revision = 0;
    std::string owner;
    friend bool operator==(const AccountSync&, const AccountSync&) = default;
};

// The list load's job and its outcome for the view: the sync state, the status text and the results text
// (the reply as pretty JSON). On failure only the status text is set and `sync` is none.
struct AccountListOutcome {
    std::optional<AccountSync> sync;
    std::string status_message;
    std::string results_text;
};
AccountListOutcome load_account_workflows(const DesktopConfig& config,
                                          const api::AccountEnv& env = api::system_account_env());

// The push: the save check, then PUT against the list's revision. The reply value or a French text.
std::expected<Json, std::string>
build_workflow_sync_item(const DesktopConfig& config, const Json& document, std::uint64_t revision,
                         const std::string& owner, const api::AccountEnv& env = api::system_account_env());
// The push's status text for the view ("Parcours sauvegardé dans votre compte." or the failure text).
std::string save_account_workflow(const DesktopConfig& config, const Json& document, const AccountSync& sync,
                                  const api::AccountEnv& env = api::system_account_env());

} // namespace nembra::desktop::workflow_host
