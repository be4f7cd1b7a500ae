#include "verify/record_io.hpp"

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace nembra::verify::detail {

std::expected<Json, ReadError> parse_record_text(std::string_view text, std::string_view record) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size() || (text[i] != '{' && text[i] != '['))
        return read_fail("invalid type: expected " + std::string(record));
    auto value = common::parse_strict(text, common::ReadOptions{.max_depth = kCacheMaxDepth});
    if (!value) return read_fail(std::string(record) + ": " + value.error().message);
    return std::move(*value);
}

std::expected<common::RecordFields, ReadError> record_fields(const Json& value,
                                                             std::span<const common::FieldSpec> specs,
                                                             std::string_view record) {
    // The array form always carries every member, null standing for an absent optional record.
    auto fields = common::read_record(value, specs, common::RecordForm{.allow_array = true, .min_array = specs.size()});
    if (!fields) return read_fail(std::string(record) + ": " + fields.error().message);
    return std::move(*fields);
}

std::expected<std::string, ReadError> member_string(const Json* v, std::string_view name) {
    if (v == nullptr || !v->is_string()) return read_fail("invalid type for `" + std::string(name) + "`: expected a string");
    return v->get<std::string>();
}

std::expected<std::uint64_t, ReadError> member_u64(const Json* v, std::string_view name) {
    if (v != nullptr && v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v != nullptr && v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return read_fail("`" + std::string(name) + "` out of range");
    }
    return read_fail("invalid type for `" + std::string(name) + "`: expected an unsigned integer");
}

std::expected<std::uint8_t, ReadError> member_u8(const Json* v, std::string_view name) {
    auto n = TRY(member_u64(v, name));
    if (n > 255) return read_fail("`" + std::string(name) + "` out of range");
    return static_cast<std::uint8_t>(n);
}

std::expected<bool, ReadError> member_bool(const Json* v, std::string_view name) {
    if (v == nullptr || !v->is_boolean()) return read_fail("invalid type for `" + std::string(name) + "`: expected a boolean");
    return v->get<bool>();
}

std::expected<std::vector<std::string>, ReadError> member_strings(const Json* v, std::string_view name) {
    if (v == nullptr || !v->is_array()) return read_fail("invalid type for `" + std::string(name) + "`: expected an array");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        auto text = TRY(member_string(&item, name));
        out.push_back(std::move(text));
    }
    return out;
}

std::expected<std::string, CacheWriteError> checked_cache_text(std::string text, std::size_t limit) {
    if (!common::is_valid_utf8(text)) return std::unexpected(CacheWriteError::InvalidText);
    if (text.size() > limit) return std::unexpected(CacheWriteError::TooLarge);
    return text;
}

void append_member_name(std::string& out, bool& first, std::string_view name) {
    if (!first) out += ',';
    first = false;
    common::append_json_string(out, name);
    out += ':';
}

} // namespace nembra::verify::detail
