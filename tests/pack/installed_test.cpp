/*
 * Runs the check of an installed package against real files in a temporary directory: the package,
 * its descriptor and a trust file. The trust file is either a host trust, meaning a root key plus
 * a key document signed by it, or a plain map from key id to public key. The fixture writes a
 * matching package and descriptor, and each test adds the trust file before calling run() or
 * message(). Results are compared with the exact French messages, so rewording one breaks these
 * tests. The clock is injected, which keeps the expiry cases independent of the real time.
 */
#include "pack/installed.hpp"

#include <fstream>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "pack/package_fixture.hpp"

namespace nembra::pack {
namespace {

using testing::TestKey;
namespace fs = std::filesystem;

// kSigner signs the descriptor and kRoot signs the key document. kRoot also serves as a
// well-formed public key that does not match the descriptor's signature.
const TestKey kRoot(40), kSigner(41);
// Validity in the host trust runs from 0 to 10 * kNow by default, so kNow lies well inside it. The
// end is exclusive: a key that expires at kNow is already refused at kNow.
constexpr std::uint64_t kNow = 5'000'000;

// Each test gets its own directory, so files it removes or damages cannot affect another test. No
// trust file exists until a test writes one.
class InstalledPackage : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the path
        // is only usable after the call.
        std::string pattern = (fs::temp_directory_path() / "nembra-installed-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        package_ = testing::build_package();
        // The descriptor is made from these exact package bytes, so the package must be final
        // before this step.
        descriptor_ = testing::descriptor_for(package_, kSigner);
        write(package_path(), testing::text_of(package_));
        write(descriptor_path(), verify::write_descriptor_json(descriptor_));
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path package_path() const { return dir_ / "package.tool"; }
    // run() passes only the package and trust paths. The verifier finds the descriptor by itself,
    // as the package's path with ".json" appended, so this name has to match that rule.
    fs::path descriptor_path() const { return dir_ / "package.tool.json"; }
    fs::path trust_path() const { return dir_ / "trust.json"; }
    // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
    // the bytes are in the file before the verifier opens it.
    static void write(const fs::path& p, std::string_view bytes) {
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The revoked flag and the expiry are set before the root signs the key document, so these
    // texts carry a valid root signature and only the state of the key differs.
    std::string host_trust_text(bool revoked = false, std::uint64_t key_expires = 10 * kNow) const {
        verify::HostTrust t{
            testing::root_key(kRoot),
            testing::signed_keys(kRoot, {testing::trust_key(kSigner, "release-1", 0, key_expires, revoked)},
                                 3, 0, 10 * kNow),
            1};
        return verify::write_host_trust_pretty(t);
    }
    // The id must equal the one in the descriptor, including letter case: "Release-1" counts as an
    // unknown key.
    std::string key_map_text() const { return R"({"release-1":")" + kSigner.public_b64() + "\"}"; }

    std::expected<core::VerifiedArtifact, InstalledMessage>
    run(std::optional<std::string> expected = std::nullopt) {
        // The optional value is the expected SHA-256 of the trust file; nullopt skips that
        // comparison.
        return verify_installed_package(package_path(), trust_path(), expected, [] { return kNow; });
    }
    // Folds success into "OK", so a test can compare every outcome as one string.
    std::string message(std::optional<std::string> expected = std::nullopt) {
        auto r = run(std::move(expected));
        return r ? "OK" : r.error();
    }

    fs::path dir_;
    Bytes package_;
    verify::Descriptor descriptor_;
};

TEST_F(InstalledPackage, BothTrustFormsVerify) {
    write(trust_path(), host_trust_text());
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->package, package_);
    write(trust_path(), key_map_text());
    EXPECT_EQ(message(), "OK");
    // An expected hash of the trust file, in the form of sha256_hex.
    EXPECT_EQ(message(verify::sha256_hex(key_map_text())), "OK");
    // The same hash in upper case is refused: the comparison is on the text, not on the value.
    std::string upper = verify::sha256_hex(key_map_text());
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A wrong expected hash gives the same message as a trust file that is too large.
    EXPECT_EQ(message(upper), "Configuration de confiance modifiée");
}

TEST_F(InstalledPackage, FileMessages) {
    write(trust_path(), key_map_text());
    fs::remove(descriptor_path());
    EXPECT_EQ(message(), "Fichier illisible");
    write(descriptor_path(), std::string(verify::kMaxDescriptorBytes + 1, ' '));
    EXPECT_EQ(message(), "Fichier trop volumineux");
    write(descriptor_path(), "{not json");
    EXPECT_EQ(message(), "Descripteur invalide");
    write(descriptor_path(), "\xEF\xBB\xBF" + verify::write_descriptor_json(descriptor_));
    EXPECT_EQ(message(), "Descripteur invalide");
    // Valid JSON without the required members gets the same message as text that does not parse.
    write(descriptor_path(), R"({"schema_version":1})");
    EXPECT_EQ(message(), "Descripteur invalide");
    // The descriptor must be valid again here, otherwise its error would hide the trust file
    // messages that follow.
    write(descriptor_path(), verify::write_descriptor_json(descriptor_));
    // The trust file is looked at only after the package and the descriptor were read.
    fs::remove(trust_path());
    EXPECT_EQ(message(), "Clés publiques hôte manquantes");
    fs::create_directory(trust_path()); // opens, but cannot be read
    EXPECT_EQ(message(), "Clés illisibles");
    fs::remove(trust_path());
    // The trust file is missing too at this point, so this message confirms that the package is
    // read first.
    fs::remove(package_path());
    EXPECT_EQ(message(), "Fichier illisible");
    write(package_path(), std::string(kMaxPackageBytes + 1, 'x'));
    EXPECT_EQ(message(), "Fichier trop volumineux");
}

TEST_F(InstalledPackage, TrustFileMessages) {
    // Pads the key map with spaces to exactly 1,048,576 bytes, the largest size accepted. The
    // spaces leave the JSON valid.
    const std::string exact = key_map_text() + std::string(1'048'576 - key_map_text().size(), ' ');
    write(trust_path(), exact);
    EXPECT_EQ(message(), "OK");
    write(trust_path(), exact + " ");
    EXPECT_EQ(message(), "Configuration de confiance modifiée");
    // Even the correct hash does not get an oversized trust file accepted.
    EXPECT_EQ(message(verify::sha256_hex(exact + " ")), "Configuration de confiance modifiée");
    // Rewrites the key in the URL-safe alphabet, which must be refused. This only tests something
    // if the key contains a '+' or '/', so keep that in mind when changing the signer.
    const std::string url_safe_key = [] {
        std::string k = kSigner.public_b64();
        for (char& c : k)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        return k;
    }();
    // A "root" member selects the host trust form, even when its value would be a good key in a
    // plain map. A 32-byte key takes 44 base64 characters, so cutting to 43 drops the padding; 31
    // bytes also encode to 44, so that case needs a check of the decoded length. An empty map is
    // well-formed and fails only later, as UntrustedKey.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1]", "Clés invalides"},
        {"\"text\"", "Clés invalides"},
        {"{", "Clés invalides"},
        {"\xEF\xBB\xBF" + key_map_text(), "Clés invalides"},
        {R"({"root":"x"})", "Confiance hôte invalide"},
        {R"({"root":")" + kSigner.public_b64() + "\"}", "Confiance hôte invalide"},
        {R"({"release-1":1})", "Clé invalide"},
        {R"({"release-1":)" + std::string(100, '[') + std::string(100, ']') + "}", "Clé invalide"},
        {R"({"release-1":")" + kSigner.public_b64().substr(0, 43) + "\"}", "Clé invalide"},
        {R"({"release-1":")" + url_safe_key + "\"}", "Clé invalide"},
        {R"({"release-1":")" + verify::encode_base64(Bytes(31, 1)) + "\"}", "Clé invalide"},
        {"{}", "Paquet refusé : UntrustedKey"},
        {R"({"Release-1":")" + kSigner.public_b64() + "\"}", "Paquet refusé : UntrustedKey"},
        {R"({"release-1":")" + kRoot.public_b64() + "\"}", "Paquet refusé : SignatureInvalid"},
        // A repeated member keeps its last value.
        {R"({"release-1":"x","release-1":")" + kSigner.public_b64() + "\"}", "OK"},
    };
    for (const auto& [trust, expected] : cases) {
        write(trust_path(), trust);
        EXPECT_EQ(message(), expected) << trust;
    }
}

TEST_F(InstalledPackage, DescriptorVersionAndKeyStates) {
    std::string as_float = verify::write_descriptor_json(descriptor_);
    // The 18 characters replaced are the quoted name, the colon and the digit. This relies on the
    // writer putting no space after the colon; without a match, replace would throw.
    as_float.replace(as_float.find("\"schema_version\":1"), 18, "\"schema_version\":1.0");
    write(descriptor_path(), as_float);
    write(trust_path(), host_trust_text());
    EXPECT_EQ(message(), "OK");
    write(trust_path(), key_map_text());
    // The key map form does not accept 1.0 for the integer 1, although the host trust form just
    // did.
    EXPECT_EQ(message(), "Version de descripteur invalide");
    write(descriptor_path(), verify::write_descriptor_json(descriptor_));

    // Revoked or expired in the key document: refused with a host trust, fine with a plain key map.
    write(trust_path(), host_trust_text(true));
    EXPECT_EQ(message(), "Paquet refusé : SignatureInvalid");
    // The key expires at the very moment of the check and already counts as expired.
    write(trust_path(), host_trust_text(false, kNow));
    EXPECT_EQ(message(), "Paquet refusé : SignatureInvalid");
    // A plain key map carries no expiry or revocation, so the same package verifies again.
    write(trust_path(), key_map_text());
    EXPECT_EQ(message(), "OK");
}

TEST_F(InstalledPackage, AlteredPackageIsAnIntegrityError) {
    Bytes altered = package_;
    // Flips one bit in the middle, so the length stays the same and only a check of the contents
    // can notice.
    altered[altered.size() / 2] ^= 0x20;
    write(package_path(), testing::text_of(altered));
    write(trust_path(), host_trust_text());
    EXPECT_EQ(message(), "Paquet refusé : IntegrityError");
    write(trust_path(), key_map_text());
    EXPECT_EQ(message(), "Paquet refusé : IntegrityError");
}

TEST_F(InstalledPackage, VerifierSeamUsesTheInjectedClock) {
    write(trust_path(), host_trust_text());
    // At 10 * kNow the key document itself has reached its end. That gives UntrustedKey, unlike an
    // expired key in a document that is still valid, which gives SignatureInvalid.
    InstalledPackageVerifier late([] { return 10 * kNow; });
    auto r = late.verify_installed_package(package_path(), trust_path(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Paquet refusé : UntrustedKey");
}

TEST(ReadBoundedFile, LimitAndMessages) {
    std::string pattern = (fs::temp_directory_path() / "nembra-bounded-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "f", std::ios::binary) << "12345";
    // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
    EXPECT_EQ(read_bounded_file(dir / "f", 5).value(), testing::to_bytes("12345"));
    EXPECT_EQ(read_bounded_file(dir / "f", 4).error(), "Fichier trop volumineux");
    EXPECT_EQ(read_bounded_file(dir / "missing", 4).error(), "Fichier illisible");
    // A path that exists but is a directory gets the same message as a missing file.
    EXPECT_EQ(read_bounded_file(dir, 4).error(), "Fichier illisible");
    // This test does not use the fixture, so it has to remove its directory itself.
    fs::remove_all(dir);
}

} // namespace
} // namespace nembra::pack
