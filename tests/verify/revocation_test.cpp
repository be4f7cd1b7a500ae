/*
 * Pins down how a revocation list becomes text, is verified, cached, replaced by a later list and
 * queried. revocation_text refuses a list that breaks a field rule and otherwise gives one fixed
 * text, which is what the signature covers. verify_revocation_document matches the root first,
 * then applies those rules, then checks the signature, so the error tells which step failed.
 * Reading a cache checks only its form, so a list from there is verified again. The successor and
 * revoked queries work on list contents and return plain yes or no answers.
 */
#include "verify/revocation.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "verify/documents.hpp"

namespace nembra::verify {
namespace {

using testing::kDigestA;
using testing::kDigestB;
using testing::TestKey;

// The two numbers give different key pairs. The id "rev-root" has to match the one
// testing::revocation_list writes, or verification would stop at Untrusted before it reached the
// signature.
const TestKey kRoot(30), kOtherRoot(31);
const RootKey kRootKey{"rev-root", kRoot.public_b64()};

// A list that passes every rule: schema 1, version 3, window 1000 to 2000, root id r1. Members are
// filled by position, so a member added in the middle of Document would shift these values.
revocation::Document unsigned_list() {
    return revocation::Document{1, 3, 1000, 2000, "r1", {}, {}, ""};
}

TEST(RevocationText, ExactTextWithEntriesSortedByBytes) {
    auto d = unsigned_list();
    EXPECT_EQ(revocation_text(d).value(), "nembra-revocations-v1\n3\n1000\n2000\nr1\n");
    // Given in the wrong order on purpose: 'K' is 0x4B and 'k' is 0x6B, so byte order puts K1
    // ahead of k9.
    d.revoked_keys = {"k9", "K1"};
    EXPECT_EQ(revocation_text(d).value(), "nembra-revocations-v1\n3\n1000\n2000\nr1\nkey|K1\nkey|k9\n");

    // Entry lines sort as whole lines: "ab-c|" before "ab|" since '-' < '|'.
    d.revoked_keys = {};
    // Sorting by tool id alone would put "ab" first, as it is a prefix of "ab-c". The two "ab"
    // entries share id and version, so their digests decide the order between them.
    d.revoked_artifacts = {{"ab", "1.0.0", kDigestA}, {"ab-c", "1.0.0", kDigestA}, {"ab", "1.0.0", kDigestB}};
    const std::string expected = "nembra-revocations-v1\n3\n1000\n2000\nr1\n"
                                 "artifact|ab-c|1.0.0|" +
                                 kDigestA +
                                 "\n"
                                 "artifact|ab|1.0.0|" +
                                 kDigestA +
                                 "\n"
                                 "artifact|ab|1.0.0|" +
                                 kDigestB + "\n";
    EXPECT_EQ(revocation_text(d).value(), expected);
    // The text must depend on the set of entries and not on their order in the vector, because
    // signer and verifier may hold them in different orders.
    std::reverse(d.revoked_artifacts.begin(), d.revoked_artifacts.end());
    EXPECT_EQ(revocation_text(d).value(), expected);
}

TEST(RevocationText, BoundsAndEntryForms) {
    using Change = std::function<void(revocation::Document&)>;
    // Each row holds a name, a change to a valid list and whether text is still expected. Limits
    // are tested on both sides. Times are in milliseconds: 24 h is 86'400'000, so with issued_at
    // 1000 a valid_until of 86'401'000 passes and 86'401'001 does not.
    const std::vector<std::tuple<std::string, Change, bool>> cases = {
        {"schema 2", [](auto& d) { d.schema_version = 2; }, false},
        {"version 0", [](auto& d) { d.version = 0; }, false},
        {"version 2^53-1", [](auto& d) { d.version = kMaxSignedInteger; }, true},
        {"version 2^53", [](auto& d) { d.version = kMaxSignedInteger + 1; }, false},
        {"window 24 h", [](auto& d) { d.valid_until = d.issued_at + 86'400'000; }, true},
        {"window 24 h + 1", [](auto& d) { d.valid_until = d.issued_at + 86'400'001; }, false},
        {"empty window", [](auto& d) { d.valid_until = d.issued_at; }, false},
        {"0 to 1", [](auto& d) { d.issued_at = 0, d.valid_until = 1; }, true},
        {"valid_until 2^53",
         [](auto& d) { d.issued_at = kMaxSignedInteger - 5, d.valid_until = kMaxSignedInteger + 1; }, false},
        {"valid_until 2^53-1",
         [](auto& d) { d.issued_at = kMaxSignedInteger - 5, d.valid_until = kMaxSignedInteger; }, true},
        {"root id 65", [](auto& d) { d.root_key_id = std::string(65, 'r'); }, false},
        {"root id empty", [](auto& d) { d.root_key_id = ""; }, false},
        {"256 keys",
         [](auto& d) {
             // The ids k0 to k255 are distinct, since a repeated key would be refused for another
             // reason than the count.
             for (int i = 0; i < 256; ++i)
                 d.revoked_keys.push_back("k" + std::to_string(i));
         },
         true},
        {"257 keys",
         [](auto& d) {
             for (int i = 0; i < 257; ++i)
                 d.revoked_keys.push_back("k" + std::to_string(i));
         },
         false},
        {"4096 artifacts",
         [](auto& d) {
             // Versions 1.0.0 to 1.0.4095 keep the entries distinct while tool id and digest stay
             // the same.
             for (int i = 0; i < 4096; ++i)
                 d.revoked_artifacts.push_back({"t", "1.0." + std::to_string(i), kDigestA});
         },
         true},
        {"4097 artifacts",
         [](auto& d) {
             for (int i = 0; i < 4097; ++i)
                 d.revoked_artifacts.push_back({"t", "1.0." + std::to_string(i), kDigestA});
         },
         false},
        {"K1 and k1",
         [](auto& d) {
             // Ids are compared byte for byte, so a difference in case makes two separate keys.
             d.revoked_keys = {"K1", "k1"};
         },
         true},
        {"key twice",
         [](auto& d) {
             // The repeated key is not next to its twin, so comparing neighbours in the given
             // order would miss it.
             d.revoked_keys = {"k1", "k2", "k1"};
         },
         false},
        {"key with dot", [](auto& d) { d.revoked_keys = {"k.1"}; }, false},
        {"artifact twice",
         [](auto& d) {
             d.revoked_artifacts = {
                 {"t", "1.0.0", kDigestA}, {"u", "1.0.0", kDigestA}, {"t", "1.0.0", kDigestA}};
         },
         false},
        {"same version two digests",
         [](auto& d) {
             // Uniqueness covers tool id, version and digest together. Two builds published under
             // one version can therefore both be revoked.
             d.revoked_artifacts = {{"t", "1.0.0", kDigestA}, {"t", "1.0.0", kDigestB}};
         },
         true},
        {"tool id one char",
         [](auto& d) {
             d.revoked_artifacts = {{"t", "1.0.0", kDigestA}};
         },
         true},
        {"tool id leading hyphen",
         [](auto& d) {
             d.revoked_artifacts = {{"-t", "1.0.0", kDigestA}};
         },
         false},
        {"tool id trailing hyphen",
         [](auto& d) {
             d.revoked_artifacts = {{"t-", "1.0.0", kDigestA}};
         },
         false},
        {"tool id double hyphen",
         [](auto& d) {
             // With the two cases above: a hyphen may only stand between other characters, not at
             // either end and not next to another hyphen.
             d.revoked_artifacts = {{"a--b", "1.0.0", kDigestA}};
         },
         false},
        {"tool id upper case",
         [](auto& d) {
             d.revoked_artifacts = {{"Tool", "1.0.0", kDigestA}};
         },
         false},
        {"tool id 65",
         [](auto& d) {
             d.revoked_artifacts = {{std::string(65, 't'), "1.0.0", kDigestA}};
         },
         false},
        {"version 4 chars",
         [](auto& d) {
             d.revoked_artifacts = {{"t", "1.00", kDigestA}};
         },
         false},
        {"version with build",
         [](auto& d) {
             // A plus sign, letters and further dots may follow the numbers, while the underscore
             // in the next case may not.
             d.revoked_artifacts = {{"t", "1.0.0+build.7", kDigestA}};
         },
         true},
        {"version underscore",
         [](auto& d) {
             d.revoked_artifacts = {{"t", "1.0.0_1", kDigestA}};
         },
         false},
        {"version 129",
         [](auto& d) {
             d.revoked_artifacts = {{"t", std::string(129, '1'), kDigestA}};
         },
         false},
        {"digest upper case",
         [](auto& d) {
             // The length of 64 is right, so only the upper case letters can cause the refusal.
             // The next two cases use lower case and miss the length by one.
             d.revoked_artifacts = {{"t", "1.0.0", std::string(64, 'A')}};
         },
         false},
        {"digest 63",
         [](auto& d) {
             d.revoked_artifacts = {{"t", "1.0.0", std::string(63, 'a')}};
         },
         false},
        {"digest 65",
         [](auto& d) {
             d.revoked_artifacts = {{"t", "1.0.0", std::string(65, 'a')}};
         },
         false},
    };
    for (const auto& [name, change, ok] : cases) {
        // A fresh list for each row keeps one change from leaking into the next.
        auto d = unsigned_list();
        change(d);
        auto text = revocation_text(d);
        if (ok) {
            EXPECT_TRUE(text) << name;
        } else {
            // Every broken rule gives the same error, so the row name in the message is what
            // identifies a failing case.
            EXPECT_EQ(text.error(), VerifyError::MalformedDocument) << name;
        }
    }
}

// The root key is 32 bytes, which is 44 base64 characters with one '='. The texts tried below are
// 43 characters, 45 characters, 31 bytes, and 43 times 'B' plus '='. The last has the right
// length, but 43 characters carry 258 bits and 'B' has value 1, so the two spare bits are 01
// instead of 00 and the text is not canonical.
TEST(VerifyRevocationDocument, RootThenKeyThenRulesThenSignature) {
    const auto list = testing::revocation_list(kRoot);
    EXPECT_TRUE(verify_revocation_document(list, kRootKey));

    // Another root: Untrusted, even when the list is also malformed.
    auto foreign = list;
    foreign.root_key_id = "other-root";
    foreign.schema_version = 9;
    EXPECT_EQ(verify_revocation_document(foreign, kRootKey).error(), VerifyError::Untrusted);

    // Root key texts that are not canonical 32-byte base64: BadSignature.
    for (std::string text : {kRoot.public_b64().substr(0, 43), kRoot.public_b64() + "A",
                             encode_base64(Bytes(31, 1)), std::string(43, 'B') + "="})
        EXPECT_EQ(verify_revocation_document(list, RootKey{"rev-root", text}).error(),
                  VerifyError::BadSignature)
            << text;

    // Malformed before the signature is looked at.
    auto malformed = list;
    // This also breaks the signature, so getting MalformedDocument shows that the rules are
    // checked first.
    malformed.valid_until = malformed.issued_at;
    EXPECT_EQ(verify_revocation_document(malformed, kRootKey).error(), VerifyError::MalformedDocument);

    // Signed by another key, or altered after signing (an entry dropped from revoked_keys).
    EXPECT_EQ(verify_revocation_document(testing::revocation_list(kOtherRoot), kRootKey).error(),
              VerifyError::BadSignature);
    // A list without revoked keys still meets the rules, which leaves the signature as the only
    // check that notices the missing entry.
    auto tampered = list;
    tampered.revoked_keys.clear();
    EXPECT_EQ(verify_revocation_document(tampered, kRootKey).error(), VerifyError::BadSignature);

    // Entry order is free: the same entries in another order still verify.
    auto reordered = testing::revocation_list(kRoot, 5, {"k-a", "k-b"});
    // Works without signing again because the signed text sorts its entries.
    std::swap(reordered.revoked_keys[0], reordered.revoked_keys[1]);
    EXPECT_TRUE(verify_revocation_document(reordered, kRootKey));
}

TEST(VerifyRevocationDocument, SurvivesTheCacheRoundTripAndDetectsTamperingInIt) {
    const auto list = testing::revocation_list(kRoot, 5, {"k-a", "k-b"});
    const std::string text = write_revocation_cache({list, 15'000}).value();
    auto cache = parse_revocation_cache(text);
    ASSERT_TRUE(cache);
    EXPECT_TRUE(verify_revocation_document(cache->document, kRootKey));

    std::string edited = text;
    // Removes the six characters "k-a", with quotes and comma, which leaves valid JSON with only
    // k-b. If the cache format changed and the text were not found, replace would throw and the
    // test would fail.
    edited.replace(edited.find(R"("k-a",)"), 6, "");
    auto tampered = parse_revocation_cache(edited);
    // The edited cache must still parse, otherwise the signature check below would not be reached.
    ASSERT_TRUE(tampered);
    EXPECT_EQ(verify_revocation_document(tampered->document, kRootKey).error(), VerifyError::BadSignature);
}

TEST(RevocationSuccessor, ReplayWithdrawalAndEquivocationAreRefused) {
    // The candidate is the first argument and the stored list the second; swapping them reverses
    // the meaning of the version check.
    const auto stored = testing::revocation_list(kRoot, 5, {"k1"}, {{"t", "1.0.0", kDigestA}});
    EXPECT_FALSE(is_revocation_successor(
        testing::revocation_list(kRoot, 4, {"k1"}, {{"t", "1.0.0", kDigestA}}), stored));
    EXPECT_TRUE(is_revocation_successor(stored, stored));

    // Same version, any difference: equivocation (also the same entries in another order).
    auto other_window = stored;
    // The version stays 5, so the moved window alone makes this a different list under a used
    // number.
    other_window.valid_until += 1;
    EXPECT_FALSE(is_revocation_successor(other_window, stored));
    const auto two = testing::revocation_list(kRoot, 5, {"k1", "k2"});
    auto two_swapped = two;
    // The swapped list has the same signed text and would still verify. At equal versions the
    // comparison must therefore look at the members in their order, not at that text.
    std::swap(two_swapped.revoked_keys[0], two_swapped.revoked_keys[1]);
    EXPECT_FALSE(is_revocation_successor(two_swapped, two));

    // A later list never withdraws a revocation.
    EXPECT_FALSE(
        is_revocation_successor(testing::revocation_list(kRoot, 6, {}, {{"t", "1.0.0", kDigestA}}), stored));
    // The tool and version are still listed, but the entry with kDigestA is gone, and that counts
    // as a withdrawal.
    EXPECT_FALSE(is_revocation_successor(
        testing::revocation_list(kRoot, 6, {"k1"}, {{"t", "1.0.0", kDigestB}}), stored));
    // Under a higher version order is free and additions are welcome: k1 and the kDigestA entry
    // are both still there.
    EXPECT_TRUE(is_revocation_successor(
        testing::revocation_list(kRoot, 6, {"k2", "k1"},
                                 {{"u", "2.0.0", kDigestB}, {"t", "1.0.0", kDigestA}}),
        stored));
}

TEST(RevocationTest, SigningKeyOrExactArtifact) {
    const auto list = testing::revocation_list(kRoot, 5, {"k-bad"}, {{"text-tool", "1.0.0", kDigestA}});
    // Shares tool id and digest with the revoked artifact and differs in version, which is enough
    // to keep it unrevoked.
    const Descriptor clean{1, "text-tool", "1.0.1", "1.0", kDigestA, "k-good", ""};
    EXPECT_FALSE(is_descriptor_revoked(list, clean));

    auto by_key = clean;
    // The artifact is still not listed here, so the signing key alone revokes the descriptor.
    by_key.signing_key_id = "k-bad";
    EXPECT_TRUE(is_descriptor_revoked(list, by_key));

    auto by_artifact = clean;
    // Now tool id, version and digest all match while the key stays good. The two variants below
    // each change one of the three and are not revoked.
    by_artifact.version = "1.0.0";
    EXPECT_TRUE(is_descriptor_revoked(list, by_artifact));
    auto other_digest = by_artifact;
    other_digest.sha256 = kDigestB;
    EXPECT_FALSE(is_descriptor_revoked(list, other_digest));
    auto other_case = by_artifact;
    other_case.tool_id = "Text-tool";
    EXPECT_FALSE(is_descriptor_revoked(list, other_case));

    EXPECT_TRUE(is_key_revoked(list, "k-bad"));
    // Lookups neither fold case nor trim spaces, in line with K1 and k1 being different ids in a
    // list.
    EXPECT_FALSE(is_key_revoked(list, "K-bad"));
    EXPECT_FALSE(is_key_revoked(list, "k-bad "));
}

} // namespace
} // namespace nembra::verify
