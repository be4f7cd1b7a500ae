/*
 * Holds the rules that run_steps and the driver apply to a run. A run and its consent grant are
 * created as a pair tied by run id, plan digest and retry count; approvals are added to the grant,
 * checked and consumed step by step, and finish_run makes the grant unusable. Permission checks
 * put the policy's decision into the same codes, where AwaitingConsent means pause and others end
 * the run. Cancellation is the part shared between threads and relies on an atomic flag combined
 * with a mutex-guarded wake hook.
 */
#include "workflows/run_state.hpp"

#include <limits>

namespace nembra::workflows {
namespace {

using Fail = std::unexpected<WorkflowCode>;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > u64_max - b ? u64_max : a + b;
}

// Shared by the runs of the process and starts at 1, so a default run_id of 0 never matches a
// created run.
std::atomic<std::uint64_t> run_counter{1};

} // namespace

std::uint64_t WorkflowRun::deadline_ms() const {
    return saturating_add(started_at_ms.value_or(0), timeout_ms);
}

// A failed exchange, spurious ones included, reloads current, so the limit is tested again on each
// turn. The largest value is never handed out, which keeps current + 1 from wrapping to 0.
std::optional<std::uint64_t> take_run_id(std::atomic<std::uint64_t>& counter) {
    std::uint64_t current = counter.load();
    do {
        if (current == u64_max) return std::nullopt;
    } while (!counter.compare_exchange_weak(current, current + 1));
    return current;
}

std::expected<WorkflowRun, WorkflowCode> create_run(ValidatedWorkflow plan, std::uint64_t timeout_ms,
                                                    std::uint8_t max_retries) {
    // Refusals on limits and retries come before take_run_id, so a rejected plan uses up no id.
    if (timeout_ms < 1 || timeout_ms > run_max_timeout_ms || max_retries > run_max_retries)
        return Fail(WorkflowCode::Limit);
    if (max_retries > 0)
        for (const auto& action : plan.actions)
            if (!action.action.idempotent) return Fail(WorkflowCode::RetryForbidden);
    auto id = take_run_id(run_counter);
    if (!id) return Fail(WorkflowCode::Limit);
    WorkflowRun run;
    run.plan = std::move(plan);
    run.timeout_ms = timeout_ms;
    run.max_retries = max_retries;
    run.run_id = *id;
    return run;
}

ConsentGrant create_consent(const WorkflowRun& run, std::uint64_t now_ms, bool auto_approve) {
    ConsentGrant grant;
    grant.workflow_digest = run.plan.digest;
    grant.run_id = run.run_id;
    grant.max_retries = run.max_retries;
    grant.deadline_ms = saturating_add(now_ms, consent_validity_ms);
    grant.auto_approve = auto_approve;
    return grant;
}

Check approve_steps(ConsentGrant& grant, const ValidatedWorkflow& plan,
                    const std::vector<std::string>& node_ids) {
    if (grant.used || grant.workflow_digest != plan.digest) return Fail(WorkflowCode::PermissionDenied);
    if (node_ids.empty() || node_ids.size() > approve_max_ids || plan.workflow.nodes.empty())
        return Fail(WorkflowCode::PermissionDenied);
    // All ids are looked up before the first insert, so one unknown id leaves the approved set as
    // it was. Duplicates count towards the limit of 50 but collapse in the set.
    for (const auto& id : node_ids) {
        bool known = false;
        for (const auto& node : plan.workflow.nodes)
            if (node.id == id) {
                known = true;
                break;
            }
        if (!known) return Fail(WorkflowCode::PermissionDenied);
    }
    for (const auto& id : node_ids)
        grant.approved.insert(id);
    return {};
}

Check check_consent(const ConsentGrant& grant, std::uint64_t run_id, std::uint8_t max_retries,
                    std::string_view node_id, bool needs_confirmation, std::uint64_t now_ms) {
    // The order decides the code: a grant that belongs to another run is denied even if it has
    // also expired, and expiry beats an existing approval. The deadline itself is already too
    // late.
    if (grant.used || grant.run_id != run_id || grant.max_retries != max_retries)
        return Fail(WorkflowCode::PermissionDenied);
    if (now_ms >= grant.deadline_ms) return Fail(WorkflowCode::Expired);
    // An explicit approval covers steps that need confirmation; auto_approve covers only those
    // that do not.
    if (grant.approved.contains(node_id)) return {};
    if (grant.auto_approve && !needs_confirmation) return {};
    return Fail(WorkflowCode::AwaitingConsent);
}

// An id that is not in the set is left alone, which is the normal case for a step that passed
// through auto_approve.
void consume_approval(ConsentGrant& grant, std::string_view node_id) {
    if (auto it = grant.approved.find(node_id); it != grant.approved.end()) grant.approved.erase(it);
}

Check check_permissions(GrantPolicy& policy, const ValidatedAction& action,
                        const std::vector<RequestScope>& scopes, std::uint64_t now_ms) {
    const auto& permissions = action.action.permissions;
    // Equal counts, no repeated permission and exactly one match each make the pairing one to one,
    // with no scope left over. For permissions A and B with scopes A and A the counts agree, but A
    // matches twice and the check is denied.
    if (scopes.size() != permissions.size()) return Fail(WorkflowCode::PermissionDenied);
    const InstanceKey instance{action.tool_id, action.version, action.instance_id};
    std::vector<Permission> seen;
    for (const auto& name : permissions) {
        auto permission = parse_permission(name);
        if (!permission) return Fail(WorkflowCode::PermissionDenied);
        for (auto p : seen)
            if (p == *permission) return Fail(WorkflowCode::PermissionDenied);
        seen.push_back(*permission);
        const RequestScope* match = nullptr;
        std::size_t matches = 0;
        for (const auto& scope : scopes)
            if (scope.permission == *permission) {
                match = &scope;
                ++matches;
            }
        if (matches != 1) return Fail(WorkflowCode::PermissionDenied);
        // The first permission that is not granted decides: with Ask before Deny the result is
        // AwaitingConsent, and the denial shows up on a later check.
        switch (policy.decide(instance, *permission, *match, now_ms)) {
        case Decision::GrantedOnce:
        case Decision::GrantedSession:
            break;
        case Decision::Ask:
            return Fail(WorkflowCode::AwaitingConsent);
        case Decision::Deny:
        default:
            return Fail(WorkflowCode::PermissionDenied);
        }
    }
    return {};
}

// Keeps repeated entries into the loop from filling the journal. Only the last event is compared,
// so a wait for the same node after some other event is recorded again.
void push_journal_event(WorkflowRun& run, std::string_view node_id, std::uint64_t now_ms) {
    if (!run.journal.empty()) {
        const Event& last = run.journal.back();
        if (last.status == WorkflowCode::AwaitingConsent && last.node_id == node_id) return;
    }
    run.journal.push_back(Event{std::string(node_id), WorkflowCode::AwaitingConsent, 0, now_ms, false});
}

// Marking the grant as used makes later approve_steps and check_consent calls fail, so it cannot
// serve after the run has closed.
WorkflowCode finish_run(WorkflowRun& run, WorkflowCode code, ConsentGrant& grant) {
    run.final_code = code;
    grant.used = true;
    grant.approved.clear();
    return code;
}

std::expected<Json, WorkflowCode> next_step_input(const WorkflowRun& run) {
    // Completed travels as the error value here and means that no step is left, not that something
    // failed.
    if (run.cursor >= run.plan.order.size()) return Fail(WorkflowCode::Completed);
    std::size_t position = run.plan.order[run.cursor];
    return build_step_input(run.plan.workflow.nodes[position], run.plan.actions[position], run.outputs);
}

// An index out of range or a missing catalogue entry counts as changed. Comparing fingerprints
// also catches an entry that kept its reference but has other content.
bool action_unchanged(const WorkflowRun& run, const ActionCatalog& catalog, std::size_t node_position) {
    if (node_position >= run.plan.workflow.nodes.size() || node_position >= run.plan.actions.size())
        return false;
    const ValidatedAction* live = catalog.find(run.plan.workflow.nodes[node_position].action_ref);
    if (!live) return false;
    return action_fingerprint(*live) == action_fingerprint(run.plan.actions[node_position]);
}

void cancel_run(RunCancel& cancel) {
    // The flag is set before the lock is taken. Together with the second load in set_cancel_hook
    // this closes the gap: either this function finds the hook, or the registering side sees the
    // flag.
    cancel.cancelled_.exchange(true);
    std::lock_guard lock(cancel.mutex_);
    // The hook is taken out, so one registration is woken at most once. wake runs with the mutex
    // held, so it must not call cancel_run or set_cancel_hook on the same handle.
    if (auto hook = std::move(cancel.wake_hook_)) {
        cancel.wake_hook_.reset();
        hook->wake();
    }
}

bool set_cancel_hook(RunCancel& cancel, const std::shared_ptr<core::Waker>& waker) {
    if (cancel.cancelled_.load()) return false;
    {
        std::lock_guard lock(cancel.mutex_);
        // Replaces an earlier hook; just the latest waker is woken on cancellation.
        cancel.wake_hook_ = waker;
    }
    // Catches a cancellation that came after the first load but took the lock before the hook was
    // stored; without it the caller could wait for a wake that never comes.
    return !cancel.cancelled_.load();
}

void remove_pending_request(core::GuestQueue& queue, std::string_view request_id) {
    queue.remove_pending_request(request_id);
}

bool needs_confirmation(const Node& node, const ValidatedAction& action) {
    return node.requires_confirmation || may_have_effects(action.action);
}

} // namespace nembra::workflows
