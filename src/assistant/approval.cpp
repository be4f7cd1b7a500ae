#include "assistant/approval.hpp"

#include <limits>

#include "assistant/plan.hpp"
#include "common/schema.hpp"
#include "core/operations.hpp"
#include "verify/primitives.hpp"

namespace nembra::assistant {

using core::CoreError;

namespace {

std::string package_digest(const core::Instance& instance) {
    if (!instance.artifact) return {};
    return verify::sha256_hex(verify::ByteView(instance.artifact->package));
}

const std::string* string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

} // namespace

std::expected<AiApproval, CoreError> check_ai_plan(const core::Core& core, const Json& plan) {
    if (!is_valid_ai_plan(plan)) return std::unexpected(CoreError::InvalidInput);
    auto steps = plan.find("steps");
    if (steps == plan.end() || !steps->is_array()) return std::unexpected(CoreError::InvalidInput);

    AiApproval approval;
    for (const Json& step : *steps) {
        if (!step.is_object()) return std::unexpected(CoreError::InvalidInput);
        const std::string* tool_id = string_member(step, "tool_id");
        if (!tool_id) return std::unexpected(CoreError::InvalidInput);
        const std::string* action_id = string_member(step, "action_id");
        if (!action_id) return std::unexpected(CoreError::InvalidInput);
        if (core.instances.empty()) return std::unexpected(CoreError::UnknownInstance);

        // The lowest-numbered running instance of the tool; one still starting is passed over.
        const core::Instance* bound = nullptr;
        std::uint64_t bound_id = 0;
        for (const auto& [id, instance] : core.instances) {
            if (instance.artifact && instance.artifact->manifest.id == *tool_id &&
                instance.state == core::InstanceState::Running) {
                bound = &instance;
                bound_id = id;
                break;
            }
        }
        if (!bound) return std::unexpected(CoreError::UnknownInstance);

        const contract::Action* action = nullptr;
        for (const contract::Action& candidate : bound->artifact->contract.actions) {
            if (candidate.id == *action_id) {
                action = &candidate;
                break;
            }
        }
        if (!action) return std::unexpected(CoreError::InvalidInput);

        auto input_it = step.find("input");
        Json input = input_it == step.end() ? Json(nullptr) : *input_it;
        auto schema = common::CompiledSchema::compile(action->input_schema);
        if (!schema || !schema->is_valid(input)) return std::unexpected(CoreError::InvalidInput);

        approval.steps.push_back(
            ApprovedStep{*tool_id, *action_id, package_digest(*bound), std::move(input), bound_id, false});
    }

    const std::uint64_t now = core.host.now_ms();
    if (now > std::numeric_limits<std::uint64_t>::max() - kApprovalLifetimeMs)
        return std::unexpected(CoreError::Timeout);
    approval.expires_at = now + kApprovalLifetimeMs;
    return approval;
}

std::expected<Json, CoreError> run_approved_step(core::Core& core, AiApproval& approval, std::size_t index,
                                                 bool confirmed) {
    if (core.host.now_ms() >= approval.expires_at) return std::unexpected(CoreError::Timeout);
    if (index >= approval.steps.size()) return std::unexpected(CoreError::InvalidInput);
    ApprovedStep& step = approval.steps[index];
    if (step.used) return std::unexpected(CoreError::InvalidState);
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
    if (reply.error) return std::unexpected(CoreError::guest_error(*reply.error));
    return std::unexpected(CoreError::InvalidReply);
}

} // namespace nembra::assistant
