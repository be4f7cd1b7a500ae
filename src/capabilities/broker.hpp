// What one host that answers capability requests owns: its grant policy, its table of file handles, the
// file size limit and the shared handles of its operation threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/files.hpp"
#include "capabilities/native.hpp"
#include "capabilities/policy.hpp"

namespace nembra::capabilities {

struct CapabilityBroker {
    PolicyStore policy;
    FileHandles handles;
    std::uint64_t max_file_bytes = kMaxFileBytes;
    NativeContext context;
};

enum class BrokerSetupFailure : std::uint8_t { NetworkRefused, StorageUnavailable };

// A new broker for one session: the tool's declared network origins (parse_network_origins), its storage
// root (the host's folder, or tools_root_dir when it has none, prepared with ensure_plain_dir) and the
// machine services the operations use.
std::expected<std::unique_ptr<CapabilityBroker>, BrokerSetupFailure>
prepare_broker(const std::vector<std::string>& network_origins, const std::optional<Path>& storage_root,
               std::shared_ptr<NativeServices> services);

// Forgets everything of one instance at the end of its session: raises the generation (operations still
// running for this broker become invalid), revokes its policy records, forgets its file handles and
// closes its open files.
void revoke_session_grants(CapabilityBroker& broker, const InstanceKey& instance);

} // namespace nembra::capabilities
