// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nembra::common {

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
