#include "verify/primitives.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace nembra::verify {
namespace {

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

std::string sha256_hex(ByteView bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest only fails on allocation failure; the digest is then all zeros, never a partial match.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        return std::string(64, '0');
    }
    return common::to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest), 32));
}

std::string sha256_hex_of_parts(std::initializer_list<std::string_view> parts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (std::string_view part : parts)
        ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(ctx);
    // As sha256_hex: a failed digest is all zeros, never a partial match.
    if (!ok) return std::string(64, '0');
    return common::to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest), 32));
}

const std::string& PackageDigest::sha256_hex() {
    if (!sha256_) sha256_ = verify::sha256_hex(package_);
    return *sha256_;
}

std::string encode_base64(ByteView bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::optional<Bytes> decode_base64_strict(std::string_view text) {
    if (!sodium_ready() || text.size() % 4 != 0) return std::nullopt;
    // libsodium declares its buffers non-null, and an empty vector has no storage.
    if (text.empty()) return Bytes{};
    Bytes out(text.size() / 4 * 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No ignore set: any byte outside the alphabet fails; sodium also refuses non-zero leftover bits.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    if (encode_base64(out) != text) return std::nullopt;
    return out;
}

namespace {

// Exactly N bytes in padded Base64 (4 characters for every 3 bytes begun).
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, VerifyError> decode_fixed_base64(std::string_view text) {
    if (text.size() != (N + 2) / 3 * 4) return std::unexpected(VerifyError::BadSignature);
    auto bytes = decode_base64_strict(text);
    if (!bytes || bytes->size() != N) return std::unexpected(VerifyError::BadSignature);
    std::array<std::uint8_t, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

} // namespace

std::expected<PublicKey, VerifyError> decode_public_key(std::string_view text) {
    return decode_fixed_base64<32>(text);
}

std::expected<SignatureBytes, VerifyError> decode_signature_text(std::string_view text) {
    return decode_fixed_base64<64>(text);
}

bool ed25519_verify_strict(const PublicKey& key, ByteView message, const SignatureBytes& signature) {
    if (!sodium_ready()) return false;
    // libsodium 1.0.18 (built without ED25519_COMPAT) refuses S >= L, a small-order R, a non-canonical
    // or small-order key, a key that does not decode, and compares the recomputed R byte for byte.
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               key.data()) == 0;
}

std::expected<void, VerifyError> verify_signature(const PublicKey& key, ByteView message,
                                                  std::string_view signature_text) {
    auto sig = TRY(decode_signature_text(signature_text));
    if (!ed25519_verify_strict(key, message, sig)) return std::unexpected(VerifyError::BadSignature);
    return {};
}

} // namespace nembra::verify
