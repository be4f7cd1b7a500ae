// Package checks: package bytes, a descriptor and trusted keys in, a verified artifact or a CoreError out.
#pragma once

#include <cstdint>
#include <expected>

#include "common/json.hpp"
#include "core/artifact.hpp"
#include "core/error.hpp"
#include "pack/archive.hpp"
#include "verify/descriptor.hpp"
#include "verify/records.hpp"

namespace nembra::pack {

using core::VerifiedArtifact;

// Against keys given directly: size, schema version, digest, key, signature, archive, content rules,
// entries, then verify_artifact. The package bytes end up in the result, with their digest and the
// entries read on the way (the package is hashed once and its archive read once).
std::expected<VerifiedArtifact, core::CoreError>
verify_package(Bytes package, const verify::DecodedDescriptor& descriptor, const verify::PublicKeyMap& keys);

// Against a host trust: digest, key list, usable key and signature, then verify_package with that one key.
std::expected<VerifiedArtifact, core::CoreError>
verify_package_with_host_trust(Bytes package, const verify::Descriptor& descriptor,
                               const verify::HostTrust& trust, std::uint64_t now);

// The last step of verify_package: metadata against the descriptor, digest and signature once more.
// The result holds no entries.
std::expected<VerifiedArtifact, core::CoreError> verify_artifact(const common::Json& manifest,
                                                                 const common::Json& contract, Bytes package,
                                                                 const verify::DecodedDescriptor& descriptor,
                                                                 const verify::PublicKeyMap& keys);

} // namespace nembra::pack
