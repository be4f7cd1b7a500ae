/*
 * Decides whether a request needs the user's answer, reading the policy without changing it.
 */
#include "capabilities/consent.hpp"

namespace nembra::capabilities {

PumpDecision classify_request(const PolicyStore& policy, const InstanceKey& instance,
                              const CapabilityRequest& request, std::uint64_t now) {
    PumpDecision out;
    out.permission = Permission::parse(request.capability);
    if (!out.permission) return out;
    out.label = permission_scope_label(*out.permission, request.payload);
    auto scope = scope_from_payload(request);
    // The label is already filled in here, but prompt stays false, so the settle reports the scope
    // error.
    if (!scope) return out;
    Decision d = policy.decide(instance, *out.permission, *scope, now);
    out.prompt = d == Decision::Ask || (d != Decision::Deny && out.permission->needs_activation());
    return out;
}

} // namespace nembra::capabilities
