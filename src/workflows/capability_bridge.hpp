// The capability module's policy store and broker behind the engine's interfaces.
#pragma once

#include "capabilities/broker.hpp"
#include "capabilities/policy.hpp"
#include "workflows/policy.hpp"
#include "workflows/step_service.hpp"

namespace nembra::workflows {

class PolicyStoreGrants final : public GrantPolicy {
public:
    explicit PolicyStoreGrants(capabilities::PolicyStore& store) : store_(store) {}
    std::uint64_t revision() const override { return store_.revision(); }
    Decision decide(const InstanceKey& instance, Permission permission, const RequestScope& scope,
                    std::uint64_t now_ms) override;
    bool grant(const InstanceKey& instance, Permission permission, const RequestScope& scope, bool remember,
               std::uint64_t expires_ms) override;

private:
    capabilities::PolicyStore& store_;
};

// Runs each operation through the broker on the calling thread (the run's own): a step's request with no
// consent answer (the step's grants were recorded before it ran), a start-time request as allowed once.
class BrokerCapabilities final : public CapabilityRunner {
public:
    explicit BrokerCapabilities(capabilities::CapabilityBroker& broker) : broker_(broker) {}
    core::CapabilityOutcome run_capability(const core::CapabilityRequest& request,
                                           const InstanceKey& instance, bool user_gesture, bool allow_once,
                                           core::StopSignal* stop) override;

private:
    capabilities::CapabilityBroker& broker_;
};

core::InstanceIdentity to_instance_identity(const InstanceKey& key);

} // namespace nembra::workflows
