// The store window's Workflows tab: the definition editor and its approval, the input file of one step,
// the local and account copies, the run with its stop button, the consent dialog of a running step, and
// the run's status, progress lines and results. The run and the account requests are blocking jobs on
// the pool; the run's progress and questions are polled every 100 ms, and only what changed is redrawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/workflow_host/host.hpp"
#include "platform/config.hpp"
#include "view/component.hpp"
#include "view/state.hpp"
#include "workflows/run_state.hpp"

namespace nembra::desktop::workflow_view {

using common::Json;
using desktop::workflow_host::AccountListOutcome;
using desktop::workflow_host::AccountSync;
using desktop::workflow_host::ConsentRequest;
using desktop::workflow_host::RunControl;
using desktop::workflow_host::RunJob;
using desktop::workflow_host::RunOutcome;
using desktop::workflow_host::WorkflowInputFile;
using platform::DesktopConfig;

inline constexpr std::chrono::milliseconds kPollInterval{100};

// What the view starts outside itself; tests swap any of these. Each runs on the pool except the
// recovery and the local save and load, which run on the loop.
struct WorkflowServices {
    std::function<std::expected<bool, std::string>(const DesktopConfig&)> recover;
    // The run's blocking job: the input file first, then the run.
    std::function<std::expected<RunOutcome, std::string>(RunJob)> run;
    std::function<std::expected<void, std::string>(const DesktopConfig&, const Json& document)> save_local;
    std::function<std::expected<Json, std::string>(const DesktopConfig&)> load_local;
    std::function<AccountListOutcome(const DesktopConfig&)> list_account;
    // The push's status text.
    std::function<std::string(const DesktopConfig&, const Json& document, const AccountSync&)> push_account;
};

// The desktop's own operations.
std::shared_ptr<const WorkflowServices> workflow_services();

struct WorkflowViewProps {
    DesktopConfig config;
    std::shared_ptr<const WorkflowServices> services; // none: the desktop's own
    friend bool operator==(const WorkflowViewProps&, const WorkflowViewProps&) = default;
};

// The file chosen in the file input: its name as the page shows it, its full path as the host knows it.
struct ChosenFile {
    std::filesystem::path path;
    friend bool operator==(const ChosenFile&, const ChosenFile&) = default;
};

class WorkflowView : public view::Component<WorkflowViewProps> {
protected:
    void on_create() override;
    void on_unmount() override;
    view::Node render() override;

private:
    const WorkflowServices& services() const;

    void poll_run_state();
    void on_run_workflow();
    void on_stop_run();
    void on_save_local();
    void on_load_local();
    void on_load_account();
    void on_save_account();
    view::Element consent_dialog(const ConsentRequest& request);

    std::shared_ptr<const WorkflowServices> fallback_;

    view::State<std::string> definition_text_{std::string()};
    view::State<bool> approved_{false};
    view::State<bool> busy_{false};
    view::State<std::string> results_text_{std::string()};
    view::State<std::string> status_message_{std::string()};
    view::State<std::optional<AccountSync>> account_sync_{std::nullopt};
    view::State<std::optional<ChosenFile>> input_file_{std::nullopt};
    view::State<std::string> file_step_id_{std::string()};
    view::State<bool> file_read_approved_{false};
    // The progress log, the consent slot and the latest run's cancellation handle, shared with the runs.
    std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
    view::State<std::vector<std::string>> progress_lines_{std::vector<std::string>{}};
    view::State<std::optional<ConsentRequest>> pending_consent_{std::nullopt};
    view::State<std::string> consent_scope_{std::string()};
    // What the page last reported of its text fields (see render()).
    std::string page_definition_;
    std::string page_step_id_;
    std::string page_scope_;
};

} // namespace nembra::desktop::workflow_view
