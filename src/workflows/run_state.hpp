// The state of one run: limits and id, the user's consent record, permission checks against the grant
// policy, consent waits in the journal, the end of a run and the shared cancellation handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/guest.hpp"
#include "workflows/action_catalog.hpp"
#include "workflows/codes.hpp"
#include "workflows/mapper.hpp"
#include "workflows/policy.hpp"
#include "workflows/validation.hpp"

namespace nembra::workflows {

inline constexpr std::uint64_t run_max_timeout_ms = 300000;
inline constexpr std::uint8_t run_max_retries = 2;
inline constexpr std::uint64_t consent_validity_ms = 300000;
inline constexpr std::size_t approve_max_ids = 50;
inline constexpr std::size_t output_max_bytes = 1048576;
inline constexpr std::uint64_t outputs_max_total_bytes = 4194304;

// "Passed" or one code.
using Check = std::expected<void, WorkflowCode>;

struct WorkflowRun {
    ValidatedWorkflow plan;
    std::optional<std::uint64_t> started_at_ms;
    std::optional<std::uint64_t> policy_revision;
    std::vector<Event> journal;
    std::uint64_t timeout_ms = 0;
    std::uint8_t max_retries = 0;
    std::uint64_t run_id = 0;
    std::uint64_t cursor = 0;
    StoredOutputs outputs;
    std::uint64_t output_bytes = 0;
    std::optional<WorkflowCode> final_code;

    // started_at_ms + timeout_ms, saturating; only meaningful once started.
    std::uint64_t deadline_ms() const;
};

struct ConsentGrant {
    std::string workflow_digest;
    std::uint64_t run_id = 0;
    std::uint8_t max_retries = 0;
    std::uint64_t deadline_ms = 0;
    std::set<std::string, std::less<>> approved;
    bool auto_approve = false;
    bool used = false;
};

// Shared between the view's stop button, the driver, the loop and the step call.
class RunCancel {
public:
    bool is_cancelled() const { return cancelled_.load(); }

private:
    friend void cancel_run(RunCancel&);
    friend bool set_cancel_hook(RunCancel&, const std::shared_ptr<core::Waker>&);
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::shared_ptr<core::Waker> wake_hook_;
};

// Takes the next id from a run counter (compare-and-swap); nothing once it reached the largest value.
std::optional<std::uint64_t> take_run_id(std::atomic<std::uint64_t>& counter);

// Limit for a timeout outside 1..=300000 ms or more than 2 retries; RetryForbidden for retries with a
// non-idempotent action; Limit when the process-wide run counter is exhausted.
std::expected<WorkflowRun, WorkflowCode> create_run(ValidatedWorkflow plan, std::uint64_t timeout_ms,
                                                    std::uint8_t max_retries);

ConsentGrant create_consent(const WorkflowRun& run, std::uint64_t now_ms, bool auto_approve);

// PermissionDenied (nothing added) for a used grant, another digest, 0 or more than 50 ids, an empty
// plan or an id that is not a node.
Check approve_steps(ConsentGrant& grant, const ValidatedWorkflow& plan,
                    const std::vector<std::string>& node_ids);

Check check_consent(const ConsentGrant& grant, std::uint64_t run_id, std::uint8_t max_retries,
                    std::string_view node_id, bool needs_confirmation, std::uint64_t now_ms);

void consume_approval(ConsentGrant& grant, std::string_view node_id);

// One scope per declared permission, each permission known, declared once and matched by exactly one
// scope, then the policy's decision: ask -> AwaitingConsent, deny -> PermissionDenied.
Check check_permissions(GrantPolicy& policy, const ValidatedAction& action,
                        const std::vector<RequestScope>& scopes, std::uint64_t now_ms);

// Appends an AwaitingConsent entry unless the last entry already is one for this node.
void push_journal_event(WorkflowRun& run, std::string_view node_id, std::uint64_t now_ms);

WorkflowCode finish_run(WorkflowRun& run, WorkflowCode code, ConsentGrant& grant);

// Completed once the cursor is past the order; otherwise the input of the step at the cursor.
std::expected<Json, WorkflowCode> next_step_input(const WorkflowRun& run);

// The node's live catalogue entry still has the fingerprint of the entry it was validated with.
bool action_unchanged(const WorkflowRun& run, const ActionCatalog& catalog, std::size_t node_position);

inline bool is_cancelled(const RunCancel& cancel) {
    return cancel.is_cancelled();
}

// Sets the flag, then takes the stored hook out and wakes it.
void cancel_run(RunCancel& cancel);

// Stores the waker as the hook to wake on cancellation. False when the run is (or meanwhile became)
// cancelled; the caller treats that as a cancellation.
bool set_cancel_hook(RunCancel& cancel, const std::shared_ptr<core::Waker>& waker);

// Lets the guest have further requests accepted once one has been answered.
void remove_pending_request(core::GuestQueue& queue, std::string_view request_id);

// needs_confirmation of a step: the node asks for it, or its action may have effects.
bool needs_confirmation(const Node& node, const ValidatedAction& action);

} // namespace nembra::workflows
