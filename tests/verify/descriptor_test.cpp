/*
 * Exercises a tool descriptor from its signable text, through schema checks and JSON parsing, to
 * the match against package bytes and a trusted key list. The tests start from a correctly signed
 * descriptor and then change one thing, so a refusal points to one cause. Signing follows a fixed
 * path: the fields are filled, the text is built from them, and the signature is stored last. The
 * final test also needs a key list that has itself been verified against a root key before a
 * descriptor can be judged.
 */
#include "verify/descriptor.hpp"

#include <gtest/gtest.h>

#include "verify/signing.hpp"

namespace nembra::verify {
namespace {

using testing::TestKey;

// The root signs the key list and the signer signs descriptors. They must differ, because the last
// test lists the root's key under a second id and expects the signer's signature to fail there.
const TestKey kRoot(20), kSigner(21);
const std::string kPackage = "package bytes";

// The signature can be filled in after the text is built because the text covers neither the
// signature nor the key id. The digest comes from the package argument, so a test that uses other
// bytes must pass them here or verify_digest reports a mismatch.
Descriptor signed_descriptor(std::string_view package = kPackage, const TestKey& key = kSigner) {
    Descriptor d{1, "text-tools", "1.2.3", "1.0", sha256_hex(package), "release-1", ""};
    d.signature = key.sign_b64(artifact_text(d));
    return d;
}

TEST(ArtifactText, FiveLinesEachEndedByLineFeed) {
    const Descriptor d = signed_descriptor();
    const std::string text = artifact_text(d);
    EXPECT_EQ(text, "nembra-artifact-v1\ntext-tools\n1.2.3\n1.0\n" + d.sha256 + "\n");
    // 19 is the 18-character header plus its line feed, 4 is "1.0" plus one, and 65 is a 64-digit
    // hex digest plus one. Here the sum is 19 + 11 + 6 + 4 + 65 = 105.
    EXPECT_EQ(text.size(), 19 + (d.tool_id.size() + 1) + (d.version.size() + 1) + 4 + 65);
}

TEST(ArtifactSchema, VersionPattern) {
    // Changes the JSON value after signing, so the signature no longer fits the version. That does
    // no harm, since the schema check looks at form and not at the signature.
    auto with_version = [](std::string_view version) {
        common::Json v = descriptor_to_value(signed_descriptor());
        v["version"] = version;
        return satisfies_artifact_schema(v);
    };
    // 60 digits, the 5 characters ".0.0-" and 63 letters make 128, the longest version accepted;
    // one more letter makes 129 and is refused.
    EXPECT_TRUE(with_version(std::string(60, '1') + ".0.0-" + std::string(63, 'a'))); // 128 characters
    EXPECT_FALSE(with_version(std::string(60, '1') + ".0.0-" + std::string(64, 'a')));
    // "0A" may begin with a zero because it is not purely numeric, while "01" in the refused list
    // may not. In "1.0.0--" the pre-release part is a single hyphen, which counts as a valid
    // identifier.
    for (std::string_view ok :
         {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0A.is.legal", "1.0.0-x-y-z.--",
          "1.0.0+build.1", "1.0.0-rc.1+build.1-x", "1.0.0-0", "1.0.0--"})
        EXPECT_TRUE(with_version(ok)) << ok;
    for (std::string_view bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
          "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "v1.2.3", "1.2.3 ", "-1.2.3"})
        EXPECT_FALSE(with_version(bad)) << bad;
}

TEST(ParseDescriptor, AcceptsTheWrittenFormAndOneAsFloat) {
    const Descriptor d = signed_descriptor();
    EXPECT_EQ(parse_descriptor(write_descriptor_json(d)), d);
    std::string text = write_descriptor_json(d);
    // 18 is the length of the searched text. The search depends on the writer putting no space
    // after the colon; if nothing were found, replace would throw std::out_of_range.
    text.replace(text.find("\"schema_version\":1"), 18, "\"schema_version\":1.0");
    auto as_float = parse_descriptor(text);
    ASSERT_TRUE(as_float);
    EXPECT_EQ(as_float->schema_version, 1);
    // A repeated member keeps its last value.
    std::string repeated = write_descriptor_json(d);
    // Position 1 is just after the opening brace, so the false version comes first and the real
    // one, later in the text, wins.
    repeated.insert(1, R"("version":"9.9.9",)");
    EXPECT_EQ(parse_descriptor(repeated), d);
}

TEST(ParseDescriptor, SizeBound) {
    const std::string text = write_descriptor_json(signed_descriptor());
    // Trailing spaces are legal JSON white space, so the padding changes the length and not the
    // content. This puts the text exactly on the limit, which is accepted.
    std::string exact = text + std::string(kMaxDescriptorBytes - text.size(), ' ');
    EXPECT_TRUE(parse_descriptor(exact));
    EXPECT_FALSE(parse_descriptor(exact + " "));
}

TEST(ParseDescriptor, RefusesSchemaDeviations) {
    const std::string text = write_descriptor_json(signed_descriptor());
    // Replaces the first occurrence in a fresh copy, so cases do not build on each other. The
    // searched text must be present, or replace throws.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string s = text;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const Descriptor d = signed_descriptor();
    std::string upper = d.sha256;
    // Upper-case hex names the same digest bytes but is a different text, so it must be refused.
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& bad : {
             with("\"schema_version\":1", "\"schema_version\":2"),
             with("\"schema_version\":1", "\"schema_version\":\"1\""),
             with("\"schema_version\":1,", ""),
             with("\"abi_version\":\"1.0\"", "\"abi_version\":\"1.1\""),
             with("\"tool_id\":\"text-tools\"", "\"tool_id\":\"Text-Tools\""),
             with("\"tool_id\":\"text-tools\"", "\"tool_id\":\"ab\""),
             with("\"version\":\"1.2.3\"", "\"version\":\"1.2\""),
             with(d.sha256, upper),
             with("\"signing_key_id\":\"release-1\"", "\"signing_key_id\":\"release.1\""),
             with("{", "{\"extra\":0,"),
             with("}", ""),
             text + "{}",
             "\xEF\xBB\xBF" + text,
             "[" + text + "]",
         }) {
        EXPECT_FALSE(parse_descriptor(bad)) << bad;
    }
}

TEST(ValidateDescriptor, SignatureWithLeftoverBitsIsMalformed) {
    Descriptor d = signed_descriptor();
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 85 characters carry 510 of the signature's 512 bits, so the 86th holds 2 data bits (mask
    // 0x30) and 4 leftover bits. Setting the lowest one turns, for example, Q (16) into R (17)
    // while the decoded bytes stay the same.
    d.signature[85] = alphabet[(alphabet.find(d.signature[85]) & 0x30) | 0x01];
    ASSERT_TRUE(satisfies_artifact_schema(descriptor_to_value(d))); // still matches the pattern
    EXPECT_EQ(validate_descriptor(d).error(), VerifyError::Malformed);
    EXPECT_FALSE(parse_descriptor(write_descriptor_json(d)));
}

TEST(VerifyDigest, SizeDescriptorThenDigest) {
    const Descriptor d = signed_descriptor();
    EXPECT_TRUE(verify_digest(as_bytes(kPackage), d));
    // An empty package also has the wrong digest, so this result shows that the size is judged
    // before the digest.
    EXPECT_EQ(verify_digest(as_bytes(std::string_view()), d).error(), VerifyError::SizeOutOfRange);
    const std::string big(kMaxPackageBytes + 1, 'x');
    EXPECT_EQ(verify_digest(as_bytes(big), d).error(), VerifyError::SizeOutOfRange);
    const std::string max(kMaxPackageBytes, 'x');
    // The descriptor is built for these very bytes, so a package of exactly the maximum size
    // passes both checks.
    EXPECT_TRUE(verify_digest(as_bytes(max), signed_descriptor(max)));
    EXPECT_EQ(verify_digest(as_bytes(std::string_view("other")), d).error(), VerifyError::DigestMismatch);
    Descriptor bad = d;
    // The package still matches its digest; the unsupported ABI version alone makes the descriptor
    // malformed.
    bad.abi_version = "2.0";
    EXPECT_EQ(verify_digest(as_bytes(kPackage), bad).error(), VerifyError::Malformed);
}

TEST(VerifyDescriptorSignature, KeyLookupAndSignature) {
    const Descriptor d = signed_descriptor();
    SignedKeys list = testing::signed_keys(
        kRoot,
        {testing::trust_key(kSigner, "release-1", 100, 900), testing::trust_key(kRoot, "release-2", 0, 900)},
        3, 0, 1000);
    auto keys = verify_signed_keys(list, testing::root_key(kRoot), 1, 100);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(verify_descriptor_signature(as_bytes(kPackage), d, *keys, 100));
    // The key's window ends at 900 and excludes that moment. The list itself runs to 1000, so the
    // refusal comes from the key and not from the list.
    EXPECT_EQ(verify_descriptor_signature(as_bytes(kPackage), d, *keys, 900).error(), VerifyError::Untrusted);
    EXPECT_EQ(verify_descriptor_signature(as_bytes(std::string_view("x")), d, *keys, 100).error(),
              VerifyError::DigestMismatch);
    // The key id is not signed: another id holding the same key verifies, another key does not.
    Descriptor renamed = d;
    renamed.signing_key_id = "release-2";
    // "release-2" is usable at time 100, so the lookup succeeds and the failure comes from the
    // signature check against the root's key.
    EXPECT_EQ(verify_descriptor_signature(as_bytes(kPackage), renamed, *keys, 100).error(),
              VerifyError::BadSignature);
    // A signature over the text without its final line feed.
    Descriptor short_text = d;
    const std::string t = artifact_text(d);
    short_text.signature = kSigner.sign_b64(t.substr(0, t.size() - 1));
    EXPECT_EQ(verify_descriptor_signature(as_bytes(kPackage), short_text, *keys, 100).error(),
              VerifyError::BadSignature);
}

} // namespace
} // namespace nembra::verify
