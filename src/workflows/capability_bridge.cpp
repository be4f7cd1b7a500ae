/*
 * Adapts the engine's grant and capability interfaces to the capability module by converting
 * arguments, forwarding the call and converting the result. decide and grant convert the instance
 * and scope in the same way, so a recorded grant is later looked up under the same identity. The
 * adapters keep no state beyond a reference to the store or broker, which must outlive them.
 */
#include "workflows/capability_bridge.hpp"

#include "capabilities/executor.hpp"

namespace nembra::workflows {

core::InstanceIdentity to_instance_identity(const InstanceKey& key) {
    return core::InstanceIdentity{key.tool_id, key.version, key.instance_id};
}

Decision PolicyStoreGrants::decide(const InstanceKey& instance, Permission permission,
                                   const RequestScope& scope, std::uint64_t now_ms) {
    switch (store_.decide(to_instance_identity(instance), permission, to_capability_scope(scope), now_ms)) {
    case capabilities::Decision::Ask:
        return Decision::Ask;
    case capabilities::Decision::GrantedOnce:
        return Decision::GrantedOnce;
    case capabilities::Decision::GrantedForSession:
        return Decision::GrantedSession;
    case capabilities::Decision::Deny:
    // A decision with no counterpart here is treated as a refusal, so a value added to the store's
    // enum grants nothing until it is mapped.
    default:
        return Decision::Deny;
    }
}

bool PolicyStoreGrants::grant(const InstanceKey& instance, Permission permission, const RequestScope& scope,
                              bool remember, std::uint64_t expires_ms) {
    // The reason for a failed grant is dropped; the caller learns only that it was not recorded.
    return store_
        .grant(to_instance_identity(instance), permission, to_capability_scope(scope), remember, expires_ms)
        .has_value();
}

core::CapabilityOutcome BrokerCapabilities::run_capability(const core::CapabilityRequest& request,
                                                           const InstanceKey& instance, bool user_gesture,
                                                           bool allow_once, core::StopSignal* stop) {
    // Left as constructed, this means no consent answer was given; only allow_once fills it in.
    capabilities::ConsentAnswer consent;
    if (allow_once) consent = capabilities::ConsentChoice::allow_once();
    return capabilities::run_capability_blocking(request, consent, broker_, to_instance_identity(instance),
                                                 user_gesture, stop);
}

} // namespace nembra::workflows
