/*
 * Checks the signed list of trusted keys in three stages: building its signable text, verifying
 * the list against a root key, and looking up one key at a given time. The text stage enforces the
 * document rules, so a malformed list fails before anything else is judged. Verification then
 * yields a set of keys that the lookup uses with its own time argument. Times are small invented
 * numbers, which lets each window be tested on both of its edges.
 */
#include "verify/keys.hpp"

#include <gtest/gtest.h>

#include "verify/signing.hpp"

namespace nembra::verify {
namespace {

using testing::TestKey;

// The third key serves as a wrong root and as a second entry in lists, so it must differ from the
// other two.
const TestKey kRoot(10), kSigner(11), kOther(12);

TEST(SignedKeysText, ExactTextSortedByIdBytes) {
    SignedKeys d{1, 3, 1000, 2000, "r1", {}, ""};
    // The entries are given out of order on purpose. By byte value K (0x4B) comes before k (0x6B),
    // and after k the order is - (0x2D), 9 (0x39), _ (0x5F). A sort that ignores case or follows a
    // locale could give another order and so another signed text.
    d.keys = {TrustKey{"k9", kSigner.public_b64(), 0, 1500, false},
              TrustKey{"K1", kOther.public_b64(), 5, 1600, true},
              TrustKey{"k-", kSigner.public_b64(), 0, 1500, false},
              TrustKey{"k_", kSigner.public_b64(), 0, 1500, false}};
    auto text = signed_keys_text(d);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "nembra-keys-v1\n3\n1000\n2000\nr1\n"
                     "K1|" +
                         kOther.public_b64() +
                         "|5|1600|true\n"
                         "k-|" +
                         kSigner.public_b64() +
                         "|0|1500|false\n"
                         "k9|" +
                         kSigner.public_b64() +
                         "|0|1500|false\n"
                         "k_|" +
                         kSigner.public_b64() + "|0|1500|false\n");
    // The order of keys in the document must not influence the text, otherwise reordering them
    // would break the signature.
    std::reverse(d.keys.begin(), d.keys.end());
    EXPECT_EQ(signed_keys_text(d).value(), *text);
    d.keys.clear();
    // A list without keys is legal, and its text simply ends after the root id. The signature is
    // still empty here too, which has to be allowed because the text is needed in order to sign.
    EXPECT_EQ(signed_keys_text(d).value(), "nembra-keys-v1\n3\n1000\n2000\nr1\n");
}

TEST(SignedKeysText, EveryRuleGivesMalformedDocument) {
    // The base must be accepted first; otherwise the cases below could fail for a reason other
    // than their own change.
    const SignedKeys base{1, 3, 1000, 2000, "r1", {TrustKey{"k1", kSigner.public_b64(), 0, 1500, false}}, ""};
    ASSERT_TRUE(signed_keys_text(base));
    std::vector<std::pair<std::string, std::function<void(SignedKeys&)>>> cases = {
        {"schema 2", [](SignedKeys& d) { d.schema_version = 2; }},
        {"version 0", [](SignedKeys& d) { d.version = 0; }},
        {"version 2^53", [](SignedKeys& d) { d.version = kMaxSignedInteger + 1; }},
        {"issued == expires", [](SignedKeys& d) { d.issued_at = d.expires; }},
        {"expires 2^53", [](SignedKeys& d) { d.expires = kMaxSignedInteger + 1; }},
        {"root id 65", [](SignedKeys& d) { d.root_key_id = std::string(65, 'r'); }},
        {"root id dot", [](SignedKeys& d) { d.root_key_id = "r.1"; }},
        {"257 keys",
         [](SignedKeys& d) {
             d.keys.clear();
             // The ids k0 to k256 are all different, so the count of 257 is the sole rule broken.
             for (int i = 0; i < 257; ++i)
                 d.keys.push_back({"k" + std::to_string(i), kSigner.public_b64(), 0, 1500, false});
         }},
        {"key id space", [](SignedKeys& d) { d.keys[0].id = "k 1"; }},
        {"key id empty", [](SignedKeys& d) { d.keys[0].id = ""; }},
        {"repeated id",
         [](SignedKeys& d) {
             // The ids now read k1, k0, k1. The equal ones are not neighbours, so a comparison of
             // adjacent entries in document order would miss them.
             d.keys.push_back({"k0", kOther.public_b64(), 0, 1500, false});
             d.keys.push_back(d.keys[0]);
         }},
        {"key window empty", [](SignedKeys& d) { d.keys[0].not_before = d.keys[0].expires; }},
        {"key expires 2^53", [](SignedKeys& d) { d.keys[0].expires = kMaxSignedInteger + 1; }},
        {"key text 43", [](SignedKeys& d) { d.keys[0].public_key_base64.pop_back(); }},
        {"key text 31 bytes",
         [](SignedKeys& d) { d.keys[0].public_key_base64 = encode_base64(Bytes(31, 1)); }},
        {"key text 45", [](SignedKeys& d) { d.keys[0].public_key_base64 += "="; }},
        {"key text not canonical",
         [](SignedKeys& d) { d.keys[0].public_key_base64 = std::string(42, 'A') + "B="; }},
    };
    for (auto& [name, change] : cases) {
        SignedKeys d = base;
        change(d);
        EXPECT_EQ(signed_keys_text(d).error(), VerifyError::MalformedDocument) << name;
    }
    // The counterpart of the refusals above: the largest integer and 256 keys are both still
    // accepted, which fixes the limits as inclusive.
    SignedKeys bounds = base;
    bounds.version = kMaxSignedInteger;
    bounds.expires = kMaxSignedInteger;
    bounds.keys.clear();
    for (int i = 0; i < 256; ++i)
        bounds.keys.push_back({"k" + std::to_string(i), kSigner.public_b64(), 0, 1500, false});
    EXPECT_TRUE(signed_keys_text(bounds));
}

TEST(VerifySignedKeys, AcceptsAndOrdersItsErrors) {
    SignedKeys d = testing::signed_keys(kRoot, {testing::trust_key(kSigner, "k1")}, 3, 1000, 2000);
    const RootKey root = testing::root_key(kRoot);
    // Both arguments sit on their edge: the minimum equals the list's version 3, and the time
    // equals its issue time. Both are accepted.
    auto ok = verify_signed_keys(d, root, 3, 1000);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->expires, 2000u);
    EXPECT_EQ(ok->keys.size(), 1u);

    EXPECT_EQ(verify_signed_keys(d, root, 4, 1000).error(), VerifyError::BelowMinimum);
    // The list is valid from 1000 up to but not including 2000, so 999 and 2000 fall just outside
    // on either side.
    EXPECT_EQ(verify_signed_keys(d, root, 3, 999).error(), VerifyError::Untrusted);
    EXPECT_EQ(verify_signed_keys(d, root, 3, 2000).error(), VerifyError::Untrusted);
    // The root key itself is right and only its id differs, which gives Untrusted and not
    // BadSignature: the id is compared before the signature.
    EXPECT_EQ(verify_signed_keys(d, testing::root_key(kRoot, "root-2"), 3, 1000).error(),
              VerifyError::Untrusted);
    EXPECT_EQ(verify_signed_keys(d, testing::root_key(kRoot, "root 1"), 3, 1000).error(),
              VerifyError::Untrusted);
    // The id matches here, so the check goes on to the root's key text. A key text that cannot be
    // decoded is reported as BadSignature, the same as a wrong key.
    EXPECT_EQ(verify_signed_keys(d, RootKey{"root-1", kRoot.public_b64().substr(0, 43)}, 3, 1000).error(),
              VerifyError::BadSignature);
    EXPECT_EQ(verify_signed_keys(d, testing::root_key(kOther), 3, 1000).error(), VerifyError::BadSignature);
    // A root text whose leftover bits are set decodes loosely to 32 bytes, but is not canonical.
    EXPECT_EQ(verify_signed_keys(d, RootKey{"root-1", std::string(42, 'A') + "B="}, 3, 1000).error(),
              VerifyError::BadSignature);
    // Below the minimum wins over wrong root and expiry; malformed wins over everything.
    EXPECT_EQ(verify_signed_keys(d, testing::root_key(kRoot, "x"), 9, 5000).error(),
              VerifyError::BelowMinimum);
    // The root id, the minimum and the time are wrong as well, so the result shows which error is
    // reported first.
    SignedKeys bad = d;
    bad.schema_version = 2;
    EXPECT_EQ(verify_signed_keys(bad, testing::root_key(kRoot, "x"), 9, 5000).error(),
              VerifyError::MalformedDocument);
    // Any signed field changed after signing.
    SignedKeys tampered = d;
    tampered.keys[0].revoked = true;
    // The changed list is still well formed, so it passes the document rules and fails at the
    // signature.
    EXPECT_EQ(verify_signed_keys(tampered, root, 3, 1000).error(), VerifyError::BadSignature);
}

TEST(FindUsableKey, WindowsRevocationAndListExpiry) {
    SignedKeys d = testing::signed_keys(kRoot,
                                        {testing::trust_key(kSigner, "k1", 100, 500),
                                         testing::trust_key(kOther, "k2", 0, 9000, true),
                                         testing::trust_key(kOther, "k3", 0, 9000)},
                                        3, 0, 1000);
    // Time 0 lies before k1's window opens, yet the list is accepted: verification judges the
    // list's own window and leaves the key windows to find_usable_key.
    auto keys = verify_signed_keys(d, testing::root_key(kRoot), 1, 0);
    ASSERT_TRUE(keys);
    EXPECT_EQ(find_usable_key(*keys, "k1", 100).value(), kSigner.public_key);
    EXPECT_EQ(find_usable_key(*keys, "k1", 99).error(), VerifyError::Untrusted);
    EXPECT_EQ(find_usable_key(*keys, "k1", 500).error(), VerifyError::Untrusted);
    // Ids are compared exactly. At 200 the key k1 would be usable, so the letter case alone causes
    // the refusal.
    EXPECT_EQ(find_usable_key(*keys, "K1", 200).error(), VerifyError::Untrusted);
    EXPECT_EQ(find_usable_key(*keys, "k2", 200).error(), VerifyError::Untrusted); // revoked but listed
    // A revoked key stays in the verified set, so revocation has to be enforced at lookup. Code
    // that reads the map directly would not get that check.
    EXPECT_EQ(keys->keys.count("k2"), 1u);
    // k3 itself runs to 9000, but the list ends at 1000, and the earlier of the two limits
    // decides.
    EXPECT_TRUE(find_usable_key(*keys, "k3", 999));
    EXPECT_EQ(find_usable_key(*keys, "k3", 1000).error(), VerifyError::Untrusted); // list expired
}

} // namespace
} // namespace nembra::verify
