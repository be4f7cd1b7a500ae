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

#include "common/try.hpp"
#include "contract/records.hpp"

namespace nembra::contract::detail {

// Values nested deeper than this are refused before any recursive copy or walk. No valid document
// comes near it (a contract's deepest legal nesting is under 40).
inline constexpr std::size_t max_walk_depth = 1024;

inline std::unexpected<ReadError> read_error(std::string message) {
    return std::unexpected(ReadError{std::move(message)});
}

// The members of a record object (or array form, where allowed), one slot per declared field, each
// pointing into `value` so the reader may move from it.
template <std::size_t N>
std::expected<std::array<Json*, N>, ReadError>
take_fields(Json& value, const std::array<common::FieldSpec, N>& specs, common::RecordForm form = {}) {
    auto fields = TRY(common::read_record(value, std::span<const common::FieldSpec>(specs), form));
    std::array<Json*, N> out{};
    // read_record hands back pointers into `value`, which the caller owns and may change.
    for (std::size_t i = 0; i < N; ++i)
        out[i] = const_cast<Json*>(fields.values[i]);
    return out;
}

inline bool take_string(Json* v, std::string& out) {
    if (v == nullptr || !v->is_string()) return false;
    out = std::move(v->get_ref<std::string&>());
    return true;
}

inline bool take_string_list(Json* v, std::vector<std::string>& out) {
    if (v == nullptr || !v->is_array()) return false;
    out.clear();
    out.reserve(v->size());
    for (auto& item : *v) {
        if (!item.is_string()) return false;
        out.push_back(std::move(item.get_ref<std::string&>()));
    }
    return true;
}

// A JSON integer (no fraction, no exponent) in 0..max.
inline std::optional<std::uint64_t> plain_unsigned(const Json* v, std::uint64_t max) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= max) return n;
        return std::nullopt;
    }
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// Copies a value so a consuming reader can take it over; refuses depths that would make the
// recursive copy unsafe.
inline std::expected<Json, ReadError> bounded_copy(const Json& value) {
    if (common::json_depth(value) > max_walk_depth) return read_error("nesting too deep");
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
