// Shared steps of the record readers (internal to the module).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record.hpp"
#include "common/try.hpp"
#include "contract/records.hpp"

namespace nembra::contract::detail {

// Values nested deeper than this are refused before any recursive copy or walk. No valid document
// comes near it (a contract's deepest legal nesting is under 40).
inline constexpr std::size_t kMaxWalkDepth = 1024;

inline std::unexpected<ReadError> read_error(std::string message) {
    return std::unexpected(ReadError{std::move(message)});
}

// The members of a record the reader owns (object form, or array form where allowed); strings and
// values are moved out of `value`.
inline std::expected<common::Fields, ReadError>
take_fields(Json& value, std::span<const common::FieldSpec> specs, common::RecordForm form = {}) {
    return common::Fields::consume(value, specs, form);
}

// An array member, for a consuming reader to move its elements from.
inline std::expected<Json*, ReadError> take_array(const common::Fields& f, std::string_view name) {
    TRY(f.array(name));
    return f.take(name);
}

// Copies a value so a consuming reader can take it over; refuses depths that would make the
// recursive copy unsafe.
inline std::expected<Json, ReadError> bounded_copy(const Json& value) {
    if (common::json_depth(value) > kMaxWalkDepth) return read_error("nesting too deep");
    return value;
}

// The const-reference readers: a bounded copy handed to the consuming reader.
template <class Record>
std::expected<Record, ReadError> read_copy(const Json& value,
                                           std::expected<Record, ReadError> (*read)(Json&)) {
    auto copy = TRY(bounded_copy(value));
    return read(copy);
}

} // namespace nembra::contract::detail
