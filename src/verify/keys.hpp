// Root-signed signing-key lists: the signed text, its verification and the usable-key rule.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "verify/errors.hpp"
#include "verify/primitives.hpp"
#include "verify/records.hpp"

namespace nembra::verify {

// Integers of signed texts stay below 2^53.
inline constexpr std::uint64_t kMaxSignedInteger = 9'007'199'254'740'991ULL;
inline constexpr std::size_t kMaxKeysPerList = 256;

struct TrustedKeys {
    std::map<std::string, TrustKey> keys; // every listed key, revoked and future ones included
    std::uint64_t expires = 0;            // no key is usable at or after this instant
};

// 1 to 64 characters of ASCII letters, digits, '_' or '-'.
bool is_valid_key_id(std::string_view id);

// The exact text the root signs, after every rule of the list except the signature; MalformedDocument.
std::expected<std::string, VerifyError> signed_keys_text(const SignedKeys& document);

// Well formed, not below the minimum version, issued for this root, valid now, signed by the root.
std::expected<TrustedKeys, VerifyError> verify_signed_keys(const SignedKeys& document, const RootKey& root,
                                                           std::uint64_t minimum_version, std::uint64_t now);

// The key with that id if it may sign at `now`; Untrusted otherwise.
std::expected<PublicKey, VerifyError> find_usable_key(const TrustedKeys& keys, std::string_view id,
                                                      std::uint64_t now);

} // namespace nembra::verify
