/*
 * Turns package bytes into a VerifiedArtifact once digest, signature, archive and metadata agree
 * with a descriptor. verify_package and verify_package_with_host_trust both end in
 * verify_package_once and hand it the digest object they created; the host trust path first
 * reduces its key list to the single key that signed. Digest and signature are settled before the
 * archive is parsed, so unsigned content does not reach the archive reader. verify_artifact
 * instead starts from metadata that is already parsed and computes its own digest.
 */
#include "pack/package.hpp"

#include "common/try.hpp"
#include "contract/validation.hpp"
#include "pack/content.hpp"
#include "verify/keys.hpp"
#include "verify/primitives.hpp"

namespace nembra::pack {
namespace {

using core::CoreError;

constexpr std::string_view kModule = "module.wasm";

std::unexpected<CoreError> fail(CoreError::Kind kind) {
    return std::unexpected(CoreError(kind));
}

// Key lookup (exact id) and the strict Ed25519 check over the artifact text.
std::expected<void, CoreError> check_signature(const verify::DecodedDescriptor& d,
                                               const verify::PublicKeyMap& keys) {
    auto key = keys.find(d.signing_key_id);
    if (key == keys.end()) return fail(CoreError::UntrustedKey);
    // The signed text includes the package digest, which ties the signature to the package bytes
    // as well as to the tool id, version and ABI version. It vouches for the bytes only because
    // the callers also compare that digest with the package's own.
    const std::string text = verify::artifact_text(d.tool_id, d.version, d.abi_version, d.sha256);
    if (!verify::ed25519_verify_strict(key->second, verify::as_bytes(text), d.signature))
        return fail(CoreError::SignatureInvalid);
    return {};
}

// The descriptor's names and the package size against the validated records.
bool agrees_with_descriptor(const contract::Manifest& manifest, const contract::Contract& contract,
                            std::size_t package_size, const verify::DecodedDescriptor& d) {
    // Both the descriptor and the contract are compared with manifest.id, so all three must name
    // the same tool.
    return package_size != 0 && package_size <= kMaxPackageBytes && d.schema_version == 1 &&
           d.tool_id == manifest.id && contract.tool_id == manifest.id && d.version == manifest.version &&
           d.abi_version == manifest.abi_version;
}

// verify_package over bytes whose digest may already be known. The archive is read once; its verified
// entries go into the artifact, stored ones as ranges of the package bytes.
std::expected<VerifiedArtifact, CoreError> verify_package_once(Bytes& package, verify::PackageDigest& digest,
                                                               const verify::DecodedDescriptor& d,
                                                               const verify::PublicKeyMap& keys) {
    // package is a reference so that its bytes can be moved into the result on success; the
    // failure paths leave it in place.
    if (package.size() > kMaxPackageBytes) return fail(CoreError::IntegrityError);
    if (d.schema_version != 1) return fail(CoreError::IntegrityError);
    if (digest.sha256_hex() != d.sha256) return fail(CoreError::IntegrityError);
    TRY(check_signature(d, keys));
    auto archive = read_archive_entries(package);
    if (!archive) return fail(CoreError::IntegrityError);
    auto checked = check_package(archive->views);
    // A package that breaks the content rules is UnsupportedAbi, whereas an archive that cannot be
    // read is IntegrityError.
    if (!checked) return fail(CoreError::UnsupportedAbi);
    // The last step, verify_artifact, would read the same entries, validate the same documents and compare
    // the same digest and signature, all bound to agree by now: only its comparison with the descriptor
    // can still fail.
    if (!agrees_with_descriptor(checked->manifest, checked->contract, package.size(), d))
        return fail(CoreError::IntegrityError);

    core::VerifiedEntries entries{std::move(checked->manifest_value), std::move(checked->contract_value)};
    // This lookup relies on check_package succeeding only when module.wasm is present.
    const ByteView module = archive->views.find(kModule)->second;
    // An inflated module is not a range of the package, so its bytes move into the entries and the
    // offset and size are left unset.
    if (auto inflated = archive->inflated.find(kModule); inflated != archive->inflated.end()) {
        entries.inflated_module = std::move(inflated->second);
    } else {
        // Kept as an offset, not a pointer, so it keeps its meaning when the package bytes move
        // into the artifact. A module that starts 200 bytes in and is 5,000 long gives offset 200
        // and size 5,000.
        entries.module_offset = static_cast<std::uint64_t>(module.data() - package.data());
        entries.module_size = module.size();
    }
    std::string sha256 = digest.sha256_hex();
    return VerifiedArtifact{std::move(checked->manifest), std::move(checked->contract), std::move(package),
                            std::move(sha256), std::move(entries)};
}

} // namespace

std::expected<VerifiedArtifact, CoreError> verify_package(Bytes package, const verify::DecodedDescriptor& d,
                                                          const verify::PublicKeyMap& keys) {
    verify::PackageDigest digest(package);
    return verify_package_once(package, digest, d, keys);
}

std::expected<VerifiedArtifact, CoreError> verify_package_with_host_trust(Bytes package,
                                                                          const verify::Descriptor& d,
                                                                          const verify::HostTrust& trust,
                                                                          std::uint64_t now) {
    verify::PackageDigest digest(package);
    // The order decides which error is reported: a wrong digest is IntegrityError even if the key
    // list is unacceptable too, and the key list is judged before the signature.
    if (!verify::verify_digest(digest, d)) return fail(CoreError::IntegrityError);
    auto trusted = verify::verify_signed_keys(trust.document, trust.root, trust.minimum_version, now);
    if (!trusted) return fail(CoreError::UntrustedKey);
    if (!verify::verify_descriptor_signature(digest, d, *trusted, now))
        return fail(CoreError::SignatureInvalid);

    const verify::TrustKey* listed = nullptr;
    // Finds the raw entry for the signing key, because verify_package_once needs decoded key
    // bytes. The first entry with a matching id is taken.
    for (const auto& k : trust.document.keys) {
        if (k.id == d.signing_key_id) {
            listed = &k;
            break;
        }
    }
    if (!listed) return fail(CoreError::SignatureInvalid);
    auto key = verify::decode_base64_strict(listed->public_key_base64);
    auto signature = verify::decode_signature_text(d.signature);
    // The length must be checked before std::copy below, which writes as many bytes as the decoded
    // key holds into the fixed-size public_key.
    if (!key || key->size() != 32 || !signature) return fail(CoreError::SignatureInvalid);
    verify::DecodedDescriptor decoded{d.tool_id,        d.version,  d.abi_version,   d.sha256,
                                      d.signing_key_id, *signature, d.schema_version};
    // With a map of one key, check_signature can accept only the key picked above.
    verify::PublicKeyMap map;
    verify::PublicKey public_key;
    std::copy(key->begin(), key->end(), public_key.begin());
    map.emplace(listed->id, public_key);
    return verify_package_once(package, digest, decoded, map);
}

std::expected<VerifiedArtifact, CoreError> verify_artifact(const common::Json& manifest_value,
                                                           const common::Json& contract_value, Bytes package,
                                                           const verify::DecodedDescriptor& d,
                                                           const verify::PublicKeyMap& keys) {
    auto manifest = contract::validate_manifest(manifest_value);
    if (!manifest) return fail(CoreError::IntegrityError);
    auto contract = contract::validate_contract(contract_value);
    if (!contract) return fail(CoreError::IntegrityError);
    if (!agrees_with_descriptor(*manifest, *contract, package.size(), d))
        return fail(CoreError::IntegrityError);
    // Hashed here because no digest object is passed in. The string is compared with the
    // descriptor and then moved into the result, so the artifact carries the digest computed from
    // its own bytes.
    std::string sha256 = verify::sha256_hex(package);
    if (sha256 != d.sha256) return fail(CoreError::IntegrityError);
    TRY(check_signature(d, keys));
    return VerifiedArtifact{std::move(*manifest), std::move(*contract), std::move(package),
                            std::move(sha256)};
}

} // namespace nembra::pack
