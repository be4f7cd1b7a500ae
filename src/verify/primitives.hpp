// Digest, strict base64 decoders and the one strict Ed25519 check of the system.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verify/errors.hpp"

namespace nembra::verify {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView bytes);
inline std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(as_bytes(bytes));
}
// SHA-256 of the parts joined, without joining them.
std::string sha256_hex_of_parts(std::initializer_list<std::string_view> parts);

// A package's bytes and their SHA-256, computed on first use: every check of one verification that
// compares the digest shares a single pass over the bytes. The bytes must outlive it.
class PackageDigest {
public:
    explicit PackageDigest(ByteView package) : package_(package) {}
    ByteView bytes() const { return package_; }
    const std::string& sha256_hex();

private:
    ByteView package_;
    std::optional<std::string> sha256_;
};

// Standard base64 (RFC 4648 alphabet, '=' padding required) in canonical form: re-encoding the result
// gives back the same text, so leftover bits must be zero. Nothing on any deviation.
std::optional<Bytes> decode_base64_strict(std::string_view text);
std::string encode_base64(ByteView bytes);

// 44-character text of a 32-byte Ed25519 public key; BadSignature otherwise.
std::expected<PublicKey, VerifyError> decode_public_key(std::string_view text);

// 88-character text of a 64-byte signature; BadSignature otherwise.
std::expected<SignatureBytes, VerifyError> decode_signature_text(std::string_view text);

// Strict RFC 8032 Ed25519 (canonical S, no small-order R or key, R compared byte for byte).
bool ed25519_verify_strict(const PublicKey& key, ByteView message, const SignatureBytes& signature);

// verify_signature: the key, then the signature text, then the strict check; BadSignature on any failure.
std::expected<void, VerifyError> verify_signature(const PublicKey& key, ByteView message,
                                                  std::string_view signature_text);
inline std::expected<void, VerifyError> verify_signature(const PublicKey& key, std::string_view message,
                                                         std::string_view signature_text) {
    return verify_signature(key, as_bytes(message), signature_text);
}

} // namespace nembra::verify
