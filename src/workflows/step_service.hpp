// The workflow host's step call: authorizes the step, runs the action in its tool instance and serves
// the tool's capability requests within what the user approved; and the run host that the loop uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/host_hooks.hpp"
#include "core/instance.hpp"
#include "core/operations.hpp"
#include "workflows/run_loop.hpp"
#include "workflows/step_authorization.hpp"

namespace nembra::workflows {

inline constexpr std::uint32_t step_max_capability_requests = 128;
inline constexpr std::uint64_t gesture_window_ms = 1000;

// What the engine needs of the capability module: running one capability operation for a tool
// instance and turning its outcome into the tool's answer (data, or a HostError with a capability code).
class CapabilityRunner {
public:
    virtual ~CapabilityRunner() = default;
    // `user_gesture`: the user approved this dialog or clipboard operation a moment ago. `allow_once`:
    // a start-time request the user allowed, executed with a grant that is not remembered.
    // `stop`: once stopped, the wait ends at once and the operation is abandoned (its late answer dropped).
    virtual core::CapabilityOutcome run_capability(const core::CapabilityRequest& request,
                                                   const InstanceKey& instance, bool user_gesture,
                                                   bool allow_once, core::StopSignal* stop) = 0;
};

// The stop of the step attempt in progress. Dropping an attempt stops it, which ends the waits of the
// attempt's worker: a capability operation is abandoned, and a tool call is abandoned through the tool
// core's sleep (attempt_hooks), which cancels the tool's runtime.
class AttemptStop {
public:
    void arm(std::shared_ptr<core::StopSignal> stop);
    // Clears the slot when it still holds `stop`.
    void disarm(const std::shared_ptr<core::StopSignal>& stop);
    std::shared_ptr<core::StopSignal> current() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<core::StopSignal> current_;
};

// The hooks of a core that holds a run's tool: `base`, whose sleeps also end when the attempt in
// progress is stopped. Outside an attempt they are `base`'s.
core::HostHooks attempt_hooks(core::HostHooks base, std::shared_ptr<AttemptStop> stop);

struct PreparedTool {
    std::uint64_t instance_id = 0;
    std::shared_ptr<core::GuestQueue> queue;
    // The tool's own core, when each tool runs in a table of its own; none: the run context's.
    core::Core* core = nullptr;
};

// The run context: the core and the tools started for the run, the capability operations, the step
// host (consent, origins, cancellation, deadline, cached authorization) and the progress lines.
struct StepRunContext {
    core::Core* core = nullptr;
    std::shared_ptr<CapabilityRunner> capabilities;
    std::map<std::string, PreparedTool, std::less<>> tools;
    std::shared_ptr<StepHost> step_host = std::make_shared<StepHost>();
    // Shared with the tool cores' hooks (attempt_hooks).
    std::shared_ptr<AttemptStop> attempt_stop = std::make_shared<AttemptStop>();

    std::mutex progress_mutex;
    std::vector<std::string> progress;
    // Called with each line as it is added (the view's progress log); none by default.
    std::function<void(const std::string&)> on_progress;

    void add_progress(std::string line);
    // The core that holds the tool's instance; none when there is none.
    core::Core* core_of(const PreparedTool& tool) const { return tool.core ? tool.core : core; }
};

// One attempt of a step. The attempt's work runs on a thread of its own so that the run's cancellation
// and the step deadline end the wait at once. Discarding the pending operation stops the attempt (the
// tool call or capability operation in progress is abandoned, nothing more is delivered to the tool or
// added to the progress) and joins that thread, which then has nothing left to wait for.
std::unique_ptr<core::Pending<ActionResult>> serve_step_capability(std::shared_ptr<StepRunContext> context,
                                                                   std::string node_id,
                                                                   ValidatedAction action, Json input,
                                                                   std::uint64_t step_deadline_ms);

// The loop's host over a run context: the policy, the catalogue, the step host's authorization and the
// step call above.
class WorkflowRunHost : public RunHost {
public:
    WorkflowRunHost(std::shared_ptr<StepRunContext> context, GrantPolicy& policy,
                    const ActionCatalog& catalog)
        : context_(std::move(context)), policy_(policy), catalog_(catalog) {}

    std::uint64_t now_ms() override { return context_->step_host->clock.now_ms(); }
    GrantPolicy& policy() override { return policy_; }
    const ActionCatalog& catalog() const override { return catalog_; }
    std::expected<std::vector<RequestScope>, WorkflowCode>
    authorize_step(std::string_view node_id, const ValidatedAction& action, const Json& input) override;
    std::unique_ptr<core::Pending<ActionResult>> run_action(std::string_view node_id,
                                                            const ValidatedAction& action, Json input,
                                                            std::uint64_t call_deadline_ms,
                                                            RunCancel& cancel) override;
    const std::shared_ptr<StepRunContext>& context() const { return context_; }

private:
    std::shared_ptr<StepRunContext> context_;
    GrantPolicy& policy_;
    const ActionCatalog& catalog_;
};

} // namespace nembra::workflows
