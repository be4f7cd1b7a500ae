// Revocation lists: the rules and signed text of a list, its verification against a root key, the rule
// by which a fetched list may replace a stored one, and the revocation tests. Pure functions; the time
// window is the caller's.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "verify/errors.hpp"
#include "verify/records.hpp"
#include "verify/revocation_records.hpp"

namespace nembra::verify {

inline constexpr std::uint64_t kMaxRevocationWindowMs = 86'400'000;
inline constexpr std::size_t kMaxRevokedKeys = 256;
inline constexpr std::size_t kMaxRevokedArtifacts = 4'096;

// Every rule of the list except the signature, then the exact text the root signs; MalformedDocument.
std::expected<std::string, VerifyError> revocation_text(const revocation::Document& document);

// Issued for this root (Untrusted), root key decodable (BadSignature), well formed (MalformedDocument),
// signed by the root (BadSignature). The clock is not consulted.
std::expected<void, VerifyError> verify_revocation_document(const revocation::Document& document,
                                                            const RootKey& root);

// May `candidate` replace `previous`? Not an older version, the identical list under an equal version,
// and nothing that `previous` revokes withdrawn.
bool is_revocation_successor(const revocation::Document& candidate, const revocation::Document& previous);

// The list revokes the descriptor's signing key, or its exact tool id, version and digest.
bool is_descriptor_revoked(const revocation::Document& document, const Descriptor& descriptor);

// The key id equals an entry of revoked_keys (byte for byte).
bool is_key_revoked(const revocation::Document& document, std::string_view key_id);

} // namespace nembra::verify
