// Reading typed records from parsed JSON by field name, and writing them back as text.
//
//     constexpr std::array<common::FieldSpec, 3> kKeyFields{{{"id"}, {"expires"}, {"note", false}}};
//
//     std::expected<Key, JsonError> read_key(const Json& value) {
//         auto f = TRY(common::Fields::read(value, kKeyFields, {.record = "Key", .allow_array = true}));
//         Key k;
//         k.id = TRY(f.string("id"));
//         k.expires = TRY(f.u64("expires"));
//         k.note = TRY(f.optional("note", read_note));     // absent or null: std::nullopt
//         return k;
//     }
//
//     std::string write_key(const Key& k) {                  // {"id":"a","expires":7,"note":null}
//         common::RecordWriter w;
//         w.begin_object().field("id", k.id).field("expires", k.expires).field("note", k.note).end_object();
//         return w.take();
//     }
//
// Reading refuses what every record of the system refuses: a value of the wrong kind, unknown keys,
// missing required fields, an array form that is not allowed or has a length out of range, and numbers of
// the wrong kind (1.0 is not an integer). Duplicate keys and nesting depth are refused by parse_strict
// before a record is read; values kept whole (json(), consumed()) take their own depth bound.
//
// Writing keeps the order the caller writes in (a record's declared order); values written with json()
// are compact with sorted keys, like every value the host builds.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "common/try.hpp"

namespace nembra::common {

// A record's declared fields, in declared order (the array form's order).
struct FieldSpec {
    std::string_view name;
    bool required = true;
};

struct RecordForm {
    // The record's name, put before structural errors ("RootKey: unknown field `x`").
    std::string_view record;
    bool allow_array = false;
    // Array form: fewest elements accepted (defaults to the number of required leading fields).
    std::size_t min_array = 0;
};

// The unsigned-integer member rule applied to one value (an array element, say): a JSON integer of either
// sign kind in 0..max; `name` is the one the messages give.
std::expected<std::uint64_t, JsonError> read_unsigned(const Json* v, std::string_view name,
                                                      std::uint64_t max = UINT64_MAX);

// The members of one record, found by the names of its FieldSpec list.
class Fields {
public:
    // Reads `value` as a record: an object with only the declared keys (required ones present) or, when
    // the form allows it, an array holding the field values in declared order.
    static std::expected<Fields, JsonError> read(const Json& value, std::span<const FieldSpec> spec,
                                                 RecordForm form = {});
    // The same over a value the reader owns: string(), strings() and json() move out of it.
    static std::expected<Fields, JsonError> consume(Json& value, std::span<const FieldSpec> spec,
                                                    RecordForm form = {});

    // The member, or nullptr when absent. Naming a field the record does not list is a programming error.
    const Json* get(std::string_view name) const { return values_[index(name)]; }
    // The member for a consuming reader to move from (nullptr when absent); only after consume().
    Json* take(std::string_view name) const;
    // Absent, or present as null.
    bool absent(std::string_view name) const;

    std::expected<std::string, JsonError> string(std::string_view name) const;
    std::expected<bool, JsonError> boolean(std::string_view name) const;
    // A JSON integer (either sign kind; no fraction, no exponent) in 0..max.
    std::expected<std::uint64_t, JsonError> u64(std::string_view name, std::uint64_t max = UINT64_MAX) const;
    std::expected<std::uint8_t, JsonError> u8(std::string_view name) const;
    std::expected<std::vector<std::string>, JsonError> strings(std::string_view name) const;
    // An array member (the value itself, for callers that walk it).
    std::expected<const Json*, JsonError> array(std::string_view name) const;
    // Any value, nested at most `max_depth` deep (json_depth), copied (or moved when consumed).
    std::expected<Json, JsonError> json(std::string_view name, std::size_t max_depth) const;

    // A nested record read by `reader` (a function of const Json& returning std::expected<T, JsonError>).
    template <class Reader>
    auto record(std::string_view name, Reader&& reader) const
        -> decltype(reader(std::declval<const Json&>())) {
        const Json* v = get(name);
        if (v == nullptr) return std::unexpected(type_error(name, "a record"));
        return reader(*v);
    }
    // Absent or null: std::nullopt; otherwise read by `reader`.
    template <class Reader>
    auto optional(std::string_view name, Reader&& reader) const
        -> std::expected<std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type>,
                         JsonError> {
        using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
        if (absent(name)) return std::optional<T>();
        return std::optional<T>(TRY(reader(*get(name))));
    }
    // An array member, each element read by `reader`.
    template <class Reader>
    auto list(std::string_view name, Reader&& reader) const
        -> std::expected<std::vector<typename decltype(reader(std::declval<const Json&>()))::value_type>,
                         JsonError> {
        const Json* items = TRY(array(name));
        std::vector<typename decltype(reader(std::declval<const Json&>()))::value_type> out;
        out.reserve(items->size());
        for (const auto& item : *items)
            out.push_back(TRY(reader(item)));
        return out;
    }

    // The messages the accessors give, for readers that check a member themselves.
    static JsonError type_error(std::string_view name, std::string_view expected);
    static JsonError range_error(std::string_view name);

private:
    Fields(std::span<const FieldSpec> spec, bool owned) : spec_(spec), owned_(owned) {}
    std::size_t index(std::string_view name) const;
    static std::expected<Fields, JsonError> make(const Json& value, std::span<const FieldSpec> spec,
                                                 RecordForm form, bool owned);

    std::span<const FieldSpec> spec_;
    std::vector<const Json*> values_;
    bool owned_ = false;
};

// Writes JSON text in the order it is given: compact (no whitespace), or indented by two spaces with one
// member or element per line and an empty container kept as "[]" / "{}".
class RecordWriter {
public:
    enum class Layout : std::uint8_t { Compact, Indented };
    explicit RecordWriter(Layout layout = Layout::Compact) : layout_(layout) {}

    RecordWriter& begin_object() { return open('{'); }
    RecordWriter& end_object() { return close('}'); }
    RecordWriter& begin_array() { return open('['); }
    RecordWriter& end_array() { return close(']'); }
    // Names the member the next value belongs to.
    RecordWriter& key(std::string_view name);

    RecordWriter& string(std::string_view text);
    RecordWriter& number(std::uint64_t n);
    RecordWriter& number(std::int64_t n);
    RecordWriter& boolean(bool b);
    RecordWriter& null();
    // Any value, compact with sorted keys (write_compact); its error is kept for finish().
    RecordWriter& json(const Json& value);
    // JSON text written by another writer, as is.
    RecordWriter& raw(std::string_view json_text);

    // One value of a common kind: strings, booleans, integers, Json, std::optional (null when empty),
    // std::vector (an array), a callable taking RecordWriter& (writes the value itself), or a record
    // type with a `write_record(RecordWriter&, const T&)` found by argument-dependent lookup.
    template <class T> RecordWriter& value(const T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            return boolean(v);
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
            return number(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_integral_v<T>) {
            return number(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return string(std::string_view(v));
        } else if constexpr (std::is_same_v<T, Json>) {
            return json(v);
        } else if constexpr (std::is_invocable_v<const T&, RecordWriter&>) {
            v(*this);
            return *this;
        } else if constexpr (requires {
                                 typename T::value_type;
                                 v.has_value();
                             }) {
            return v ? value(*v) : null();
        } else if constexpr (requires {
                                 v.begin();
                                 v.end();
                             }) {
            begin_array();
            for (const auto& item : v)
                value(item);
            return end_array();
        } else {
            write_record(*this, v);
            return *this;
        }
    }
    template <class T> RecordWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    // The text written, or the first value error (a string that is not UTF-8, a json() value that fails).
    std::expected<std::string, JsonError> finish();
    // The text written whatever the errors (a string that is not UTF-8 is written as is), for writers
    // that check the whole text afterwards or whose values cannot fail.
    std::string take() { return std::move(out_); }

private:
    RecordWriter& open(char bracket);
    RecordWriter& close(char bracket);
    void before_value();
    void newline();

    Layout layout_;
    std::string out_;
    std::vector<bool> first_;
    bool after_key_ = false;
    std::string error_;
};

} // namespace nembra::common
