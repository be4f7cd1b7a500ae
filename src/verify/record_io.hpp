// Member rules shared by the readers of the revocation and release-channel records, and the checks every
// cache-file writer makes before its text may replace a cache file. Internal to the module, apart from
// CacheWriteError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/try.hpp"
#include "verify/records.hpp"

namespace nembra::verify {

// Why a cache text was not produced. A cache file must stay readable by its own reader, so a text that
// is not valid UTF-8 or longer than the reader's limit is refused rather than written.
enum class CacheWriteError : std::uint8_t {
    InvalidText = 0,
    TooLarge = 1,
};

namespace detail {

using common::Json;

// Every cache text nests far less deeply than this.
inline constexpr std::size_t kCacheMaxDepth = 32;

inline std::unexpected<ReadError> read_fail(std::string message) {
    return std::unexpected(ReadError{std::move(message)});
}

// Text form: only space, tab, line feed and carriage return around one object or array (a byte-order
// mark is refused here: the JSON parser would skip it), repeated members refused.
std::expected<Json, ReadError> parse_record_text(std::string_view text, std::string_view record);

// Every record of this module is read with this form: an object with exactly the declared members
// (optional ones may be absent), or an array holding every member, null standing for an absent optional.
inline common::RecordForm record_form(std::string_view record, std::size_t members) {
    return {.record = record, .allow_array = true, .min_array = members};
}

// The text of a cache file if it is valid UTF-8 and within the reader's limit.
std::expected<std::string, CacheWriteError> checked_cache_text(std::string text, std::size_t limit);

} // namespace detail
} // namespace nembra::verify
