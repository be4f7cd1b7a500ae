/*
 * Validates, counts and encodes UTF-8, and writes bytes as hex. Validation and strict counting
 * share one walk that steps sequence by sequence and stops at the first ill-formed one. The plain
 * count skips that check, so its result is meaningful only for text already known to be valid.
 */
#include "common/utf8.hpp"

namespace nembra::common {
namespace {

// Length of the well-formed sequence starting at text[i], 0 when it is ill-formed.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = at(i);
    std::size_t left = text.size() - i;
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return at(k) >= lo && at(k) <= hi;
    };
    // C0 and C1 are left out because they could only begin overlong forms; the length test comes
    // first so that cont never reads past the end.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        // After E0 a second byte below A0 would be overlong, and after ED one above 9F would be a
        // surrogate: ED A0 80 (U+D800) gives 0.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        // The same narrowing keeps four-byte forms within U+10000 (F0 90 80 80) to U+10FFFF (F4 8F
        // BF BF).
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    return checked_code_point_count(text).has_value();
}

std::optional<std::size_t> checked_code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence_length(text, i);
        // Must come before the step: adding 0 to i would loop forever.
        if (n == 0) return std::nullopt;
        i += n;
        ++count;
    }
    return count;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    // Counts every byte that is not a continuation (10xxxxxx), so C3 A9 counts once.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) return;
        // U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_hex_lower(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char b : bytes) {
        // Where char is signed, a byte such as FF would otherwise give a negative index.
        auto c = static_cast<unsigned char>(b);
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    return out;
}

} // namespace nembra::common
