// The signed package descriptor: parsing, schema rules, the artifact text and the digest and signature
// checks of a package against it. Knows nothing of archives.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "verify/errors.hpp"
#include "verify/keys.hpp"
#include "verify/primitives.hpp"
#include "verify/records.hpp"

namespace nembra::verify {

inline constexpr std::size_t kMaxPackageBytes = 26'214'400;
inline constexpr std::size_t kMaxDescriptorBytes = 1'048'576;

// The descriptor with its signature decoded.
struct DecodedDescriptor {
    std::string tool_id;
    std::string version;
    std::string abi_version;
    std::string sha256;
    std::string signing_key_id;
    SignatureBytes signature{};
    std::uint8_t schema_version = 0;
};

// Signing key id (compared byte for byte) to Ed25519 public key.
using PublicKeyMap = std::map<std::string, PublicKey, std::less<>>;

// Whether a JSON value satisfies the embedded artifact schema (compiled once per process): the seven
// members with their types, bounds and patterns, `schema_version` equal to 1 by value (1.0 passes).
bool satisfies_artifact_schema(const common::Json& value);

// The five-line text the descriptor's signature covers, each line ended by a line feed.
std::string artifact_text(std::string_view tool_id, std::string_view version, std::string_view abi_version,
                          std::string_view sha256);
inline std::string artifact_text(const Descriptor& d) {
    return artifact_text(d.tool_id, d.version, d.abi_version, d.sha256);
}

// At most 1 MiB of JSON text (a repeated member keeps its last value), schema-checked, read strictly.
std::optional<Descriptor> parse_descriptor(std::string_view bytes);

std::expected<void, VerifyError> validate_descriptor(const Descriptor& descriptor);

// Size (1..=25 MiB), descriptor, then the lower-case SHA-256 of the package.
std::expected<void, VerifyError> verify_digest(ByteView package, const Descriptor& descriptor);
std::expected<void, VerifyError> verify_digest(PackageDigest& package, const Descriptor& descriptor);

// verify_digest, then the usable signing key at `now`, then the signature over the artifact text.
std::expected<void, VerifyError> verify_descriptor_signature(ByteView package, const Descriptor& descriptor,
                                                             const TrustedKeys& keys, std::uint64_t now);
std::expected<void, VerifyError> verify_descriptor_signature(PackageDigest& package,
                                                             const Descriptor& descriptor,
                                                             const TrustedKeys& keys, std::uint64_t now);

} // namespace nembra::verify
