/*
 * Guards record text in both directions, checking the opening character before strict parsing and
 * checking encoding and length before a cache text is handed on.
 */
#include "verify/record_io.hpp"

#include "common/utf8.hpp"

namespace nembra::verify::detail {

std::expected<Json, ReadError> parse_record_text(std::string_view text, std::string_view record) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    // The end test must come first, because text[i] would otherwise read past a blank or empty
    // text.
    if (i == text.size() || (text[i] != '{' && text[i] != '['))
        return read_fail("invalid type: expected " + std::string(record));
    auto value = common::parse_strict(text, common::ReadOptions{.max_depth = kCacheMaxDepth});
    if (!value) return read_fail(std::string(record) + ": " + value.error().message);
    return std::move(*value);
}

std::expected<std::string, CacheWriteError> checked_cache_text(std::string text, std::size_t limit) {
    if (!common::is_valid_utf8(text)) return std::unexpected(CacheWriteError::InvalidText);
    // The limit is inclusive. A text that is both invalid and too long reports InvalidText, as
    // that test runs first.
    if (text.size() > limit) return std::unexpected(CacheWriteError::TooLarge);
    return text;
}

} // namespace nembra::verify::detail
