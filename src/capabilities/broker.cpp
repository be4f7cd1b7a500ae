/*
 * Sets up one session's broker and later withdraws what an instance was granted.
 */
#include "capabilities/broker.hpp"

namespace nembra::capabilities {

std::expected<std::unique_ptr<CapabilityBroker>, BrokerSetupFailure>
prepare_broker(const std::vector<std::string>& network_origins, const std::optional<Path>& storage_root,
               std::shared_ptr<NativeServices> services) {
    auto origins = parse_network_origins(network_origins);
    if (!origins) return std::unexpected(BrokerSetupFailure::NetworkRefused);
    // The fallback applies only when no folder was given; a given folder that cannot be prepared
    // is an error.
    auto root = storage_root ? ensure_plain_dir(*storage_root) : tools_root_dir();
    if (!root) return std::unexpected(BrokerSetupFailure::StorageUnavailable);
    auto broker = std::make_unique<CapabilityBroker>();
    broker->context.allowed_origins = *origins;
    broker->context.storage->root = *root;
    // With null services the context keeps the ones it was built with.
    if (services) broker->context.services = std::move(services);
    return broker;
}

void revoke_session_grants(CapabilityBroker& broker, const InstanceKey& instance) {
    // Raised first, so operations launched earlier already carry an outdated number when their
    // grants and files go.
    broker.context.generation->fetch_add(1);
    broker.policy.revoke_instance(instance);
    broker.handles.forget_file_handles(instance);
    close_instance_files(*broker.context.open_files, instance);
}

} // namespace nembra::capabilities
