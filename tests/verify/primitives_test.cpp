/*
 * Tests the building blocks below the signed documents: hashing, strict Base64, decoding of keys
 * and signatures, and Ed25519 verification. The decoders accept one spelling per value, so the
 * same key or signature cannot appear as two different texts. Verification decodes the signature
 * text first and then applies strict rules to the signature and the key. Most refused inputs are
 * made from a valid one by a small change, which isolates the rule under test.
 */
#include "verify/primitives.hpp"

#include <gtest/gtest.h>

#include "verify/signing.hpp"

namespace nembra::verify {
namespace {

using testing::TestKey;

// The expected digests are written out, not computed. Other tests use sha256_hex both to build and
// to check, where an error in it would cancel out.
TEST(Sha256Hex, KnownVectorsAndForm) {
    EXPECT_EQ(sha256_hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64Strict, RefusesEveryNonCanonicalForm) {
    EXPECT_EQ(decode_base64_strict("TWFu").value(), (Bytes{'M', 'a', 'n'}));
    EXPECT_EQ(decode_base64_strict("TWE=").value(), (Bytes{'M', 'a'}));
    EXPECT_EQ(decode_base64_strict("").value(), Bytes{});
    // In "TR==" the R is 010001: its top 2 bits complete the byte and the low 4 should be zero. In
    // "TWG=" the G is 000110, whose low 2 bits should be zero. A lax decoder would drop these bits
    // and accept both.
    for (std::string_view bad :
         {"TWF", "TWE", "TWF=", "TW==x", "TWF-", "TW_u", "TW u", "TWF=\n", "TWE==", "=TWE",
          "TWF==", "TR==" /* leftover bits */, "TWG=" /* leftover bits */, "TW\x80u"}) {
        EXPECT_FALSE(decode_base64_strict(bad)) << bad;
    }
}

TEST(DecodePublicKey, LengthPaddingAndCanonicalForm) {
    const TestKey key(7);
    const std::string good = key.public_b64();
    ASSERT_EQ(good.size(), 44u);
    EXPECT_EQ(decode_public_key(good).value(), key.public_key);

    // 31 bytes also encode to 44 characters, so the length of the text cannot tell them from a
    // 32-byte key; the padding or the decoded length must.
    std::string padded = encode_base64(ByteView(key.public_key.data(), 31)); // 31 bytes: ends "=="
    ASSERT_TRUE(padded.ends_with("=="));
    std::string url_safe = encode_base64(Bytes(32, 0xFB)); // "+" and "/" in it
    // Swaps in the URL-safe alphabet and leaves the length and padding alone, so the two foreign
    // characters are the reason for the refusal.
    for (char& c : url_safe)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    for (const std::string& bad :
         {good.substr(0, 43), good + "=", padded, url_safe, good.substr(0, 43) + "!"}) {
        EXPECT_EQ(decode_public_key(bad).error(), VerifyError::BadSignature) << bad;
    }
    // Only the two leftover bits of the 43rd character changed: refused although it decodes loosely.
    std::string loose = good;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 42 characters carry 252 of the key's 256 bits, so the 43rd has 4 data bits and 2 leftover
    // bits that are zero in canonical text. Setting the lowest one turns, for example, E (4) into
    // F (5) without changing the key bytes.
    loose[42] = alphabet[alphabet.find(good[42]) | 1];
    if (loose != good) {
        EXPECT_EQ(decode_public_key(loose).error(), VerifyError::BadSignature);
    }
}

TEST(DecodeSignatureText, LeftoverBitsUrlSafeAndPadding) {
    const TestKey key(1);
    const std::string good = key.sign_b64("message");
    // 64 bytes are 21 groups of three plus one byte, giving 84 + 4 = 88 characters that end in
    // "==".
    ASSERT_EQ(good.size(), 88u);
    ASSERT_TRUE(decode_signature_text(good));
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string leftover = good;
    // The 86th character carries 2 data bits and 4 leftover bits.
    leftover[85] = alphabet[(alphabet.find(good[85]) & 0x30) | 0x01];
    EXPECT_EQ(decode_signature_text(leftover).error(), VerifyError::BadSignature);
    std::string unpadded = good.substr(0, 86);
    std::string url_safe = encode_base64(Bytes(64, 0xFB));
    for (char& c : url_safe)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The run of 88 letters has the right length but no padding, so it would decode to 66 bytes
    // instead of 64.
    for (const std::string& bad :
         {unpadded, url_safe, good.substr(0, 87), good + "=", std::string(88, 'A')}) {
        EXPECT_EQ(decode_signature_text(bad).error(), VerifyError::BadSignature) << bad;
    }
}

TEST(VerifySignature, AcceptsOnlyTheExactStrictSignature) {
    const TestKey key(2), other(3);
    const std::string message = "nembra-artifact-v1\ntext-tools\n1.0.0\n1.0\nabc\n";
    const std::string sig = key.sign_b64(message);
    EXPECT_TRUE(verify_signature(key.public_key, message, sig));
    EXPECT_EQ(verify_signature(other.public_key, message, sig).error(), VerifyError::BadSignature);
    // Signed over the text without its final line feed.
    const std::string no_final_lf = key.sign_b64(message.substr(0, message.size() - 1));
    // One missing byte at the end must be enough to fail, since the signature covers the final
    // line feed too.
    EXPECT_EQ(verify_signature(key.public_key, message, no_final_lf).error(), VerifyError::BadSignature);
}

TEST(VerifySignature, RefusesNonCanonicalS) {
    const TestKey key(4);
    const std::string message = "payload";
    SignatureBytes sig = key.sign(message);
    // S + L encodes the same scalar: lax verifiers accept it.
    static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // S is the second half of the signature, stored with its lowest byte first, so the addition
    // runs upwards from byte 32. A sum of 0x1F5, for example, stores 0xF5 and carries 1.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned sum = sig[32 + i] + L[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L, and L is a little above 2^252, so the sum fits in 32 bytes. A lost carry would
    // make a different scalar, and the refusal below would then prove nothing about canonical
    // form.
    ASSERT_EQ(carry, 0u);
    EXPECT_EQ(verify_signature(key.public_key, message, encode_base64(sig)).error(),
              VerifyError::BadSignature);
}

TEST(VerifySignature, RefusesSmallOrderKeyAndR) {
    // Identity point as the key, R = identity and S = 0: [S]B = R + [k]A holds for every message.
    PublicKey identity{};
    // A point is encoded as its y coordinate, lowest byte first, with the sign of x in the top
    // bit. The identity has x = 0 and y = 1, hence a single 1 in the first byte.
    identity[0] = 1;
    SignatureBytes sig{};
    sig[0] = 1;
    EXPECT_EQ(verify_signature(identity, std::string_view("anything"), encode_base64(sig)).error(),
              VerifyError::BadSignature);
    // A key that is not a curve point (y = 2 has no x on Ed25519).
    PublicKey not_point{};
    not_point[0] = 2;
    const TestKey key(5);
    // The signature text is well formed, so it decodes without error and does not itself cause the
    // refusal.
    EXPECT_EQ(verify_signature(not_point, std::string_view("m"), key.sign_b64("m")).error(),
              VerifyError::BadSignature);
}

} // namespace
} // namespace nembra::verify
