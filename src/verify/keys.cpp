/*
 * Rebuilds the exact text a root key signed over a list of signing keys, verifies it, and later
 * picks keys from the verified list. signed_keys_text enforces the list's own rules, so
 * verify_signed_keys has only the root, minimum version, time and signature left to check. The
 * resulting TrustedKeys keeps the expiry, which find_usable_key tests again on each lookup.
 */
#include "verify/keys.hpp"

#include <algorithm>
#include <vector>

#include "common/try.hpp"

namespace nembra::verify {

bool is_valid_key_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    // Explicit ASCII ranges keep the answer independent of the locale, and they exclude '|' and
    // line feed, which separate the fields of the signed text.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

std::expected<std::string, VerifyError> signed_keys_text(const SignedKeys& d) {
    const auto malformed = std::unexpected(VerifyError::MalformedDocument);
    if (d.schema_version != 1) return malformed;
    if (d.version < 1 || d.version > kMaxSignedInteger) return malformed;
    // Bounding expires is enough: issued_at is strictly smaller, so it stays within
    // kMaxSignedInteger too.
    if (!(d.issued_at < d.expires) || d.expires > kMaxSignedInteger) return malformed;
    if (!is_valid_key_id(d.root_key_id)) return malformed;
    if (d.keys.size() > kMaxKeysPerList) return malformed;

    // Sorting pointers leaves the document untouched and makes the signed text independent of the
    // order in which the keys were listed.
    std::vector<const TrustKey*> sorted;
    sorted.reserve(d.keys.size());
    for (const auto& k : d.keys)
        sorted.push_back(&k);
    // std::string compares as unsigned bytes (char_traits<char>::compare), shorter prefix first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TrustKey* a, const TrustKey* b) { return a->id < b->id; });

    std::string text = "nembra-keys-v1\n";
    text += std::to_string(d.version) + '\n';
    text += std::to_string(d.issued_at) + '\n';
    text += std::to_string(d.expires) + '\n';
    text += d.root_key_id + '\n';
    const TrustKey* previous = nullptr;
    for (const TrustKey* k : sorted) {
        if (!is_valid_key_id(k->id)) return malformed;
        // After sorting, equal ids are neighbours, so comparing with the previous key finds every
        // duplicate.
        if (previous && previous->id == k->id) return malformed;
        if (!(k->not_before < k->expires) || k->expires > kMaxSignedInteger) return malformed;
        if (!decode_public_key(k->public_key_base64)) return malformed;
        text += k->id + '|' + k->public_key_base64 + '|' + std::to_string(k->not_before) + '|' +
                std::to_string(k->expires) + '|' + (k->revoked ? "true" : "false") + '\n';
        previous = k;
    }
    return text;
}

std::expected<TrustedKeys, VerifyError> verify_signed_keys(const SignedKeys& d, const RootKey& root,
                                                           std::uint64_t minimum_version, std::uint64_t now) {
    auto text = TRY(signed_keys_text(d));
    // An equal version passes. An older list is reported as BelowMinimum before its signature is
    // looked at.
    if (d.version < minimum_version) return std::unexpected(VerifyError::BelowMinimum);
    if (!is_valid_key_id(root.id)) return std::unexpected(VerifyError::Untrusted);
    // The window is half open: with issued_at 100 and expires 200, instants 100 to 199 pass and
    // 200 is refused.
    if (root.id != d.root_key_id || now < d.issued_at || now >= d.expires)
        return std::unexpected(VerifyError::Untrusted);
    auto key = TRY(decode_public_key(root.public_key_base64));
    TRY(verify_signature(key, text, d.signature));
    TrustedKeys out;
    out.expires = d.expires;
    // Ids are unique by now, so emplace drops nothing. Revoked keys stay in the map and are turned
    // down at lookup.
    for (const auto& k : d.keys)
        out.keys.emplace(k.id, k);
    return out;
}

std::expected<PublicKey, VerifyError> find_usable_key(const TrustedKeys& keys, std::string_view id,
                                                      std::uint64_t now) {
    const auto untrusted = std::unexpected(VerifyError::Untrusted);
    auto it = keys.keys.find(std::string(id));
    if (it == keys.keys.end()) return untrusted;
    const TrustKey& k = it->second;
    // The list may have expired since it was verified, so its own expiry is tested along with the
    // key's.
    if (now >= keys.expires || k.revoked || now < k.not_before || now >= k.expires) return untrusted;
    auto key = decode_public_key(k.public_key_base64);
    if (!key) return untrusted;
    return *key;
}

} // namespace nembra::verify
