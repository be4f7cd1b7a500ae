/*
 * Takes a package descriptor from raw JSON to a verified signature in stages, each of which runs
 * the earlier checks it depends on. Parsing and the digest check both go through
 * validate_descriptor, and the signature check starts with the digest check. The ByteView
 * overloads wrap the bytes in a PackageDigest, so a caller running several checks can pass its own
 * and hash only once.
 */
#include "verify/descriptor.hpp"

#include <algorithm>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "contract/schemas.hpp"

namespace nembra::verify {
bool satisfies_artifact_schema(const common::Json& value) {
    return contract::artifact_schema().is_valid(value);
}

std::string artifact_text(std::string_view tool_id, std::string_view version, std::string_view abi_version,
                          std::string_view sha256) {
    std::string text = "nembra-artifact-v1\n";
    text.append(tool_id).append("\n");
    text.append(version).append("\n");
    text.append(abi_version).append("\n");
    text.append(sha256).append("\n");
    return text;
}

std::optional<Descriptor> parse_descriptor(std::string_view bytes) {
    if (bytes.size() > kMaxDescriptorBytes) return std::nullopt;
    auto value =
        common::parse_strict(bytes, common::ReadOptions{.max_depth = 64, .last_duplicate_wins = true});
    // The schema must judge the value before schema_version is overwritten, since afterwards a
    // wrong version would look like 1. The overwrite turns an accepted 1.0 into the integer 1 for
    // the reader.
    if (!value || !satisfies_artifact_schema(*value)) return std::nullopt;
    (*value)["schema_version"] = std::uint64_t{1};
    auto descriptor = descriptor_visit_map(*value);
    if (!descriptor || !validate_descriptor(*descriptor)) return std::nullopt;
    return std::move(*descriptor);
}

std::expected<void, VerifyError> validate_descriptor(const Descriptor& d) {
    // A Descriptor can also be filled in by a caller without parsing, so its strings are checked
    // as UTF-8 before they are put into a JSON value.
    if (!common::is_valid_utf8(d.tool_id) || !common::is_valid_utf8(d.version) ||
        !common::is_valid_utf8(d.abi_version) || !common::is_valid_utf8(d.sha256) ||
        !common::is_valid_utf8(d.signing_key_id) || !common::is_valid_utf8(d.signature))
        return std::unexpected(VerifyError::Malformed);
    if (!satisfies_artifact_schema(descriptor_to_value(d))) return std::unexpected(VerifyError::Malformed);
    if (!decode_signature_text(d.signature)) return std::unexpected(VerifyError::Malformed);
    return {};
}

std::expected<void, VerifyError> verify_digest(ByteView package, const Descriptor& d) {
    PackageDigest digest(package);
    return verify_digest(digest, d);
}

std::expected<void, VerifyError> verify_digest(PackageDigest& package, const Descriptor& d) {
    const std::size_t size = package.bytes().size();
    // Size comes first because it costs nothing: 26,214,400 bytes pass, one more is refused before
    // anything is hashed.
    if (size == 0 || size > kMaxPackageBytes) return std::unexpected(VerifyError::SizeOutOfRange);
    if (auto ok = validate_descriptor(d); !ok) return ok;
    if (package.sha256_hex() != d.sha256) return std::unexpected(VerifyError::DigestMismatch);
    return {};
}

std::expected<void, VerifyError> verify_descriptor_signature(ByteView package, const Descriptor& d,
                                                             const TrustedKeys& keys, std::uint64_t now) {
    PackageDigest digest(package);
    return verify_descriptor_signature(digest, d, keys, now);
}

std::expected<void, VerifyError> verify_descriptor_signature(PackageDigest& package, const Descriptor& d,
                                                             const TrustedKeys& keys, std::uint64_t now) {
    // The signature covers the digest text, not the package bytes, so without this step a good
    // signature would say nothing about this package.
    if (auto ok = verify_digest(package, d); !ok) return ok;
    auto key = TRY(find_usable_key(keys, d.signing_key_id, now));
    return verify_signature(key, artifact_text(d), d.signature);
}

} // namespace nembra::verify
