// Ed25519 keys from fixed seeds and signed trust documents, made at test time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "verify/keys.hpp"
#include "verify/primitives.hpp"
#include "verify/records.hpp"

namespace nembra::testing {

// The key pair is derived from a single byte repeated 32 times, and Ed25519 derivation is
// deterministic, so equal seed bytes give equal keys in every run. Use a different byte for each
// role that must not share a key.
struct TestKey {
    verify::PublicKey public_key{};
    std::array<std::uint8_t, 64> secret{};

    explicit TestKey(std::uint8_t seed_byte) {
        // sodium_init returns 1 once the library is already set up, so building many keys is fine
        // and only a negative result is a failure.
        if (sodium_init() < 0) secret.fill(0);
        std::array<std::uint8_t, 32> seed{};
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    }
    std::string public_b64() const { return verify::encode_base64(public_key); }
    verify::SignatureBytes sign(std::string_view message) const {
        verify::SignatureBytes sig{};
        // The length pointer may be null because a detached Ed25519 signature is 64 bytes long.
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret.data());
        return sig;
    }
    std::string sign_b64(std::string_view message) const { return verify::encode_base64(sign(message)); }
};

inline verify::TrustKey trust_key(const TestKey& key, std::string id, std::uint64_t not_before = 0,
                                  std::uint64_t expires = 4'000'000'000'000ULL, bool revoked = false) {
    return verify::TrustKey{std::move(id), key.public_b64(), not_before, expires, revoked};
}

// A key list signed by `root` (fields may be changed afterwards and signed again with resign()).
inline verify::SignedKeys signed_keys(const TestKey& root, std::vector<verify::TrustKey> keys,
                                      std::uint64_t version = 3, std::uint64_t issued_at = 1'000,
                                      std::uint64_t expires = 4'000'000'000'000ULL,
                                      std::string root_id = "root-1") {
    // The signature starts empty and is filled in last, since it is made from the text of the
    // finished document.
    verify::SignedKeys d{1, version, issued_at, expires, std::move(root_id), std::move(keys), ""};
    auto text = verify::signed_keys_text(d);
    // A document that has no signed form still gets a signature, over a fixed word, so malformed
    // lists can be built too.
    d.signature = root.sign_b64(text ? *text : std::string("unsignable"));
    return d;
}

// Only the signature is replaced. Passing another root than before gives a list signed by the
// wrong key.
inline void resign(verify::SignedKeys& d, const TestKey& root) {
    auto text = verify::signed_keys_text(d);
    d.signature = root.sign_b64(text ? *text : std::string("unsignable"));
}

inline verify::RootKey root_key(const TestKey& root, std::string id = "root-1") {
    return verify::RootKey{std::move(id), root.public_b64()};
}

} // namespace nembra::testing
