#include "assistant/bridge.hpp"

#include <optional>

#include "assistant/approval.hpp"
#include "assistant/texts.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "runtime/guest_runtime.hpp"

namespace nembra::assistant {

std::uint64_t now_ms() {
    return core::system_now_ms();
}

std::unique_ptr<core::Pending<core::Done>> ai_host_sleep_until(std::uint64_t deadline_ms) {
    return core::system_host_hooks().sleep_until_deadline(deadline_ms);
}

BridgeEnv system_bridge_env() {
    return BridgeEnv{core::HostHooks{.now_ms = now_ms, .sleep_until_deadline = ai_host_sleep_until},
                     std::make_shared<runtime::WasmGuestStarter>(runtime::user_module_cache())};
}

namespace {

// Whether the tool has queued a capability request; the request is taken out and never answered.
bool capability_requested(const std::shared_ptr<core::GuestQueue>& queue) {
    return queue && queue->pop_capability_request().has_value();
}

// Every stage after a successful start, up to the closing shutdown: the output or the stage's message.
// A plan that did not read (null) is refused by the core's check, in its place among the stages.
std::expected<Json, std::string> run_started(core::Core& core, std::uint64_t instance,
                                             const std::shared_ptr<core::GuestQueue>& queue,
                                             const AiPlan* plan) {
    if (!core::initialize_instance(core, instance)) return std::unexpected(std::string(text::init_refused));
    if (capability_requested(queue)) return std::unexpected(std::string(text::permission_at_start));
    if (!plan) return std::unexpected(std::string(text::proposal_refused_by_core));
    auto approval = check_ai_plan(core, *plan);
    if (!approval) return std::unexpected(std::string(text::proposal_refused_by_core));
    auto output = run_approved_step(core, *approval, 0, true);
    if (!output) return std::unexpected(std::string(text::local_action_failed));
    if (capability_requested(queue)) return std::unexpected(std::string(text::sensitive_access_refused));
    return std::move(*output);
}

// Runs the one-step plan (null when it did not read) on a new instance of the artifact's tool.
std::expected<Json, std::string> run_read_plan(core::VerifiedArtifact artifact, const AiPlan* plan,
                                               const BridgeEnv& env) {
    core::Core core(env.host, env.starter);
    auto instance = core::start_instance(core, std::move(artifact));
    if (!instance) return std::unexpected(std::string(text::package_refused));
    // The run's own handle of the instance's queue: it outlives a release of the instance by the core.
    std::shared_ptr<core::GuestQueue> queue = core.guest_queue(*instance);

    std::expected<Json, std::string> pending = run_started(core, *instance, queue, plan);
    auto stopped = core::shutdown_instance(core, *instance);
    // A failed stage keeps its own message even when the shutdown fails too (the core has usually
    // released the instance already); only a run that succeeded up to here reports the incomplete stop.
    if (!stopped && pending) return std::unexpected(std::string(text::shutdown_incomplete));
    return pending;
}

} // namespace

std::expected<Json, std::string> run_ai_proposal(core::VerifiedArtifact artifact, const Json& plan,
                                                 const BridgeEnv& env) {
    auto read = read_ai_plan(plan);
    return run_read_plan(std::move(artifact), read ? &*read : nullptr, env);
}

std::expected<Json, std::string> run_ai_proposal(core::VerifiedArtifact artifact, const AiPlan& plan,
                                                 const BridgeEnv& env) {
    return run_read_plan(std::move(artifact), &plan, env);
}

} // namespace nembra::assistant
