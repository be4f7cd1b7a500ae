// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nembra::common {

// Unicode's White_Space property: what trimming of user-visible names and texts removes.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t code_point_count(std::string_view text);

// Number of code points, or nothing when the text is not valid UTF-8.
std::optional<std::size_t> checked_code_point_count(std::string_view text);

// Appends the UTF-8 encoding of a scalar value (surrogates and values past U+10FFFF are not written).
void append_utf8(std::string& out, char32_t code_point);

// Lower-case hexadecimal of bytes.
std::string to_hex_lower(std::string_view bytes);

} // namespace nembra::common
