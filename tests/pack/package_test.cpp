/*
 * Builds packages in memory, signs them with seeded keys and asserts which kind of CoreError each
 * altered package, descriptor or key list produces. The kind depends on how far verification gets:
 * size, schema and digest come first, then the key, the signature, the archive, its content and
 * the match with the descriptor. A case aimed at a late step therefore signs its altered bytes
 * again, while one aimed at the digest does not. The same order is tested with a plain key map and
 * with a root-signed key list, which report an unknown key id differently.
 */
#include "pack/package.hpp"

#include <gtest/gtest.h>

#include "pack/package_fixture.hpp"
#include "pack/printers.hpp"

namespace nembra::pack {
namespace {

using core::CoreError;
using testing::PackageSpec;
using testing::TestKey;

// kRoot signs the key lists, kSigner signs the packages, and kStranger is a well-formed key that
// signs nothing here. The seeds differ so that the three keys do.
const TestKey kRoot(30), kSigner(31), kStranger(32);
// Validity windows are built around this fixed time, so no test depends on the clock.
constexpr std::uint64_t kNow = 1'000'000;

// An unexpected success is recorded and answered with UnknownInstance, a kind no test here
// expects, so the caller's comparison fails too and error() is not called on a result that holds a
// value.
CoreError::Kind kind_of(const std::expected<VerifiedArtifact, CoreError>& r) {
    EXPECT_FALSE(r);
    return r ? CoreError::UnknownInstance : r.error().kind();
}

verify::PublicKeyMap keys_with(const TestKey& key, std::string id = "release-1") {
    return verify::PublicKeyMap{{std::move(id), key.public_key}};
}

// The defaults put the list version, 3, above the minimum, 2, and let the list run until 10 *
// kNow. The list is signed with the root key on each call, so whatever keys are passed in are
// covered by a valid signature.
verify::HostTrust host_trust(std::vector<verify::TrustKey> keys, std::uint64_t version = 3,
                             std::uint64_t minimum = 2) {
    return verify::HostTrust{testing::root_key(kRoot),
                             testing::signed_keys(kRoot, std::move(keys), version, 0, 10 * kNow), minimum};
}

TEST(VerifyPackage, ValidPackageGivesTheArtifact) {
    const Bytes package = testing::build_package();
    const auto d = testing::descriptor_for(package, kSigner);
    auto r = verify_package(package, testing::decoded(d), keys_with(kSigner));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->manifest.id, "text-tools");
    EXPECT_EQ(r->contract.actions.size(), 2u);
    EXPECT_EQ(r->package, package);
    // The key id is not part of the signed text: the same key under another id verifies.
    auto renamed = testing::decoded(d);
    renamed.signing_key_id = "other-id";
    EXPECT_TRUE(verify_package(package, renamed, keys_with(kSigner, "other-id")));
}

// The cases run from the first check to the last. Each keeps the earlier checks satisfied where it
// can, so that the kind points to the step that stopped it.
TEST(VerifyPackage, FailureKindsInOrder) {
    const Bytes package = testing::build_package();
    const auto d = testing::descriptor_for(package, kSigner);

    Bytes big(kMaxPackageBytes + 1, 0);
    EXPECT_EQ(kind_of(verify_package(big, testing::decoded(d), keys_with(kSigner))),
              CoreError::IntegrityError);
    EXPECT_EQ(kind_of(verify_package({}, testing::decoded(d), keys_with(kSigner))),
              CoreError::IntegrityError);
    auto v2 = testing::decoded(d);
    // The schema number is not part of the signed text, so the signature still holds and the
    // number alone causes the refusal.
    v2.schema_version = 2;
    EXPECT_EQ(kind_of(verify_package(package, v2, keys_with(kSigner))), CoreError::IntegrityError);
    Bytes altered = package;
    // One flipped bit without a new signature changes the digest, which is compared before the
    // archive is read.
    altered[40] ^= 1;
    EXPECT_EQ(kind_of(verify_package(altered, testing::decoded(d), keys_with(kSigner))),
              CoreError::IntegrityError);
    // Key ids are compared exactly: a capital letter makes this another id, so no key is found.
    EXPECT_EQ(kind_of(verify_package(package, testing::decoded(d), keys_with(kSigner, "Release-1"))),
              CoreError::UntrustedKey);
    // The id is found but belongs to another key, so the kind changes from UntrustedKey to
    // SignatureInvalid.
    EXPECT_EQ(kind_of(verify_package(package, testing::decoded(d), keys_with(kStranger))),
              CoreError::SignatureInvalid);
    verify::PublicKey small_order{};
    // A y coordinate of 1 encodes the curve's neutral element, which has order 1. Such a key has
    // to end in SignatureInvalid, as an ordinary wrong key does.
    small_order[0] = 1;
    EXPECT_EQ(kind_of(verify_package(package, testing::decoded(d),
                                     verify::PublicKeyMap{{"release-1", small_order}})),
              CoreError::SignatureInvalid);

    // Signed, but the archive reader refuses it: IntegrityError.
    const Bytes not_zip = testing::to_bytes("a signed file that is not a ZIP archive");
    EXPECT_EQ(kind_of(verify_package(not_zip, testing::decoded(testing::descriptor_for(not_zip, kSigner)),
                                     keys_with(kSigner))),
              CoreError::IntegrityError);
    // Signed, readable, but without manifest.json: a content rule, so UnsupportedAbi.
    PackageFiles files = PackageSpec{}.files();
    files.erase("manifest.json");
    const Bytes no_manifest = testing::zip_files(files);
    EXPECT_EQ(
        kind_of(verify_package(no_manifest, testing::decoded(testing::descriptor_for(no_manifest, kSigner)),
                               keys_with(kSigner))),
        CoreError::UnsupportedAbi);
    // Signed and valid, but the descriptor names another version than the manifest (build suffix only).
    const auto suffixed =
        testing::descriptor_for(package, kSigner, "release-1", "text-tools", "1.2.3+build.7");
    // Semantic versioning ignores build suffixes when ordering versions, so this holds only if the
    // two versions are compared as whole text.
    EXPECT_EQ(kind_of(verify_package(package, testing::decoded(suffixed), keys_with(kSigner))),
              CoreError::IntegrityError);
    const auto other_tool = testing::descriptor_for(package, kSigner, "release-1", "other-tool");
    EXPECT_EQ(kind_of(verify_package(package, testing::decoded(other_tool), keys_with(kSigner))),
              CoreError::IntegrityError);
}

// Here the caller hands over parsed metadata next to the package. Metadata that is invalid or
// contradictory gives IntegrityError, unlike the missing manifest in verify_package, which gave
// UnsupportedAbi.
TEST(VerifyArtifact, ChecksMetadataAgainstTheDescriptor) {
    const Bytes package = testing::build_package();
    const auto d = testing::decoded(testing::descriptor_for(package, kSigner));
    PackageSpec spec;
    EXPECT_TRUE(verify_artifact(spec.manifest, spec.contract, package, d, keys_with(kSigner)));
    common::Json bad_manifest = spec.manifest;
    bad_manifest.erase("name");
    EXPECT_EQ(kind_of(verify_artifact(bad_manifest, spec.contract, package, d, keys_with(kSigner))),
              CoreError::IntegrityError);
    EXPECT_EQ(kind_of(verify_artifact(spec.manifest, common::Json::object(), package, d, keys_with(kSigner))),
              CoreError::IntegrityError);
    common::Json other_contract = spec.contract;
    // The contract still has its full form; it only names a different tool than the manifest and
    // the descriptor.
    other_contract["tool_id"] = "other-tool";
    EXPECT_EQ(kind_of(verify_artifact(spec.manifest, other_contract, package, d, keys_with(kSigner))),
              CoreError::IntegrityError);
    EXPECT_EQ(kind_of(verify_artifact(spec.manifest, spec.contract, package, d, keys_with(kSigner, "x"))),
              CoreError::UntrustedKey);
    EXPECT_EQ(kind_of(verify_artifact(spec.manifest, spec.contract, {}, d, keys_with(kSigner))),
              CoreError::IntegrityError);
}

TEST(VerifyPackageWithHostTrust, MainPathAndEachFailure) {
    const Bytes package = testing::build_package();
    const auto d = testing::descriptor_for(package, kSigner);
    const auto trust = host_trust({testing::trust_key(kSigner, "release-1", 0, 10 * kNow)});
    auto ok = verify_package_with_host_trust(package, d, trust, kNow);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->package, package);

    Bytes altered = package;
    altered.back() ^= 1;
    // Wrong digest: IntegrityError before any key is looked at, even with a broken key list.
    auto broken_trust = trust;
    // Version 0 is below the minimum of 2, so looking at the list first would have given
    // UntrustedKey.
    broken_trust.document.version = 0;
    EXPECT_EQ(kind_of(verify_package_with_host_trust(altered, d, broken_trust, kNow)),
              CoreError::IntegrityError);
    EXPECT_EQ(kind_of(verify_package_with_host_trust({}, d, trust, kNow)), CoreError::IntegrityError);
    // Key list below the minimum version, or expired: UntrustedKey.
    EXPECT_EQ(
        kind_of(verify_package_with_host_trust(package, d, host_trust(trust.document.keys, 1, 2), kNow)),
        CoreError::UntrustedKey);
    // The end of a window is exclusive: at exactly 10 * kNow the list has expired. The key ends at
    // the same moment, so UntrustedKey also shows that the list is judged before the key.
    EXPECT_EQ(kind_of(verify_package_with_host_trust(package, d, trust, 10 * kNow)), CoreError::UntrustedKey);
    // Signing key revoked, not yet valid, expired or unknown: SignatureInvalid.
    for (const auto& key : {testing::trust_key(kSigner, "release-1", 0, 10 * kNow, true),
                            testing::trust_key(kSigner, "release-1", kNow + 1, 10 * kNow),
                            testing::trust_key(kSigner, "release-1", 0, kNow),
                            testing::trust_key(kSigner, "release-2", 0, 10 * kNow)}) {
        // Each list is signed again around its single key, so the list itself passes and the key
        // entry decides. The third key ends exactly at kNow and already counts as expired. The
        // unknown id gives SignatureInvalid here, where verify_package answers UntrustedKey.
        EXPECT_EQ(kind_of(verify_package_with_host_trust(package, d, host_trust({key}), kNow)),
                  CoreError::SignatureInvalid);
    }
    // Another key under the descriptor's id.
    EXPECT_EQ(kind_of(verify_package_with_host_trust(
                  package, d, host_trust({testing::trust_key(kStranger, "release-1", 0, 10 * kNow)}), kNow)),
              CoreError::SignatureInvalid);
}

} // namespace
} // namespace nembra::pack
