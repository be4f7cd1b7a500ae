/*
 * Carries one consent question at a time from a waiting run to the view, and turns the answers
 * into the scopes a step may use. authorize_step_permissions asks for each declared permission in
 * turn through await_step_consent, which polls a ConsentSlot that both sides touch only under its
 * mutex. The approved text, not the proposed label, becomes the scope. A complete result is kept
 * in StepHost::last, so authorize_step and a later call for the same node and input share one
 * round of questions.
 */
#include "workflows/step_authorization.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "core/host_hooks.hpp"
#include "core/permissions.hpp"

namespace nembra::workflows {
namespace {

using Fail = std::unexpected<WorkflowCode>;

std::string new_request_id(platform::RandomSource* source) {
    return platform::random_hex(16, source ? *source : platform::system_random());
}

// The dialog and clipboard kinds: each use needs a fresh user gesture.
bool needs_activation(std::string_view name) {
    // A name with no known kind counts as needing no gesture.
    const auto* kind = core::permission_kind(name);
    return kind && kind->needs_activation;
}

} // namespace

std::optional<ConsentRequest> pending_consent(ConsentSlot& slot) {
    // Returns a copy, so the view can display the question without holding the lock.
    std::lock_guard lock(slot.mutex);
    return slot.request;
}

void answer_consent(ConsentSlot& slot, ConsentAnswer answer) {
    // Replaces an answer that has not been read yet. The id is not compared here; the waiting loop
    // does that.
    std::lock_guard lock(slot.mutex);
    slot.answer = std::move(answer);
}

void clear_consent_slot(ConsentSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.request.reset();
    slot.answer.reset();
}

StepClock system_step_clock() {
    return StepClock{core::system_now_ms,
                     [](std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
                     &platform::system_random()};
}

std::expected<ApprovedValue, WorkflowCode>
await_step_consent(ConsentSlot* slot, const StepClock& clock, std::string_view step_id,
                   std::string_view tool_id, std::string_view version, std::string_view capability,
                   std::string_view label, bool editable, const RunCancel& cancel,
                   std::uint64_t deadline_ms) {
    if (!slot) return Fail(WorkflowCode::PermissionDenied);
    const std::string id = new_request_id(clock.random);
    {
        std::lock_guard lock(slot->mutex);
        // The slot holds a single question, so a second asker is refused at once instead of
        // overwriting the first.
        if (slot->request) return Fail(WorkflowCode::PermissionDenied);
        slot->request = ConsentRequest{id,
                                       std::string(step_id),
                                       std::string(tool_id),
                                       std::string(version),
                                       std::string(capability),
                                       std::string(label),
                                       editable};
    }
    // The loop sits in a lambda so that approval, refusal, cancellation and timeout all pass
    // through the cleanup below.
    auto result = [&]() -> std::expected<ApprovedValue, WorkflowCode> {
        for (;;) {
            // Cancellation and the deadline are tested before the answer is taken, so an approval
            // already in the slot does not count once the run is cancelled or `now` has reached
            // the deadline.
            if (is_cancelled(cancel)) return Fail(WorkflowCode::Cancelled);
            const std::uint64_t now = clock.now_ms();
            if (now >= deadline_ms) return Fail(WorkflowCode::Timeout);
            std::optional<ConsentAnswer> answer;
            {
                std::lock_guard lock(slot->mutex);
                // Moving the answer out and resetting the slot makes each answer count once.
                answer = std::move(slot->answer);
                slot->answer.reset();
            }
            if (!answer) {
                // Sleeps without the lock; otherwise the view could not write its answer.
                clock.sleep_ms(consent_poll_ms);
                continue;
            }
            // For a fixed label such as "Presse-papiers", an allowed answer with any other text is
            // refused. An editable one may differ from the label up to the size limit.
            if (answer->id == id && answer->allow && answer->value.size() <= consent_value_max_bytes &&
                (editable || answer->value == label))
                return ApprovedValue{std::move(answer->value), now};
            return Fail(WorkflowCode::PermissionDenied);
        }
    }();
    std::lock_guard lock(slot->mutex);
    // The slot may have been cleared and given another question meanwhile, so only a question with
    // this id is removed.
    if (slot->request && slot->request->id == id) {
        slot->request.reset();
        slot->answer.reset();
    }
    return result;
}

void StepHost::clear_last_authorization() {
    std::lock_guard lock(last_mutex);
    last.reset();
}

bool resource_editable(Permission permission) {
    // File dialogs and the clipboard have a fixed label and name no resource the user could
    // replace.
    auto scope = permission.kind().scope;
    return scope != core::ScopeKind::FileDialog && scope != core::ScopeKind::Clipboard;
}

std::expected<StepAuthorization, WorkflowCode> authorize_step_permissions(StepHost& host,
                                                                          std::string_view node_id,
                                                                          const ValidatedAction& action,
                                                                          const Json& input) {
    {
        // The lock covers only the lookup. Holding it during the questions would block
        // clear_last_authorization for as long as the user takes.
        std::lock_guard lock(host.last_mutex);
        if (host.last && host.last->node_id == node_id && common::json_equal(host.last->input, input))
            return *host.last;
    }
    std::vector<std::string> names = action.action.permissions;
    // Gesture kinds go last so that their approvals are still recent when the action starts. The
    // order within each group is kept: file.save, network.fetch, clipboard.write becomes
    // network.fetch, file.save, clipboard.write.
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string& n) { return !needs_activation(n); });

    StepAuthorization result{std::string(node_id), {}, input, {}};
    for (const auto& name : names) {
        auto permission = parse_permission(name);
        if (!permission) return Fail(WorkflowCode::PermissionDenied);
        const std::string label = workflows::permission_scope_label(*permission, input);
        auto approved =
            await_step_consent(host.consent.get(), host.clock, node_id, action.tool_id, action.version, name,
                               label, resource_editable(*permission), *host.cancel, host.run_deadline_ms);
        if (!approved) return Fail(approved.error());
        auto scope = workflows::step_request_scope(*permission, approved->value);
        if (!scope) return Fail(WorkflowCode::PermissionDenied);
        // A fetch address must also pass the public https check, and its origin must enter the
        // shared set that the run's fetches consult.
        if (scope->permission == Permission::NetworkFetch) {
            if (!check_fetch_url(scope->resource)) return Fail(WorkflowCode::PermissionDenied);
            auto origin = url_origin(scope->resource);
            if (!origin || !host.origins || !allow_network_origin(*host.origins, *origin))
                return Fail(WorkflowCode::PermissionDenied);
        }
        // The approval time is kept under the capability name; the step's work later measures the
        // gesture window from it.
        result.approvals[name] = approved->at_ms;
        result.scopes.push_back(std::move(*scope));
    }
    std::lock_guard lock(host.last_mutex);
    // Reached only when every permission was approved, so a partial authorization is never cached.
    host.last = result;
    return result;
}

std::expected<std::vector<RequestScope>, WorkflowCode>
authorize_step(StepHost& host, std::string_view node_id, const ValidatedAction& action, const Json& input) {
    auto authorization = authorize_step_permissions(host, node_id, action, input);
    if (!authorization) return Fail(authorization.error());
    return std::move(authorization->scopes);
}

} // namespace nembra::workflows
