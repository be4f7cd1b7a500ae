#include "capabilities/broker.hpp"

namespace nembra::capabilities {

void revoke_session_grants(CapabilityBroker& broker, const InstanceKey& instance) {
    broker.context.generation->fetch_add(1);
    broker.policy.revoke_instance(instance);
    broker.handles.forget_file_handles(instance);
    close_instance_files(*broker.context.open_files, instance);
}

} // namespace nembra::capabilities
