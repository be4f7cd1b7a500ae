// Bringing a tool from a verified package to an instance that is ready for requests.
#pragma once

#include <cstdint>
#include <expected>

#include "core/artifact.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/instance.hpp"
#include "core/protocol.hpp"

namespace nembra::core {

// Time the guest runtime may take to start, and each control request (init, first render) to answer.
inline constexpr std::uint32_t kStartTimeoutMs = 30'000;

// Checks the ABI version, draws the instance number, starts the guest runtime within 30,000 ms and enters
// the instance as Loaded. The number is used up once drawn, whatever happens next.
std::expected<std::uint64_t, CoreError> start_instance(Core& core, VerifiedArtifact artifact);

// Records the instance's declared permissions with the host's policy and gives the identity under which
// the policy knows it. InvalidInput (policy unchanged) when a declared name is not a permission.
std::expected<InstanceIdentity, CoreError> instance_permissions(const Core& core, std::uint64_t instance,
                                                                DeclaredPermissions& policy);

// Sends init and then the first render (both straight through the dispatcher), making the instance
// Initialized and then Running; gives the render reply. Any failure releases the instance as Failed.
std::expected<Reply, CoreError> initialize_instance(Core& core, std::uint64_t instance);

} // namespace nembra::core
