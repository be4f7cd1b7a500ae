// Strict JSON reading, canonical writing and kind-aware equality.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nembra::common {

// Objects keep their keys in a std::map, so every value the host builds is written with its keys in
// ascending byte order.
using Json = nlohmann::json;

struct JsonError {
    std::string message;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct ReadOptions {
    // Deepest nesting of arrays and objects accepted, the top-level container counting as 1.
    std::size_t max_depth = 128;
    // Documents longer than this are refused before parsing (0: no bound).
    std::size_t max_bytes = 0;
    // When set, a key repeated in one object keeps its last value instead of failing the parse.
    bool last_duplicate_wins = false;
};

// Parses one JSON document: whitespace may surround it, nothing else may follow. Refuses invalid UTF-8,
// duplicate object keys, nesting deeper than `max_depth` and numbers that do not fit a finite double.
// Integers stay integers (signed or unsigned kinds); a number with a fraction or an exponent is a float.
std::expected<Json, JsonError> parse_strict(std::string_view text, const ReadOptions& options = {});

// Compact text: no whitespace, object keys in byte order, only the escapes JSON requires
// (\" \\ \b \t \n \f \r, other controls as \u00xx in lower case), non-ASCII as UTF-8 bytes,
// integers in decimal and other numbers in their shortest round-tripping form.
// Fails on invalid UTF-8 in a string or a non-finite number.
std::expected<std::string, JsonError> write_compact(const Json& value);

// Length in bytes of write_compact(value), or the error it would give; counted without writing the text and
// without recursion.
std::expected<std::size_t, JsonError> compact_size(const Json& value);

// What a compact text form may add to write_compact's rules. Forms whose bytes are hashed or signed
// (workflow digests, signed documents) fix their own; the defaults are write_compact's.
struct JsonTextForm {
    // Containers nested deeper than this fail, the outermost counting as 1 (0: any depth).
    std::size_t max_depth = 0;
    // A double's exponent keeps its sign: "1e+21" rather than "1e21".
    bool signed_exponent = false;
    // When set, a number it refuses fails the write.
    bool (*number_allowed)(const Json& number) = nullptr;
};

// Appends the value in `form`, without recursion; on failure `out` holds a partial text.
std::expected<void, JsonError> append_json_text(std::string& out, const Json& value,
                                                const JsonTextForm& form);

// Length of the value's text in `form` without writing it; stops counting once above `cap` and then gives
// cap + 1 (what lies beyond the cap is not checked).
std::expected<std::size_t, JsonError> json_text_size(const Json& value, const JsonTextForm& form,
                                                     std::size_t cap = static_cast<std::size_t>(-1));

// Length of a string in write_compact's text, quotes included; fails on invalid UTF-8 as write_compact does.
std::expected<std::size_t, JsonError> compact_string_size(std::string_view text);

// Writes a string the way write_compact does, quotes included. Assumes valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Equality where numbers compare by kind and value: 1 is not 1.0, 1 equals 1 whatever its signedness.
// Objects compare member by member, arrays in order, strings byte by byte.
bool json_equal(const Json& a, const Json& b);

// Structural equality with the caller's rule for leaves: two arrays compare element by element, two objects
// key by key (both in order), and every other pair (two scalars, or a container beside anything of another
// kind) by `same_leaf(x, y)`. Walks with its own stack, so depth costs memory, not call stack.
template <class SameLeaf> bool json_equal_by(const Json& a, const Json& b, SameLeaf&& same_leaf) {
    if (!a.is_structured() || !b.is_structured() || a.type() != b.type()) return same_leaf(a, b);
    std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        if (x->is_array() && y->is_array()) {
            const auto& xa = x->get_ref<const Json::array_t&>();
            const auto& ya = y->get_ref<const Json::array_t&>();
            if (xa.size() != ya.size()) return false;
            for (std::size_t i = 0; i < xa.size(); ++i)
                todo.emplace_back(&xa[i], &ya[i]);
        } else if (x->is_object() && y->is_object()) {
            const auto& xo = x->get_ref<const Json::object_t&>();
            const auto& yo = y->get_ref<const Json::object_t&>();
            if (xo.size() != yo.size()) return false;
            for (auto ix = xo.begin(), iy = yo.begin(); ix != xo.end(); ++ix, ++iy) {
                if (ix->first != iy->first) return false;
                todo.emplace_back(&ix->second, &iy->second);
            }
        } else if (!same_leaf(*x, *y)) {
            return false;
        }
    }
    return true;
}

// True when the value is a JSON integer (either signed or unsigned kind).
inline bool is_integer(const Json& v) {
    return v.is_number_integer();
}

// Nesting depth of a value: scalars 0, an empty container 1. Iterative.
std::size_t json_depth(const Json& value);

} // namespace nembra::common

// The record codec (Fields, RecordWriter) builds on the declarations above.
#include "common/record.hpp"
