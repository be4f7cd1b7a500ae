/*
 * Turns a label into an Ed25519 key pair through libsodium and signs messages with it; one shared
 * set of keys is built on first use.
 */
#include "devserver/dev_keys.hpp"

#include <stdexcept>

#include <sodium.h>

namespace nembra::devserver {

DevKey::DevKey(std::string id, std::string_view label) : id_(std::move(id)) {
    // sodium_init returns 1 when the library is already initialised, so several keys can be
    // constructed and only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
    const std::string material = "nembra-devserver:" + std::string(label);
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> seed{};
    crypto_hash_sha256(seed.data(), reinterpret_cast<const unsigned char*>(material.data()), material.size());
    crypto_sign_seed_keypair(public_key_.data(), secret_.data(), seed.data());
}

std::string DevKey::public_key_base64() const {
    return verify::encode_base64(public_key_);
}

std::string DevKey::sign_base64(std::string_view message) const {
    verify::SignatureBytes signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return verify::encode_base64(signature);
}

const DevKeys& dev_keys() {
    // Built once, even when several threads make the first call.
    static const DevKeys keys;
    return keys;
}

} // namespace nembra::devserver
