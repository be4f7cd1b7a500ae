/*
 * Turns a plan into an approval tied to particular instances, then runs its steps by index. The
 * two halves share only the AiApproval, which the caller holds in between, and the core, which may
 * change meanwhile. The check therefore records the instance id, tool id and package digest, and
 * run_approved_step looks the instance up again and compares them before anything runs.
 */
#include "assistant/approval.hpp"

#include <limits>

#include "assistant/plan.hpp"
#include "common/schema.hpp"
#include "core/operations.hpp"
#include "verify/primitives.hpp"

namespace nembra::assistant {

using core::CoreError;

namespace {

// Both callers have already seen an artifact on the instance, so neither receives the empty
// result.
std::string package_digest(const core::Instance& instance) {
    if (!instance.artifact) return {};
    return verify::sha256_hex(verify::ByteView(instance.artifact->package));
}

} // namespace

std::expected<AiApproval, CoreError> check_ai_plan(const core::Core& core, const Json& plan) {
    auto read = read_ai_plan(plan);
    if (!read) return std::unexpected(CoreError::InvalidInput);
    return check_ai_plan(core, *read);
}

std::expected<AiApproval, CoreError> check_ai_plan(const core::Core& core, const AiPlan& plan) {
    AiApproval approval;
    for (const AiPlanStep& step : plan.steps) {
        if (core.instances.empty()) return std::unexpected(CoreError::UnknownInstance);

        // The lowest-numbered running instance of the tool; one still starting is passed over.
        const core::Instance* bound = nullptr;
        std::uint64_t bound_id = 0;
        for (const auto& [id, instance] : core.instances) {
            if (instance.artifact && instance.artifact->manifest.id == step.tool_id &&
                instance.state == core::InstanceState::Running) {
                bound = &instance;
                bound_id = id;
                break;
            }
        }
        if (!bound) return std::unexpected(CoreError::UnknownInstance);

        const contract::Action* action =
            contract::find_action(bound->artifact->contract.actions, step.action_id);
        if (!action) return std::unexpected(CoreError::InvalidInput);

        auto schema = common::CompiledSchema::compile(action->input_schema);
        if (!schema || !schema->is_valid(step.input)) return std::unexpected(CoreError::InvalidInput);

        // The step keeps its own copy of the checked input, so what runs later is exactly what
        // passed the schema here.
        approval.steps.push_back(
            ApprovedStep{step.tool_id, step.action_id, package_digest(*bound), step.input, bound_id, false});
    }

    const std::uint64_t now = core.host.now_ms();
    // Subtracting from the maximum avoids the overflow that adding to `now` could cause: a wrapped
    // sum would be a tiny expiry, already past.
    if (now > std::numeric_limits<std::uint64_t>::max() - kApprovalLifetimeMs)
        return std::unexpected(CoreError::Timeout);
    approval.expires_at = now + kApprovalLifetimeMs;
    return approval;
}

std::expected<Json, CoreError> run_approved_step(core::Core& core, AiApproval& approval, std::size_t index,
                                                 bool confirmed) {
    // The bound is exclusive: a check finished at 1'000 expires at 301'000, so a call at 300'999
    // passes and one at 301'000 is refused.
    if (core.host.now_ms() >= approval.expires_at) return std::unexpected(CoreError::Timeout);
    if (index >= approval.steps.size()) return std::unexpected(CoreError::InvalidInput);
    ApprovedStep& step = approval.steps[index];
    if (step.used) return std::unexpected(CoreError::InvalidState);
    // Marked before the confirmation and the instance checks, so a refusal or failure from here on
    // uses the step up and another try needs a new check_ai_plan. An expired approval or a bad
    // index returns earlier and marks nothing.
    step.used = true;
    if (!confirmed) return std::unexpected(CoreError::InvalidState);

    const core::Instance* instance = core.find(step.instance_id);
    if (!instance) return std::unexpected(CoreError::UnknownInstance);
    if (!instance->artifact || instance->artifact->manifest.id != step.tool_id)
        return std::unexpected(CoreError::IntegrityError);
    if (package_digest(*instance) != step.package_sha256) return std::unexpected(CoreError::IntegrityError);

    auto reply = TRY(core::run_action(core, step.instance_id, step.action_id, step.input));
    if (reply.ok) {
        if (!reply.data) return std::unexpected(CoreError::InvalidReply);
        return std::move(*reply.data);
    }
    // A reply that is neither ok nor carries an error falls through to InvalidReply.
    if (reply.error) return std::unexpected(CoreError::guest_error(*reply.error));
    return std::unexpected(CoreError::InvalidReply);
}

} // namespace nembra::assistant
