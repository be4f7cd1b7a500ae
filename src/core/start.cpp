/*
 * Takes a verified artifact through the instance states. start_instance enters it in the core as
 * Loaded, instance_permissions declares its permissions to a policy, and initialize_instance sends
 * two control requests through send_control. During those requests the instance is held outside
 * the core and goes back only if both succeed. Instance numbers and request identifiers are drawn
 * from the same counter, core.next_id.
 */
#include "core/start.hpp"

#include <limits>
#include <set>

#include "common/try.hpp"
#include "core/dispatcher.hpp"

namespace nembra::core {

std::expected<std::uint64_t, CoreError> start_instance(Core& core, VerifiedArtifact artifact) {
    // Tested before the draw, so an artifact with another ABI text does not use up a number.
    if (artifact.manifest.abi_version != "1.0") return std::unexpected(CoreError::UnsupportedAbi);
    auto number = TRY(draw_counter(core.next_id));

    std::uint64_t now = core.host.now_ms();
    // Keeps the addition below from wrapping round to a deadline in the past; the largest clock
    // value accepted is the maximum minus 30,000.
    if (now > std::numeric_limits<std::uint64_t>::max() - kStartTimeoutMs)
        return std::unexpected(CoreError::Timeout);
    std::uint64_t deadline = now + kStartTimeoutMs;

    // The runtime's starter and the instance share one immutable artifact. The lambda refers to
    // `shared`, so it is moved into the instance only after the wait is over.
    auto shared = std::make_shared<const VerifiedArtifact>(std::move(artifact));
    auto runtime = TRY(await_reply<std::unique_ptr<GuestRuntime>>(
        core.host, deadline, [&]() { return core.starter->start_runtime(shared); }));
    if (!runtime) return std::unexpected(CoreError::GuestCrash);

    Instance instance;
    instance.runtime = std::move(runtime);
    instance.artifact = std::move(shared);
    instance.state = InstanceState::Loaded;
    core.instances.emplace(number, std::move(instance));
    return number;
}

std::expected<InstanceIdentity, CoreError> instance_permissions(const Core& core, std::uint64_t number,
                                                                DeclaredPermissions& policy) {
    const Instance* instance = core.find(number);
    if (!instance) return std::unexpected(CoreError::UnknownInstance);
    // Every name is parsed before the policy is touched, so one bad name declares nothing. The set
    // folds a name listed twice into one code.
    std::set<std::uint8_t> codes;
    for (const auto& name : instance->artifact->manifest.permissions) {
        auto code = policy.parse_permission(name);
        if (!code) return std::unexpected(CoreError::InvalidInput);
        codes.insert(*code);
    }
    InstanceIdentity identity{instance->artifact->manifest.id, instance->artifact->manifest.version, number};
    policy.set_declared_permissions(identity, std::move(codes));
    return identity;
}

namespace {

// One control request: dispatched, judged, and the instance moved on to `next`.
std::expected<Reply, CoreError> send_control(Core& core, Instance& instance, const ToolRequest& request,
                                             InstanceState next) {
    auto reply = dispatch_request(core, *instance.runtime, request, kStartTimeoutMs);
    if (!reply) return reply;
    if (!reply->ok) {
        if (!reply->error) return std::unexpected(CoreError::InvalidReply);
        return std::unexpected(CoreError::guest_error(*reply->error));
    }
    // The state moves on only after an accepted reply; a refused or failed request leaves it as it
    // was.
    TRY(transition(instance.state, next));
    return reply;
}

} // namespace

std::expected<Reply, CoreError> initialize_instance(Core& core, std::uint64_t number) {
    const Instance* found = core.find(number);
    if (!found) return std::unexpected(CoreError::UnknownInstance);
    // A second call on a Running instance ends here, before any identifier is drawn.
    if (found->state != InstanceState::Loaded) return std::unexpected(CoreError::InvalidState);

    // Both identifiers are drawn before anything is sent; a spent counter leaves the instance as it was.
    auto init = TRY(new_request(core.next_id, MessageKind::Init, common::Json::object()));
    auto render = TRY(new_request(core.next_id, MessageKind::Render, common::Json::object()));

    // Moves the instance out of the core for the length of both calls; `found` must not be used
    // from here on.
    std::optional<Instance> instance = core.take(number);
    if (!instance) return std::unexpected(CoreError::UnknownInstance);

    auto first = send_control(core, *instance, init, InstanceState::Initialized);
    // The instance is handed over for release and not put back, so its number no longer leads to
    // it.
    if (!first)
        return std::unexpected(release_after_failure(core, std::move(*instance), std::move(first.error())));
    auto second = send_control(core, *instance, render, InstanceState::Running);
    if (!second)
        return std::unexpected(release_after_failure(core, std::move(*instance), std::move(second.error())));
    // Returned under the same number, now Running. Only the render reply goes to the caller; the
    // init reply is dropped.
    core.put_back(number, std::move(*instance));
    return second;
}

} // namespace nembra::core
