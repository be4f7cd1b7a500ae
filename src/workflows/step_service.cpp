/*
 * Runs one attempt of a workflow step on a worker thread while the run polls for its result. The
 * worker in attempt() obtains the authorization, calls the tool's action, then alternates between
 * taking a capability request from the tool's queue and delivering its outcome, until the queue is
 * empty. StepAttempt owns that thread and reports cancellation or the deadline without waiting for
 * it. Both sides meet in Shared, under its mutex, and in a stop signal that AttemptStop also
 * exposes to the tool core's sleeps.
 */
#include "workflows/step_service.hpp"

#include <algorithm>
#include <thread>

#include "workflows/texts.hpp"

namespace nembra::workflows {
namespace {

// The attempt's work, synchronous; any refusal is a failure that is not retried. Once `stop` is stopped
// the attempt is over for the run: it fails without touching the tool or the progress again.
ActionResult attempt(StepRunContext& context, const std::string& node_id, const ValidatedAction& action,
                     const Json& input, std::uint64_t deadline, core::StopSignal& stop) {
    const ActionResult failed = ActionFailure{false};
    StepHost& host = *context.step_host;
    // Normally answered from the cache that the loop's earlier authorize_step filled, so the user
    // is not asked twice.
    auto authorization = authorize_step_permissions(host, node_id, action, input);
    if (!authorization || stop.stopped()) return failed;
    context.add_progress(node_id + std::string(text::progress_running));
    auto tool = context.tools.find(action.tool_id);
    // All three are needed below: the tool's entry, its request queue and a core, either its own
    // or the context's.
    if (tool == context.tools.end() || !tool->second.queue || !context.core_of(tool->second)) return failed;
    core::Core& tool_core = *context.core_of(tool->second);
    const std::uint64_t instance = tool->second.instance_id;
    core::GuestQueue& queue = *tool->second.queue;
    const InstanceKey key{action.tool_id, action.version, action.instance_id};

    auto reply = core::run_action(tool_core, instance, action.action.id, input);
    if (!reply || !reply->ok) return failed;
    // `last` is the tool's most recent reply. Each delivered outcome replaces it, and the one
    // standing when the queue runs empty supplies the step's result.
    core::Reply last = std::move(*reply);
    std::uint32_t served = 0;
    for (;;) {
        auto request = queue.pop_capability_request();
        if (!request) {
            if (stop.stopped()) return failed;
            // The step has used up its approval; a later call for the same node and input has to
            // ask again.
            host.clear_last_authorization();
            context.add_progress(node_id + std::string(text::progress_done));
            if (!last.data || !last.data->is_object()) return failed;
            return std::move(*last.data);
        }
        // Counts before comparing, so 128 requests are served and the 129th fails the step. This
        // bounds a tool that keeps asking.
        if (++served > step_max_capability_requests) return failed;
        if (is_cancelled(*host.cancel)) return failed;
        const std::uint64_t now = host.clock.now_ms();
        if (now >= deadline) return failed;
        auto permission = parse_permission(request->capability);
        if (!permission) return failed;
        auto scope = scope_from_payload(*request);
        if (!scope) return failed;
        // A request must match an approved scope in both permission and resource key. Approval for
        // one storage key does not cover another, and a scope without a key matches nothing.
        auto wanted = resource_key(*scope);
        bool approved = false;
        for (const auto& s : authorization->scopes) {
            auto have = resource_key(s);
            if (wanted && have && s.permission == scope->permission && *have == *wanted) approved = true;
        }
        if (!approved) return failed;
        const auto& declared = action.action.permissions;
        // The capability name itself must also be declared by the action, in addition to the scope
        // match above.
        if (std::find(declared.begin(), declared.end(), request->capability) == declared.end()) return failed;

        bool gesture = false;
        if (permission->needs_activation()) {
            auto seen = authorization->approvals.find(request->capability);
            if (seen == authorization->approvals.end()) return failed;
            const std::uint64_t t = seen->second;
            // The approval counts as a gesture for less than 1,000 ms: given at 5,000, it serves a
            // request at 5,999 but not at 6,000. The `t <= now` test comes first because the
            // unsigned difference would wrap if the clock had gone back.
            if (!(t <= now && now - t < gesture_window_ms)) {
                // Asks again with a fixed label taken from the tool's actual payload, and waits no
                // longer than the nearer of the step and run deadlines.
                auto again = await_step_consent(
                    host.consent.get(), host.clock, node_id, action.tool_id, action.version,
                    request->capability, workflows::permission_scope_label(*permission, request->payload),
                    false, *host.cancel, std::min(deadline, host.run_deadline_ms));
                if (!again) return failed;
            }
            gesture = true;
        }
        // Without a capability runner the outcome is an UNAVAILABLE error, which still goes to the
        // tool like any other outcome.
        core::CapabilityOutcome outcome =
            context.capabilities ? context.capabilities->run_capability(*request, key, gesture, false, &stop)
                                 : core::CapabilityOutcome(
                                       std::unexpected(core::HostError{"UNAVAILABLE", "UNAVAILABLE", false}));
        // An operation abandoned by the stop must not have its outcome delivered to the tool.
        if (stop.stopped()) return failed;
        remove_pending_request(queue, request->request_id);
        // Read before `outcome` is moved into the delivery.
        const bool capability_failed = !outcome.has_value();
        auto delivered =
            core::deliver_capability_result(tool_core, instance, request->request_id, std::move(outcome));
        if (!delivered) return failed;
        last = std::move(*delivered);
        // A failed capability fails the step even when the tool handles the error and replies
        // normally.
        if (capability_failed || !last.ok) return failed;
    }
}

// Held through a shared_ptr by both the attempt and its worker.
struct Shared {
    std::mutex mutex;
    std::optional<ActionResult> result;
    std::shared_ptr<core::Waker> waker;
};

class StepAttempt final : public core::Pending<ActionResult> {
public:
    StepAttempt(std::shared_ptr<StepRunContext> context, std::string node_id, ValidatedAction action,
                Json input, std::uint64_t deadline)
        : context_(std::move(context)), node_id_(std::move(node_id)), action_(std::move(action)),
          input_(std::move(input)), deadline_(deadline) {}

    ~StepAttempt() override {
        // The order matters: stop first so that the join does not wait on work still under way,
        // and disarm last so that a sleep the worker starts in between still finds the stopped
        // signal. An attempt that was never polled has no thread to join.
        stop_->stop();
        if (worker_.joinable()) worker_.join();
        context_->attempt_stop->disarm(stop_);
    }

    std::optional<ActionResult> poll(const std::shared_ptr<core::Waker>& waker) override {
        StepHost& host = *context_->step_host;
        // Registers the waker with the run's cancel flag on each poll; a false return means the
        // run is already cancelled.
        if (!set_cancel_hook(*host.cancel, waker)) return ActionResult(WorkflowCode::Cancelled);
        if (host.clock.now_ms() >= deadline_) return ActionResult(WorkflowCode::Timeout);
        {
            std::lock_guard lock(shared_->mutex);
            // The waker is stored and the result checked under one lock. The worker writes its
            // result and reads the waker under the same lock, so either this poll sees the result
            // or the worker sees the waker, and no wake is lost.
            shared_->waker = waker;
            if (shared_->result) {
                // Waiting for the lock may have passed the deadline; a result that comes too late
                // is reported as a timeout.
                if (host.clock.now_ms() >= deadline_) return ActionResult(WorkflowCode::Timeout);
                return std::move(*shared_->result);
            }
        }
        if (!started_) {
            started_ = true;
            // Armed before the thread starts, so the first sleep the tool core creates for this
            // attempt can already be stopped.
            context_->attempt_stop->arm(stop_);
            // Captures copies and shared pointers, not `this`, so the worker does not use the
            // attempt's members.
            worker_ = std::thread([context = context_, shared = shared_, node = node_id_, action = action_,
                                   input = input_, deadline = deadline_, stop = stop_] {
                ActionResult r = attempt(*context, node, action, input, deadline, *stop);
                std::shared_ptr<core::Waker> wake;
                {
                    std::lock_guard lock(shared->mutex);
                    shared->result = std::move(r);
                    wake = shared->waker;
                }
                // Wakes after releasing the lock, since a waker that polls at once would need the
                // same mutex.
                if (wake) wake->wake();
            });
        }
        if (!sleep_) {
            // The host timer of the core that holds the step's tool.
            core::Core* core = context_->core;
            if (auto tool = context_->tools.find(action_.tool_id); tool != context_->tools.end())
                core = context_->core_of(tool->second);
            // Created once and polled each time, so that the deadline wakes the run even if the
            // worker stays silent.
            if (core && core->host.sleep_until_deadline) sleep_ = core->host.sleep_until_deadline(deadline_);
        }
        if (sleep_ && sleep_->poll(waker)) return ActionResult(WorkflowCode::Timeout);
        return std::nullopt;
    }

private:
    std::shared_ptr<StepRunContext> context_;
    std::string node_id_;
    ValidatedAction action_;
    Json input_;
    std::uint64_t deadline_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    bool started_ = false;
    std::shared_ptr<core::StopSignal> stop_ = std::make_shared<core::StopSignal>();
    std::thread worker_;
    std::unique_ptr<core::Pending<core::Done>> sleep_;
};

} // namespace

void AttemptStop::arm(std::shared_ptr<core::StopSignal> stop) {
    std::lock_guard lock(mutex_);
    current_ = std::move(stop);
}

void AttemptStop::disarm(const std::shared_ptr<core::StopSignal>& stop) {
    std::lock_guard lock(mutex_);
    // A newer attempt may have armed its own signal by now; that one must stay.
    if (current_ == stop) current_.reset();
}

std::shared_ptr<core::StopSignal> AttemptStop::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

core::HostHooks attempt_hooks(core::HostHooks base, std::shared_ptr<AttemptStop> stop) {
    auto sleep = std::move(base.sleep_until_deadline);
    base.sleep_until_deadline = [sleep = std::move(sleep), stop = std::move(stop)](
                                    std::uint64_t deadline) -> std::unique_ptr<core::Pending<core::Done>> {
        auto plain = sleep(deadline);
        // The signal is looked up when a sleep is created, not when the hooks are built, because
        // one core serves many attempts.
        if (auto current = stop->current())
            return std::make_unique<core::StoppableSleep>(std::move(plain), std::move(current));
        return plain;
    };
    return base;
}

void StepRunContext::add_progress(std::string line) {
    // The callback runs before the lock is taken and before `line` is moved away. For a step's
    // lines it runs on the worker thread.
    if (on_progress) on_progress(line);
    std::lock_guard lock(progress_mutex);
    progress.push_back(std::move(line));
}

std::unique_ptr<core::Pending<ActionResult>> serve_step_capability(std::shared_ptr<StepRunContext> context,
                                                                   std::string node_id,
                                                                   ValidatedAction action, Json input,
                                                                   std::uint64_t step_deadline_ms) {
    return std::make_unique<StepAttempt>(std::move(context), std::move(node_id), std::move(action),
                                         std::move(input), step_deadline_ms);
}

std::expected<std::vector<RequestScope>, WorkflowCode>
WorkflowRunHost::authorize_step(std::string_view node_id, const ValidatedAction& action, const Json& input) {
    return workflows::authorize_step(*context_->step_host, node_id, action, input);
}

std::unique_ptr<core::Pending<ActionResult>>
WorkflowRunHost::run_action(std::string_view node_id, const ValidatedAction& action, Json input,
                            std::uint64_t call_deadline_ms, RunCancel&) {
    // Cancellation reaches the attempt through the step host's flag, not through the last
    // argument.
    return serve_step_capability(context_, std::string(node_id), action, std::move(input), call_deadline_ms);
}

} // namespace nembra::workflows
