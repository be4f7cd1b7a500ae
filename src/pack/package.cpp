#include "pack/package.hpp"

#include "common/try.hpp"
#include "contract/validation.hpp"
#include "pack/content.hpp"
#include "verify/keys.hpp"
#include "verify/primitives.hpp"

namespace nembra::pack {
namespace {

using core::CoreError;

std::unexpected<CoreError> fail(CoreError::Kind kind) { return std::unexpected(CoreError(kind)); }

// Key lookup (exact id) and the strict Ed25519 check over the artifact text.
std::expected<void, CoreError> check_signature(const verify::DecodedDescriptor& d, const verify::PublicKeyMap& keys) {
    auto key = keys.find(d.signing_key_id);
    if (key == keys.end()) return fail(CoreError::UntrustedKey);
    const std::string text = verify::artifact_text(d.tool_id, d.version, d.abi_version, d.sha256);
    if (!verify::ed25519_verify_strict(key->second, verify::as_bytes(text), d.signature))
        return fail(CoreError::SignatureInvalid);
    return {};
}

} // namespace

std::expected<VerifiedArtifact, CoreError> verify_package(Bytes package, const verify::DecodedDescriptor& d,
                                                          const verify::PublicKeyMap& keys) {
    if (package.size() > kMaxPackageBytes) return fail(CoreError::IntegrityError);
    if (d.schema_version != 1) return fail(CoreError::IntegrityError);
    if (verify::sha256_hex(package) != d.sha256) return fail(CoreError::IntegrityError);
    TRY(check_signature(d, keys));
    auto files = read_archive(package);
    if (!files) return fail(CoreError::IntegrityError);
    if (!validate_package(*files)) return fail(CoreError::UnsupportedAbi);
    files->clear();
    auto entries = TRY(read_package_entries(package));
    return verify_artifact(entries.manifest, entries.contract, std::move(package), d, keys);
}

std::expected<VerifiedArtifact, CoreError> verify_package_with_host_trust(Bytes package, const verify::Descriptor& d,
                                                                          const verify::HostTrust& trust,
                                                                          std::uint64_t now) {
    if (!verify::verify_digest(package, d)) return fail(CoreError::IntegrityError);
    auto trusted = verify::verify_signed_keys(trust.document, trust.root, trust.minimum_version, now);
    if (!trusted) return fail(CoreError::UntrustedKey);
    if (!verify::verify_descriptor_signature(package, d, *trusted, now)) return fail(CoreError::SignatureInvalid);

    const verify::TrustKey* listed = nullptr;
    for (const auto& k : trust.document.keys) {
        if (k.id == d.signing_key_id) {
            listed = &k;
            break;
        }
    }
    if (!listed) return fail(CoreError::SignatureInvalid);
    auto key = verify::decode_base64_strict(listed->public_key_base64);
    auto signature = verify::decode_signature_text(d.signature);
    if (!key || key->size() != 32 || !signature) return fail(CoreError::SignatureInvalid);
    verify::DecodedDescriptor decoded{d.tool_id, d.version, d.abi_version, d.sha256, d.signing_key_id, *signature,
                                      d.schema_version};
    verify::PublicKeyMap map;
    verify::PublicKey public_key;
    std::copy(key->begin(), key->end(), public_key.begin());
    map.emplace(listed->id, public_key);
    return verify_package(std::move(package), decoded, map);
}

std::expected<VerifiedArtifact, CoreError> verify_artifact(const common::Json& manifest_value,
                                                           const common::Json& contract_value, Bytes package,
                                                           const verify::DecodedDescriptor& d,
                                                           const verify::PublicKeyMap& keys) {
    auto manifest = contract::validate_manifest(manifest_value);
    if (!manifest) return fail(CoreError::IntegrityError);
    auto contract = contract::validate_contract(contract_value);
    if (!contract) return fail(CoreError::IntegrityError);
    if (package.empty() || package.size() > kMaxPackageBytes || d.schema_version != 1 || d.tool_id != manifest->id ||
        contract->tool_id != manifest->id || d.version != manifest->version || d.abi_version != manifest->abi_version)
        return fail(CoreError::IntegrityError);
    if (verify::sha256_hex(package) != d.sha256) return fail(CoreError::IntegrityError);
    TRY(check_signature(d, keys));
    return VerifiedArtifact{std::move(*manifest), std::move(*contract), std::move(package)};
}

} // namespace nembra::pack
