/*
 * Decides whether a runtime release-channel envelope may be accepted. runtime_channels_text checks
 * the document and each release present, then builds the signed text from the document's Json
 * value. verify_runtime_envelope takes that text, checks the sequence and the time window,
 * verifies the envelope's key list against the root, and checks the document's signature with a
 * key from that list. The chain is therefore root, key list, document, and the first failing step
 * decides the error returned.
 */
#include "verify/runtime_channels.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/try.hpp"
#include "common/url.hpp"
#include "verify/keys.hpp"
#include "verify/primitives.hpp"

namespace nembra::verify {
namespace {

using common::Json;

// Below this bound every integer has an exact double, so a JSON reader that keeps numbers as
// doubles sees the same value that was signed.
constexpr std::uint64_t kBelowCanonicalLimit = 9'007'199'254'740'992ULL; // 2^53

bool is_lower_hex_digest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The signed text is write_compact's, narrowed: integers 0 to 2^53 - 1 are its only numbers.
bool canonical_number(const Json& v) {
    // Integers may be held as unsigned or signed depending on how the value was made, so both
    // kinds are tested. A number held as floating point is neither and is refused, even when it is
    // whole, like 1.0.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() < kBelowCanonicalLimit;
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) < kBelowCanonicalLimit;
    }
    return false;
}

constexpr common::JsonTextForm kCanonicalForm{.max_depth = 128, .number_allowed = canonical_number};

// BadIntegrity is kept apart from Malformed because runtime_channels_text reports it as
// BadSignature.
enum class ReleaseCheck { Ok, Malformed, BadIntegrity };

ReleaseCheck check_release(const Release& r, bool stable, const ReleaseDownloadPrefix& prefix) {
    const auto origin = common::parse_url(r.web.origin);
    if (!origin) return ReleaseCheck::Malformed;
    if (!is_plain_version(r.runtime_version)) return ReleaseCheck::Malformed;
    // The three version lists are compared whole, so an empty list, an extra entry or a repeated
    // "1.0" is refused too.
    if (r.abi_versions != std::vector<std::string>{"1.0"}) return ReleaseCheck::Malformed;
    if (r.protocol_versions != std::vector<std::uint8_t>{1}) return ReleaseCheck::Malformed;
    if (r.ui_schema_versions != std::vector<std::string>{"1.0"}) return ReleaseCheck::Malformed;
    // The parsed origin, written out again, must equal the given text. This leaves one accepted
    // spelling, without a path or trailing slash, which the plain concatenation for version_url
    // relies on.
    if (origin->scheme != "https" || origin->origin() != r.web.origin) return ReleaseCheck::Malformed;
    if (r.web.version_url != r.web.origin + "/version.json") return ReleaseCheck::Malformed;
    if (!is_lower_hex_digest(r.web.bundle_sha256)) return ReleaseCheck::Malformed;
    constexpr std::string_view kIntegrityPrefix = "sha256-";
    if (!r.web.script_integrity.starts_with(kIntegrityPrefix)) return ReleaseCheck::Malformed;
    const std::string_view digest = std::string_view(r.web.script_integrity).substr(kIntegrityPrefix.size());
    // 32 bytes make 11 base64 groups, which is 44 characters. The length alone is not enough,
    // since 31 and 33 bytes also encode to 44, so the decoded size is checked as well.
    if (digest.size() != 44) return ReleaseCheck::BadIntegrity;
    auto bytes = decode_base64_strict(digest);
    if (!bytes || bytes->size() != 32) return ReleaseCheck::BadIntegrity;
    if (r.desktop) {
        const Desktop& d = *r.desktop;
        const auto url = common::parse_url(d.url);
        if (!url) return ReleaseCheck::Malformed;
        if (!is_plain_version(d.version) || d.platform != runtime::kDesktopPlatform ||
            !is_lower_hex_digest(d.sha256))
            return ReleaseCheck::Malformed;
        if (url->scheme != "https" || url->host != prefix.host || !url->pathname().starts_with(prefix.path))
            return ReleaseCheck::Malformed;
        // An empty query or fragment ("?" or "#" alone) counts as present.
        if (!url->username.empty() || !url->password.empty() || url->query || url->fragment)
            return ReleaseCheck::Malformed;
        // Only the stable channel demands a signed desktop build; staging may carry one with
        // code_signed false.
        if (stable && !d.code_signed) return ReleaseCheck::Malformed;
    }
    return ReleaseCheck::Ok;
}

} // namespace

bool is_plain_version(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // The empty test covers an empty text, "1..2" and a trailing dot. A lone "0" is a valid
        // part, while "02" is not.
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The part is known to be all digits, so this fails only on overflow, as for
        // 18446744073709551616.
        if (ec != std::errc() || end != part.data() + part.size()) return false;
        // Stops at the fourth part; too few parts, as in "1.2", are caught by the final count.
        if (++parts > 3) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

std::expected<std::string, VerifyError> canonical_json(const Json& value) {
    std::string out;
    if (!common::append_json_text(out, value, kCanonicalForm)) return std::unexpected(VerifyError::Malformed);
    return out;
}

std::expected<std::string, VerifyError> runtime_channels_text(const runtime::Document& d,
                                                              const ReleaseDownloadPrefix& prefix) {
    const auto malformed = std::unexpected(VerifyError::Malformed);
    if (d.schema_version != 1 || d.sequence < 1 || d.sequence > kMaxSignedInteger ||
        d.expires > kMaxSignedInteger)
        return malformed;
    // As the times are unsigned, the subtraction is meaningful only after issued_at < expires has
    // held.
    if (!(d.issued_at < d.expires) || d.expires - d.issued_at > kMaxRuntimeWindowMs) return malformed;
    if (!is_valid_key_id(d.signing_key_id)) return malformed;
    for (const auto& [release, stable] :
         {std::pair{&d.channels.stable, true}, std::pair{&d.channels.staging, false}}) {
        // An absent channel breaks no rule, so a document with neither release can still pass.
        if (!*release) continue;
        switch (check_release(**release, stable, prefix)) {
        case ReleaseCheck::Ok:
            break;
        case ReleaseCheck::Malformed:
            return malformed;
        case ReleaseCheck::BadIntegrity:
            return std::unexpected(VerifyError::BadSignature);
        }
    }
    Json value = runtime_document_to_value(d);
    // A signature cannot cover itself, so the member is removed before the text is built. The
    // other members stay, including channels that are null.
    value.erase("signature");
    auto canonical = TRY(canonical_json(value));
    return "nembra-runtime-channels-v1\n" + canonical + "\n";
}

std::expected<void, VerifyError> verify_runtime_envelope(const Envelope& envelope, const RootKey& root,
                                                         std::uint64_t minimum_sequence, std::uint64_t now,
                                                         const ReleaseDownloadPrefix& prefix) {
    const runtime::Document& d = envelope.document;
    // The rules run before the sequence and the clock are looked at, so a malformed document is
    // reported as such even when it is also old or expired.
    auto text = TRY(runtime_channels_text(d, prefix));
    if (d.sequence < minimum_sequence) return std::unexpected(VerifyError::BelowMinimum);
    // The window includes issued_at and excludes expires: with 100 and 200, a time of 100 or 199
    // passes and 200 does not.
    if (now < d.issued_at || now >= d.expires) return std::unexpected(VerifyError::Untrusted);
    // The key list has its own checks under the same root and the same time, so a document inside
    // its window still fails when the list does not hold.
    auto keys = TRY(verify_signed_keys(envelope.keys, root, 1, now));
    auto key = find_usable_key(keys, d.signing_key_id, now);
    if (!key) return std::unexpected(VerifyError::Untrusted);
    return verify_signature(*key, text, d.signature);
}

} // namespace nembra::verify
