// What one host that answers capability requests owns: its grant policy, its table of file handles, the
// file size limit and the shared handles of its operation threads.
#pragma once

#include <cstdint>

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

// Forgets everything of one instance at the end of its session: raises the generation (operations still
// running for this broker become invalid), revokes its policy records, forgets its file handles and
// closes its open files.
void revoke_session_grants(CapabilityBroker& broker, const InstanceKey& instance);

} // namespace nembra::capabilities
