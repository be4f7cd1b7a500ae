/*
 * Reads named members out of a parsed JSON value and writes JSON text piece by piece. Reading
 * checks the whole record's shape first, filling one pointer slot per declared field, and the
 * accessors then look up a slot by name and check its kind and range. The slots point into the
 * caller's value, which must outlive the reader; a consumed value may also be moved from. Writing
 * appends to one string, with a stack of flags placing commas and indentation. Value errors are
 * held until the end, so calls can be chained.
 */
#include "common/record.hpp"

#include <cassert>

#include "common/utf8.hpp"

namespace nembra::common {

namespace {

JsonError prefixed(std::string_view record, std::string message) {
    if (record.empty()) return JsonError{std::move(message)};
    return JsonError{std::string(record) + ": " + std::move(message)};
}

} // namespace

std::expected<Fields, JsonError> Fields::make(const Json& value, std::span<const FieldSpec> spec,
                                              RecordForm form, bool owned) {
    Fields out(spec, owned);
    // A slot left null means the field was absent; a field present as JSON null gets a non-null
    // pointer.
    out.values_.assign(spec.size(), nullptr);
    if (value.is_object()) {
        for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
            std::size_t i = 0;
            while (i < spec.size() && spec[i].name != key)
                ++i;
            if (i == spec.size())
                return std::unexpected(prefixed(form.record, "unknown field `" + key + "`"));
            out.values_[i] = &item;
        }
    } else if (value.is_array() && form.allow_array) {
        // Without an explicit minimum, the leading required fields set it: for required, required,
        // optional it is 2, so arrays of 2 or 3 elements pass.
        std::size_t min = form.min_array;
        if (min == 0)
            while (min < spec.size() && spec[min].required)
                ++min;
        if (value.size() < min || value.size() > spec.size())
            return std::unexpected(prefixed(form.record, "invalid length " + std::to_string(value.size())));
        for (std::size_t i = 0; i < value.size(); ++i)
            out.values_[i] = &value[i];
    } else {
        return std::unexpected(prefixed(form.record, "invalid type: expected a record"));
    }
    // Still needed after the array length check: with required, optional, required the minimum is
    // 1, and a one-element array is caught here.
    for (std::size_t i = 0; i < spec.size(); ++i)
        if (spec[i].required && out.values_[i] == nullptr)
            return std::unexpected(
                prefixed(form.record, "missing field `" + std::string(spec[i].name) + "`"));
    return out;
}

std::expected<Fields, JsonError> Fields::read(const Json& value, std::span<const FieldSpec> spec,
                                              RecordForm form) {
    return make(value, spec, form, false);
}

std::expected<Fields, JsonError> Fields::consume(Json& value, std::span<const FieldSpec> spec,
                                                 RecordForm form) {
    return make(value, spec, form, true);
}

std::size_t Fields::index(std::string_view name) const {
    std::size_t i = 0;
    while (i < spec_.size() && spec_[i].name != name)
        ++i;
    // The name must be in the spec, since get() indexes values_ with this result unchecked.
    assert(i < spec_.size() && "field not declared in the record's spec");
    return i;
}

Json* Fields::take(std::string_view name) const {
    assert(owned_ && "take() needs a consumed record");
    return const_cast<Json*>(get(name));
}

bool Fields::absent(std::string_view name) const {
    const Json* v = get(name);
    return v == nullptr || v->is_null();
}

JsonError Fields::type_error(std::string_view name, std::string_view expected) {
    return JsonError{"invalid type for `" + std::string(name) + "`: expected " + std::string(expected)};
}

JsonError Fields::range_error(std::string_view name) {
    return JsonError{"`" + std::string(name) + "` out of range"};
}

std::expected<std::string, JsonError> Fields::string(std::string_view name) const {
    const Json* v = get(name);
    if (v == nullptr || !v->is_string()) return std::unexpected(type_error(name, "a string"));
    // Moving leaves the member a string with unspecified contents, so read each consumed field
    // once.
    if (owned_) return std::move(const_cast<Json*>(v)->get_ref<std::string&>());
    return v->get<std::string>();
}

std::expected<bool, JsonError> Fields::boolean(std::string_view name) const {
    const Json* v = get(name);
    if (v == nullptr || !v->is_boolean()) return std::unexpected(type_error(name, "a boolean"));
    return v->get<bool>();
}

std::expected<std::uint64_t, JsonError> Fields::u64(std::string_view name, std::uint64_t max) const {
    return read_unsigned(get(name), name, max);
}

std::expected<std::uint64_t, JsonError> read_unsigned(const Json* v, std::string_view name,
                                                      std::uint64_t max) {
    // Unsigned goes first because is_number_integer() is true for both kinds, and values above
    // INT64_MAX would not survive the signed path.
    if (v != nullptr && v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > max) return std::unexpected(Fields::range_error(name));
        return n;
    }
    if (v != nullptr && v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        // The sign is tested before the cast: -1 would become 18446744073709551615 and pass the
        // default max.
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(Fields::range_error(name));
        return static_cast<std::uint64_t>(n);
    }
    return std::unexpected(Fields::type_error(name, "an unsigned integer"));
}

std::expected<std::uint8_t, JsonError> Fields::u8(std::string_view name) const {
    // The bound of 255 makes the narrowing lossless; 256 gives a range error.
    return static_cast<std::uint8_t>(TRY(u64(name, 255)));
}

std::expected<const Json*, JsonError> Fields::array(std::string_view name) const {
    const Json* v = get(name);
    if (v == nullptr || !v->is_array()) return std::unexpected(type_error(name, "an array"));
    return v;
}

std::expected<std::vector<std::string>, JsonError> Fields::strings(std::string_view name) const {
    const Json* items = TRY(array(name));
    std::vector<std::string> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        // The error names the field, not the element. In a consumed record, strings before the bad
        // element have already been moved out.
        if (!item.is_string()) return std::unexpected(type_error(name, "a string"));
        if (owned_) {
            out.push_back(std::move(const_cast<Json&>(item).get_ref<std::string&>()));
        } else {
            out.push_back(item.get<std::string>());
        }
    }
    return out;
}

std::expected<Json, JsonError> Fields::json(std::string_view name, std::size_t max_depth) const {
    const Json* v = get(name);
    if (v == nullptr) return std::unexpected(type_error(name, "a value"));
    // Checked before the copy or move, so a refused value stays intact. A max_depth of 0 accepts
    // scalars only; [[1]] needs 2.
    if (json_depth(*v) > max_depth)
        return std::unexpected(JsonError{"`" + std::string(name) + "` nested too deep"});
    // The moved-from member becomes null, so absent() is true for it afterwards.
    if (owned_) return std::move(*const_cast<Json*>(v));
    return *v;
}

RecordWriter& RecordWriter::open(char bracket) {
    // Runs before the push because the comma belongs to the enclosing container, not the new one.
    before_value();
    out_ += bracket;
    first_.push_back(true);
    return *this;
}

RecordWriter& RecordWriter::close(char bracket) {
    const bool empty = first_.back();
    // Popped before newline() so the closing bracket lines up with the parent's indentation. A
    // container must be open here.
    first_.pop_back();
    if (layout_ == Layout::Indented && !empty) newline();
    out_ += bracket;
    return *this;
}

void RecordWriter::newline() {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
}

// Puts the separator before a key or value. For {"a":1,"b":2}, key a finds the flag true and
// clears it, 1 follows its key and adds nothing, and key b finds it false and writes the comma.
void RecordWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (layout_ == Layout::Indented) newline();
}

// The name must be valid UTF-8: unlike string(), nothing here checks it.
RecordWriter& RecordWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_ += layout_ == Layout::Indented ? ": " : ":";
    after_key_ = true;
    return *this;
}

RecordWriter& RecordWriter::string(std::string_view text) {
    // Only the first error is kept, and the text is still appended for take().
    if (error_.empty() && !is_valid_utf8(text)) error_ = "invalid UTF-8 in a string";
    before_value();
    append_json_string(out_, text);
    return *this;
}

RecordWriter& RecordWriter::number(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

RecordWriter& RecordWriter::number(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

RecordWriter& RecordWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

RecordWriter& RecordWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

RecordWriter& RecordWriter::json(const Json& value) {
    auto text = write_compact(value);
    if (!text) {
        if (error_.empty()) error_ = text.error().message;
        // The placeholder keeps the text well formed after a failed value, since a key may already
        // be written.
        return raw("null");
    }
    return raw(*text);
}

// The text must be exactly one JSON value, as it gets one separator; it is not re-indented in the
// indented layout.
RecordWriter& RecordWriter::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
    return *this;
}

std::expected<std::string, JsonError> RecordWriter::finish() {
    if (!error_.empty()) return std::unexpected(JsonError{error_});
    // Moves the text out, so call it once, after closing every container.
    return std::move(out_);
}

} // namespace nembra::common
