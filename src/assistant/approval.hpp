// Approval of a proposed plan inside a host's tool core: every step bound to a running instance (its
// input checked against the action's input schema, its package digested), then each step run at most
// once, confirmed, before the approval expires, and only on the same package bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "assistant/plan.hpp"
#include "common/json.hpp"
#include "core/error.hpp"
#include "core/instance.hpp"

namespace nembra::assistant {

using common::Json;

// How long an approval stays valid after the check.
inline constexpr std::uint64_t kApprovalLifetimeMs = 300'000;

struct ApprovedStep {
    std::string tool_id;
    std::string action_id;
    std::string package_sha256; // lower-case hex SHA-256 of the bound instance's package bytes
    Json input;                 // null when the step had none
    std::uint64_t instance_id = 0;
    bool used = false; // set once by run_approved_step, never cleared
};

// Owned by the caller; holds no reference into the core.
struct AiApproval {
    std::vector<ApprovedStep> steps;
    std::uint64_t expires_at = 0; // core clock at the end of the check + kApprovalLifetimeMs
};

// Binds each step to the first Running instance (lowest id) of its tool. InvalidInput: plan not valid,
// action not in the contract, input schema not compiling or input refused; UnknownInstance: no running
// instance of the tool; Timeout: the clock is too close to 2^64 for the expiry. Changes nothing.
std::expected<AiApproval, core::CoreError> check_ai_plan(const core::Core& core, const Json& plan);
// The same for a plan already read (read_ai_plan): no second reading.
std::expected<AiApproval, core::CoreError> check_ai_plan(const core::Core& core, const AiPlan& plan);

// In this order: Timeout once the core clock reads expires_at or later; InvalidInput for an index out of
// range; InvalidState when the step was used (otherwise it is used from now on) or is not confirmed;
// UnknownInstance when its instance left the table; IntegrityError when the instance's tool id or
// package digest changed. Then run_action: its errors pass through; the reply's data object is the
// result (InvalidReply without data, GuestError with the tool's error).
std::expected<Json, core::CoreError> run_approved_step(core::Core& core, AiApproval& approval,
                                                       std::size_t index, bool confirmed);

} // namespace nembra::assistant
