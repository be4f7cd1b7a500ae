/*
 * Turns a revocation list into the text that a root key signs, checks a list against that text,
 * and answers whether a list covers a key or a descriptor. revocation_text applies the rules and
 * builds the text together, so verify_revocation_document never reaches the signature of a list
 * that breaks them. No state is kept and no clock is read. is_revocation_successor and the two
 * revocation tests look at list contents alone, so a caller has to verify a list before relying on
 * their answers.
 */
#include "verify/revocation.hpp"

#include <algorithm>
#include <vector>

#include "common/try.hpp"
#include "verify/keys.hpp"
#include "verify/primitives.hpp"

namespace nembra::verify {
namespace {

bool is_lower_hex_digest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// 1 to 64 of a-z, 0-9 and '-', no hyphen first, last or twice in a row.
bool is_artifact_tool_id(std::string_view s) {
    if (s.empty() || s.size() > 64 || s.front() == '-' || s.back() == '-') return false;
    char previous = 0;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        if (c == '-' && previous == '-') return false;
        previous = c;
    }
    return true;
}

// 5 to 128 of ASCII letters, digits, '+', '-' and '.'.
bool is_artifact_version(std::string_view s) {
    if (s.size() < 5 || s.size() > 128) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
    });
}

// Finds duplicates only in sorted input, where equal strings lie side by side; both callers sort
// first.
bool has_equal_neighbours(const std::vector<std::string>& sorted) {
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

} // namespace

std::expected<std::string, VerifyError> revocation_text(const revocation::Document& d) {
    const auto malformed = std::unexpected(VerifyError::MalformedDocument);
    if (d.schema_version != 1) return malformed;
    if (d.version < 1 || d.version > kMaxSignedInteger) return malformed;
    // The order test must come first because the times are unsigned: with issued_at 10 and
    // valid_until 5 the subtraction would wrap to a huge number. A window of exactly 86,400,000 ms
    // (24 hours) passes, one millisecond more is refused.
    if (!(d.issued_at < d.valid_until) || d.valid_until > kMaxSignedInteger ||
        d.valid_until - d.issued_at > kMaxRevocationWindowMs)
        return malformed;
    if (!is_valid_key_id(d.root_key_id)) return malformed;
    if (d.revoked_keys.size() > kMaxRevokedKeys) return malformed;
    if (d.revoked_artifacts.size() > kMaxRevokedArtifacts) return malformed;

    // std::string orders by unsigned bytes, a prefix first.
    std::vector<std::string> keys = d.revoked_keys;
    // Sorting a copy makes the signed text independent of the order in which the list stores its
    // keys, and leaves the caller's document unchanged.
    std::sort(keys.begin(), keys.end());
    if (has_equal_neighbours(keys)) return malformed;
    if (!std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return is_valid_key_id(k); }))
        return malformed;

    std::vector<std::string> entries;
    entries.reserve(d.revoked_artifacts.size());
    for (const Artifact& a : d.revoked_artifacts) {
        if (!is_artifact_tool_id(a.tool_id) || !is_artifact_version(a.version) ||
            !is_lower_hex_digest(a.sha256))
            return malformed;
        // None of the three checked parts can hold '|', so a joined line splits back in one way
        // only, and equal lines mean equal artifacts.
        entries.push_back(a.tool_id + '|' + a.version + '|' + a.sha256);
    }
    // The whole entry line is the sort key ("ab-c|…" before "ab|…").
    std::sort(entries.begin(), entries.end());
    if (has_equal_neighbours(entries)) return malformed;

    std::string text = "nembra-revocations-v1\n";
    text += std::to_string(d.version) + '\n';
    text += std::to_string(d.issued_at) + '\n';
    text += std::to_string(d.valid_until) + '\n';
    text += d.root_key_id + '\n';
    for (const auto& k : keys)
        text += "key|" + k + '\n';
    for (const auto& e : entries)
        text += "artifact|" + e + '\n';
    return text;
}

std::expected<void, VerifyError> verify_revocation_document(const revocation::Document& d,
                                                            const RootKey& root) {
    // Tested before the contents, so a malformed list issued for another root is reported as
    // Untrusted, not as MalformedDocument.
    if (d.root_key_id != root.id) return std::unexpected(VerifyError::Untrusted);
    auto key = TRY(decode_public_key(root.public_key_base64));
    auto text = TRY(revocation_text(d));
    return verify_signature(key, text, d.signature);
}

bool is_revocation_successor(const revocation::Document& candidate, const revocation::Document& previous) {
    if (candidate.version < previous.version) return false;
    // Equality covers the signature and the stored order, so a list with the same version but
    // reordered keys is refused, even though revocation_text gives the same text for both.
    if (candidate.version == previous.version && !(candidate == previous)) return false;
    // Under a higher version the order no longer matters, only presence: if version 5 revokes k1,
    // a version 6 with k2 and k1 passes, and a version 6 with k2 alone does not.
    for (const auto& key : previous.revoked_keys)
        if (std::find(candidate.revoked_keys.begin(), candidate.revoked_keys.end(), key) ==
            candidate.revoked_keys.end())
            return false;
    for (const auto& artifact : previous.revoked_artifacts)
        if (std::find(candidate.revoked_artifacts.begin(), candidate.revoked_artifacts.end(), artifact) ==
            candidate.revoked_artifacts.end())
            return false;
    return true;
}

bool is_key_revoked(const revocation::Document& d, std::string_view key_id) {
    return std::find(d.revoked_keys.begin(), d.revoked_keys.end(), key_id) != d.revoked_keys.end();
}

bool is_descriptor_revoked(const revocation::Document& d, const Descriptor& descriptor) {
    if (is_key_revoked(d, descriptor.signing_key_id)) return true;
    // All three parts must match, so the same tool id and version with another digest is not
    // covered by the entry.
    return std::any_of(d.revoked_artifacts.begin(), d.revoked_artifacts.end(), [&](const Artifact& a) {
        return a.tool_id == descriptor.tool_id && a.version == descriptor.version &&
               a.sha256 == descriptor.sha256;
    });
}

} // namespace nembra::verify
