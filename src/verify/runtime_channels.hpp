// Runtime release-channel documents: the rules of a document, its canonical JSON and signed text, and the
// verification of an envelope against the channel's root key. Pure functions; the caller passes the time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "verify/anchors.hpp"
#include "verify/errors.hpp"
#include "verify/records.hpp"
#include "verify/runtime_records.hpp"

namespace nembra::verify {

inline constexpr std::uint64_t kMaxRuntimeWindowMs = 2'592'000'000; // 30 days

// Exactly three dot-separated parts of ASCII digits, no leading zero, each at most 2^64 - 1.
bool is_plain_version(std::string_view text);

// Canonical JSON: members sorted by byte order, no whitespace, only the required escapes, integers
// 0 to 2^53 - 1 only. Malformed for any other number, text that is not UTF-8, or nesting past 128.
std::expected<std::string, VerifyError> canonical_json(const common::Json& value);

// Every rule of the document except the signature, then "nembra-runtime-channels-v1\n" + canonical JSON of
// the document without `signature` + "\n". Malformed, or BadSignature for a script integrity whose base64
// part is not a canonical 32-byte text. Desktop download URLs must lie under `prefix`.
std::expected<std::string, VerifyError> runtime_channels_text(const runtime::Document& document,
                                                              const ReleaseDownloadPrefix& prefix);
inline std::expected<std::string, VerifyError> runtime_channels_text(const runtime::Document& document) {
    return runtime_channels_text(document, built_in_trust_anchors().release_download);
}

// Well formed, sequence not below the minimum, inside its window at `now`, signed by a key that the
// envelope's key list (verified against `root`, minimum version 1) makes usable at `now`.
std::expected<void, VerifyError> verify_runtime_envelope(const Envelope& envelope, const RootKey& root,
                                                         std::uint64_t minimum_sequence, std::uint64_t now,
                                                         const ReleaseDownloadPrefix& prefix);
inline std::expected<void, VerifyError> verify_runtime_envelope(const Envelope& envelope, const RootKey& root,
                                                                std::uint64_t minimum_sequence,
                                                                std::uint64_t now) {
    return verify_runtime_envelope(envelope, root, minimum_sequence, now,
                                   built_in_trust_anchors().release_download);
}

} // namespace nembra::verify
