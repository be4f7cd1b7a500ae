// Development signing keys, derived from fixed seeds so that every run of the loopback server (and every
// developer build that trusts it) agrees on the public keys. Never used outside the developer setup.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "verify/primitives.hpp"
#include "verify/records.hpp"

namespace nembra::devserver {

class DevKey {
public:
    // The seed is the SHA-256 of "nembra-devserver:" followed by the label.
    DevKey(std::string id, std::string_view label);

    const std::string& id() const { return id_; }
    const verify::PublicKey& public_key() const { return public_key_; }
    std::string public_key_base64() const;
    // Detached Ed25519 signature as canonical base64 (88 characters).
    std::string sign_base64(std::string_view message) const;
    verify::RootKey root_key() const { return {id_, public_key_base64()}; }

private:
    std::string id_;
    verify::PublicKey public_key_{};
    std::array<std::uint8_t, 64> secret_{};
};

// The keys of the development channel.
struct DevKeys {
    DevKey trust_root{"nembra-dev-trust-root", "trust-root"};
    DevKey release{"nembra-dev-release-1", "release-1"};
    // Ids of 28 characters, like the built-in roots they stand in for.
    DevKey revocation_root{"nembra-dev-revocation-root-1", "revocation-root"};
    DevKey runtime_root{"nembra-dev-runtime-root-2026", "runtime-root"};
    DevKey runtime_signer{"nembra-dev-runtime-1", "runtime-1"};
};

const DevKeys& dev_keys();

} // namespace nembra::devserver
