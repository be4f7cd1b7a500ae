// The package verification reads and hashes each package once; this compares its verdicts with the same
// checks composed one by one (each hashing or reading the package by itself) over damaged packages.
#include <functional>

#include <gtest/gtest.h>

#include "pack/content.hpp"
#include "pack/package.hpp"
#include "pack/package_fixture.hpp"
#include "pack/printers.hpp"
#include "verify/keys.hpp"

namespace nembra::pack {
namespace {

using core::CoreError;
using testing::PackageSpec;
using testing::TestKey;
using testing::Zip;
using testing::ZipEntry;

const TestKey kRoot(60), kSigner(61), kStranger(62);
// host_trust_one_by_one reads this constant itself, so the calls it is compared with have to pass
// the same time.
constexpr std::uint64_t kNow = 1'000'000;

using Verdict = std::expected<VerifiedArtifact, CoreError>;

// The result converts to a Verdict of any failing check, which keeps each step below on one line.
std::unexpected<CoreError> fail(CoreError::Kind kind) {
    return std::unexpected(CoreError(kind));
}

// Each check by itself, in the documented order.
Verdict checks_one_by_one(const Bytes& package, const verify::DecodedDescriptor& d,
                          const verify::PublicKeyMap& keys) {
    // Size and schema need no hashing, so they are settled before the digest is computed.
    if (package.size() > kMaxPackageBytes || d.schema_version != 1) return fail(CoreError::IntegrityError);
    if (verify::sha256_hex(package) != d.sha256) return fail(CoreError::IntegrityError);
    // An unknown id is reported before any signature work, with a kind of its own.
    auto key = keys.find(d.signing_key_id);
    if (key == keys.end()) return fail(CoreError::UntrustedKey);
    // The digest in the signed text was just shown to match the package, so a valid signature here
    // covers the package bytes as well. The key id is not part of that text.
    if (!verify::ed25519_verify_strict(
            key->second,
            verify::as_bytes(verify::artifact_text(d.tool_id, d.version, d.abi_version, d.sha256)),
            d.signature))
        return fail(CoreError::SignatureInvalid);
    // An unreadable archive and a readable one with wrong content give different kinds, so reading
    // and validating have to stay two separate steps in this order.
    auto files = read_archive(package);
    if (!files) return fail(CoreError::IntegrityError);
    if (!validate_package(*files)) return fail(CoreError::UnsupportedAbi);
    // The package is read a second time on purpose, to get the parsed manifest and contract. An
    // error from this step is passed on unchanged.
    auto entries = read_package_entries(package);
    if (!entries) return std::unexpected(entries.error());
    // This repeats the digest and key checks. What it adds is the comparison of the metadata with
    // the descriptor, and on success it builds the artifact.
    return verify_artifact(entries->manifest, entries->contract, package, d, keys);
}

Verdict host_trust_one_by_one(const Bytes& package, const verify::Descriptor& d,
                              const verify::HostTrust& trust) {
    // The digest goes first, so altered bytes give IntegrityError whatever state the key list is
    // in.
    if (!verify::verify_digest(verify::ByteView(package), d)) return fail(CoreError::IntegrityError);
    auto trusted = verify::verify_signed_keys(trust.document, trust.root, trust.minimum_version, kNow);
    if (!trusted) return fail(CoreError::UntrustedKey);
    // A revoked key, or one outside its validity window, fails in this step, which is why those
    // cases share a kind with a bad signature.
    if (!verify::verify_descriptor_signature(verify::ByteView(package), d, *trusted, kNow))
        return fail(CoreError::SignatureInvalid);
    // The plain checks below need a decoded key, so the entry is looked up again in the document
    // by the id the descriptor names.
    auto listed = std::find_if(trust.document.keys.begin(), trust.document.keys.end(),
                               [&](const verify::TrustKey& k) { return k.id == d.signing_key_id; });
    if (listed == trust.document.keys.end()) return fail(CoreError::SignatureInvalid);
    auto key = verify::decode_public_key(listed->public_key_base64);
    if (!key) return fail(CoreError::SignatureInvalid);
    // The map holds just the listed key under the descriptor's own id, so the lookup in
    // checks_one_by_one finds it and UntrustedKey cannot arise there.
    return checks_one_by_one(package, testing::decoded(d), {{listed->id, *key}});
}

// Same verdict; on success the same records and bytes, and entries that match the package's own.
void expect_same(const Verdict& once, const Verdict& reference, const std::string& what) {
    // Adds the case name to every failure reported until this function returns, including those
    // from the shared comparisons below.
    SCOPED_TRACE(what);
    // Fatal, because the lines below read either both errors or both values. It leaves only this
    // function, so the caller's loop goes on with the next case.
    ASSERT_EQ(once.has_value(), reference.has_value());
    if (!once) {
        EXPECT_EQ(once.error().kind(), reference.error().kind());
        return;
    }
    EXPECT_EQ(once->manifest, reference->manifest);
    EXPECT_EQ(once->contract, reference->contract);
    EXPECT_EQ(once->package, reference->package);
    // The stored digest is recomputed from the stored bytes, so a digest taken from anywhere else
    // would show.
    EXPECT_EQ(once->package_sha256, verify::sha256_hex(once->package));
    ASSERT_TRUE(once->entries);
    // Read afresh from the package bytes, as the measure for the entries that verification kept.
    auto read = read_package_entries(once->package);
    ASSERT_TRUE(read);
    // open_entries wants storage for artifacts that carry no entries. This artifact has them, as
    // asserted above.
    PackageEntries unused;
    auto open = open_entries(*once, unused);
    ASSERT_TRUE(open);
    EXPECT_TRUE(common::json_equal(open->manifest, read->manifest));
    EXPECT_TRUE(common::json_equal(open->contract, read->contract));
    // Contents are compared, not addresses, since the kept module may lie inside the package or in
    // a buffer of its own.
    EXPECT_TRUE(std::ranges::equal(open->module, read->module));
}

// Returns the archive before it is built, so a caller can still alter single entries, and lets the
// caller choose between a stored and a deflated module.
Zip zip_of(const PackageFiles& files, std::uint16_t module_method) {
    Zip zip;
    for (const auto& [name, bytes] : files) {
        ZipEntry e;
        e.name = name;
        e.data = bytes;
        e.method = name == "module.wasm" ? module_method : 8;
        zip.entries.push_back(std::move(e));
    }
    return zip;
}

// Packages, each signed as it is: damage past the signature reaches the archive and content rules.
std::vector<std::pair<std::string, Bytes>> damaged_packages() {
    std::vector<std::pair<std::string, Bytes>> out;
    const Bytes valid = testing::build_package();
    out.emplace_back("valid, module stored", valid);
    out.emplace_back("valid, module deflated", zip_of(PackageSpec{}.files(), 8).build());
    // Every byte of the headers and the central directory, and a sample of the data, flipped in turn.
    for (std::size_t at = 0; at < valid.size(); at += (at < 120 || at + 400 > valid.size()) ? 1 : 37) {
        // The step is 1 near both ends and 37 between them. With a package of 2000 bytes the
        // offsets run 0 to 119 one by one, then 120, 157 and so on to 1600, then 1637 and every
        // byte after it to 1999. Each round starts from a fresh copy, so damage never adds up.
        Bytes b = valid;
        // A nonzero mask changes any byte value; this one flips bits 0 and 5.
        b[at] ^= 0x21;
        out.emplace_back("byte " + std::to_string(at) + " flipped", std::move(b));
    }
    // Drops the last byte of the record that closes a ZIP archive; the next case puts a byte
    // behind it instead.
    out.emplace_back("truncated", Bytes(valid.begin(), valid.end() - 1));
    Bytes longer = valid;
    longer.push_back(0);
    out.emplace_back("one byte appended", std::move(longer));
    out.emplace_back("empty", Bytes{});

    const std::vector<std::pair<std::string, std::function<void(PackageFiles&)>>> content = {
        {"manifest missing", [](PackageFiles& f) { f.erase("manifest.json"); }},
        {"manifest not JSON", [](PackageFiles& f) { f["manifest.json"] = testing::to_bytes("{"); }},
        {"contract of another tool",
         [](PackageFiles& f) {
             // A second spec is changed and only its contract file is taken over. The manifest in
             // f stays as it was, so each file is well formed and the two disagree.
             PackageSpec s;
             s.contract["tool_id"] = "other-tool";
             f["contract.json"] = s.files()["contract.json"];
         }},
        {"icon empty", [](PackageFiles& f) { f["assets/icon.svg"].clear(); }},
        {"extra file", [](PackageFiles& f) { f["assets/extra.svg"] = testing::to_bytes("<svg/>"); }},
        {"module not WebAssembly",
         [](PackageFiles& f) { f["module.wasm"] = testing::to_bytes("not a module"); }},
        {"module missing", [](PackageFiles& f) { f.erase("module.wasm"); }},
    };
    for (const auto& [what, change] : content) {
        // A fresh set of files for each row, so a file erased by one is present again for the
        // next.
        PackageFiles files = PackageSpec{}.files();
        change(files);
        out.emplace_back(what, testing::zip_files(files));
    }
    Zip bad_crc = zip_of(PackageSpec{}.files(), 8);
    // Set between zip_of and build(), so the wrong value ends up in the finished archive.
    bad_crc.entries[0].crc = 1;
    out.emplace_back("wrong CRC", bad_crc.build());
    return out;
}

// List and key are both in force at kNow, and version 3 is above the minimum of 1, so the verdict
// depends on the signer and the package alone.
verify::HostTrust host_trust(const TestKey& signer) {
    return verify::HostTrust{
        testing::root_key(kRoot),
        testing::signed_keys(kRoot, {testing::trust_key(signer, "release-1", 0, 10 * kNow)}, 3, 0, 10 * kNow),
        1};
}

TEST(PackageVerdicts, DamagedPackagesGetTheVerdictsOfTheChecksOneByOne) {
    for (const auto& [what, package] : damaged_packages()) {
        // The descriptor is made from the damaged bytes, so its digest and signature fit them and
        // the damage has to be found by the later checks.
        const auto d = testing::descriptor_for(package, kSigner);
        const verify::PublicKeyMap keys{{"release-1", kSigner.public_key}};
        expect_same(verify_package(package, testing::decoded(d), keys),
                    checks_one_by_one(package, testing::decoded(d), keys), what);
        // The same package goes through the key list path as well, where the extra key checks must
        // not change the verdict.
        expect_same(verify_package_with_host_trust(package, d, host_trust(kSigner), kNow),
                    host_trust_one_by_one(package, d, host_trust(kSigner)), what + ", host trust");
    }
}

// Here the package stays valid and the descriptor or the key varies, which exercises the steps
// that the damaged packages pass.
TEST(PackageVerdicts, DescriptorsAndKeysGetTheVerdictsOfTheChecksOneByOne) {
    const Bytes package = testing::build_package();
    const auto valid = testing::descriptor_for(package, kSigner);
    struct Case {
        std::string what;
        verify::Descriptor descriptor;
        // A reference to one of the keys at namespace scope, which outlive the table.
        const TestKey& trusted;
        std::string trusted_id = "release-1";
    };
    // The interface version is part of the signed text, so the copy is signed again; otherwise the
    // signature check would stop it before the version is compared with the manifest.
    auto with_abi = [&](std::string abi) {
        verify::Descriptor d = valid;
        d.abi_version = std::move(abi);
        d.signature = kSigner.sign_b64(verify::artifact_text(d));
        return d;
    };
    auto other_digest = valid;
    // The signature is valid for this descriptor, but the digest in it belongs to other bytes, so
    // both sides have to stop at the digest.
    other_digest.sha256 = verify::sha256_hex(std::string_view("other"));
    other_digest.signature = kSigner.sign_b64(verify::artifact_text(other_digest));
    const std::vector<Case> cases = {
        {"valid", valid, kSigner},
        {"another tool", testing::descriptor_for(package, kSigner, "release-1", "other-tool"), kSigner},
        {"another version", testing::descriptor_for(package, kSigner, "release-1", "text-tools", "1.2.4"),
         kSigner},
        {"another interface version", with_abi("2.0"), kSigner},
        {"digest of other bytes", other_digest, kSigner},
        {"signed by a stranger", testing::descriptor_for(package, kStranger), kSigner},
        {"key under another id", valid, kSigner, "release-2"},
    };
    for (const auto& c : cases) {
        // trusted_id takes effect in this map only; host_trust lists the key as release-1 in every
        // case.
        const verify::PublicKeyMap keys{{c.trusted_id, c.trusted.public_key}};
        expect_same(verify_package(package, testing::decoded(c.descriptor), keys),
                    checks_one_by_one(package, testing::decoded(c.descriptor), keys), c.what);
        expect_same(verify_package_with_host_trust(package, c.descriptor, host_trust(c.trusted), kNow),
                    host_trust_one_by_one(package, c.descriptor, host_trust(c.trusted)),
                    c.what + ", host trust");
    }
}

TEST(OpenEntries, KeptEntriesAreUsedAndOthersReadFromThePackage) {
    // The module is deflated so that verification has to inflate it and keep the result, which the
    // assertion below relies on.
    const Bytes package = zip_of(PackageSpec{}.files(), 8).build();
    auto verified = verify_package(package, testing::decoded(testing::descriptor_for(package, kSigner)),
                                   {{"release-1", kSigner.public_key}});
    ASSERT_TRUE(verified);
    ASSERT_TRUE(verified->entries && verified->entries->inflated_module);
    const Bytes module = PackageSpec{}.module;

    // An artifact built by hand holds no entries: they are read from its package bytes.
    VerifiedArtifact by_hand{verified->manifest, verified->contract, package};
    PackageEntries read;
    auto opened = open_entries(by_hand, read);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(opened->module, module));
    // The module is a view into the storage passed in, not a copy, so that storage has to outlive
    // the opened entries.
    EXPECT_EQ(opened->module.data(), read.module.data());

    // Kept entries are used as they are: here they name a module the package does not hold.
    VerifiedArtifact kept = *verified;
    // These bytes are no WebAssembly module, so getting them back shows that kept entries are
    // neither read again nor checked again.
    kept.entries->inflated_module = testing::to_bytes("kept");
    PackageEntries unused;
    auto kept_open = open_entries(kept, unused);
    ASSERT_TRUE(kept_open);
    EXPECT_TRUE(std::ranges::equal(kept_open->module, testing::to_bytes("kept")));
    // The storage stays untouched when kept entries are used.
    EXPECT_TRUE(unused.module.empty());

    // A stored module is a range of the package; one past its end is refused.
    kept.entries->inflated_module.reset();
    kept.entries->module_offset = 1;
    // Offset plus size equals the package size, the largest range that fits. For a package of 1000
    // bytes that is 1 + 999 = 1000, while the size set further down gives 1 + 1000 = 1001 and is
    // refused.
    kept.entries->module_size = package.size() - 1;
    auto range = open_entries(kept, unused);
    ASSERT_TRUE(range);
    // The view points into the artifact's own package bytes, so the artifact has to outlive it.
    EXPECT_EQ(range->module.data(), kept.package.data() + 1);
    kept.entries->module_size = package.size();
    auto past_end = open_entries(kept, unused);
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().kind(), CoreError::IntegrityError);
}

} // namespace
} // namespace nembra::pack
