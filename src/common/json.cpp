/*
 * Reads JSON text into a document under stricter rules than the stock parser, writes documents
 * back as compact text, and measures or compares them. Reading screens the raw text first, then
 * lets nlohmann's parser drive event handlers that build the tree and can stop it with an error.
 * Writing is a single walk over the tree that feeds a sink: one sink appends text, the other only
 * counts bytes, so a measured size follows the same rules as the written text. String escaping and
 * string measuring are two separate functions that have to change together. Failures come back as
 * JsonError values.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace nembra::common {
namespace {

// Builds the document from SAX events, refusing what the stock DOM parser lets through.
class StrictSax {
public:
    StrictSax(std::size_t max_depth, bool last_duplicate_wins)
        : max_depth_(max_depth), last_duplicate_wins_(last_duplicate_wins) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    // Refuses what put_scalar could not write back, so a document that was read holds no infinity
    // or NaN.
    bool number_float(Json::number_float_t v, const std::string&) {
        if (!std::isfinite(v)) return fail("number out of range");
        return put(Json(v));
    }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& k) {
        Json& obj = *stack_.back();
        // The old member has to go before the new value arrives, because emplace in place() leaves
        // an existing key untouched. With last_duplicate_wins, {"a":1,"a":2} yields 2; without it
        // the second "a" ends the parse.
        if (obj.contains(k)) {
            if (!last_duplicate_wins_) return fail("duplicate key \"" + k + "\"");
            obj.erase(k);
        }
        // Held until the value event that follows, where place() consumes it.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // The first error is kept, here and in fail(), so a later one cannot hide the cause.
        if (error_.empty()) error_ = std::string(ex.what()) + " (byte " + std::to_string(position) + ")";
        return false;
    }

    Json root;
    std::string error_;

private:
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    // Puts a value where the parse currently stands: as the root when no container is open,
    // otherwise at the end of the innermost array or under the pending key of the innermost
    // object. The returned address is that of the stored value, which open() needs in order to
    // fill the container in place.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto [it, inserted] =
            parent.get_ref<Json::object_t&>().emplace(std::move(pending_key_), std::move(v));
        return &it->second;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        // Counts the container about to open. With a limit of 2, [[1]] passes and [[[1]]] fails at
        // the third bracket, before anything is stored for it.
        if (stack_.size() + 1 > max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_));
        stack_.push_back(place(std::move(container)));
        return true;
    }

    std::size_t max_depth_;
    bool last_duplicate_wins_;
    // Open containers, outermost first, pointing into root. Only the innermost one grows, and its
    // earlier children are already closed, so a reallocation there moves nothing that this stack
    // points to.
    std::vector<Json*> stack_;
    std::string pending_key_;
};

// Shortest round-trip digits laid out like Rust's ryu (serde_json): fixed notation for decimal
// exponents in (-5, 16], otherwise d.ddde±x; whole floats keep a ".0".
void append_double(std::string& out, double v, bool signed_exponent) {
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double.
    // The value must be finite: "inf" has no 'e' to split at, which is why put_scalar checks
    // first.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over: "1.5e+03" gives
    // digits "15" and exponent 3.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // The sign is already out by now, so negative zero becomes "-0.0" and keeps its sign when read
    // again.
    if (digits == "0") {
        out += "0.0";
        return;
    }
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1; // position of the decimal point relative to the digits
    // Whole number: 1500 has digits "15" and kk 4, so two zeros are appended and the result is
    // "1500.0". The ".0" keeps it a float for the next reader.
    if (0 <= kk - length && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12.5".
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // Small fraction: 0.00012 has digits "12" and kk -3, so three zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Exponent form, one digit before the point: 1e16 has kk 17 and comes out as "1e16", or
        // "1e+16" with signed_exponent.
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        if (signed_exponent && kk > 0) out += '+';
        out += std::to_string(kk - 1);
    }
}

std::size_t json_string_size(std::string_view text) {
    std::size_t length = text.size() + 2;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\')
            length += 1;
        else if (c < 0x20)
            length += (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') ? 1 : 5;
    }
    return length;
}

// Where a writer's text goes: kept, or only counted up to a cap.
struct TextSink {
    std::string& out;
    void put(std::string_view s) { out += s; }
    void put(char c) { out += c; }
    void put_string(std::string_view s) { append_json_string(out, s); }
    void put_double(double d, bool signed_exponent) { append_double(out, d, signed_exponent); }
    bool over() const { return false; }
};

// Counts what TextSink would append. A double's length depends on its digits, so it is formatted
// into a scratch string that is reused between numbers.
struct CountSink {
    std::size_t cap;
    std::size_t count = 0;
    std::string scratch;
    void put(std::string_view s) { count += s.size(); }
    void put(char) { ++count; }
    void put_string(std::string_view s) { count += json_string_size(s); }
    void put_double(double d, bool signed_exponent) {
        scratch.clear();
        append_double(scratch, d, signed_exponent);
        count += scratch.size();
    }
    bool over() const { return count > cap; }
};

// A value that is not an array or an object.
template <class Sink>
bool put_scalar(Sink& sink, const Json& v, const JsonTextForm& form, std::string& error) {
    // The form's own filter sees every number first, even a non-finite one that the float case
    // below would refuse. An empty filter accepts all numbers.
    if (v.is_number() && form.number_allowed && !form.number_allowed(v)) {
        error = "number outside the text form";
        return false;
    }
    // Enough for any 64-bit integer: the longest takes 20 characters, and to_chars adds no
    // terminator.
    char digits[24];
    switch (v.type()) {
    case Json::value_t::null:
        sink.put("null");
        return true;
    case Json::value_t::boolean:
        sink.put(v.get<bool>() ? "true" : "false");
        return true;
    case Json::value_t::number_integer:
        sink.put(std::string_view(digits,
                                  std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr));
        return true;
    case Json::value_t::number_unsigned:
        sink.put(std::string_view(digits,
                                  std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr));
        return true;
    case Json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) {
            error = "non-finite number";
            return false;
        }
        sink.put_double(d, form.signed_exponent);
        return true;
    }
    case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // Checked here because the sinks copy or count bytes from 0x80 up without looking at them.
        if (!is_valid_utf8(s)) {
            error = "string is not valid UTF-8";
            return false;
        }
        sink.put_string(s);
        return true;
    }
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    error = "value cannot be written as JSON";
    return false;
}

// Containers through an explicit stack rather than recursion, so any depth that fits in memory is written.
// A counting sink past its cap ends the walk early, successfully.
template <class Sink>
bool write_value(Sink& sink, const Json& value, const JsonTextForm& form, std::string& error) {
    struct Frame {
        const Json* container;
        Json::const_iterator next;
    };
    std::vector<Frame> open;
    // Writes a scalar whole, or writes a container's opening bracket and pushes a frame for the
    // loop to finish. A scalar document therefore leaves the stack empty and the loop never runs.
    // A max_depth of 0 means no limit; with 1, [[1]] fails at the inner bracket.
    auto start = [&](const Json& v) {
        if (sink.over()) return true;
        if (!v.is_structured()) return put_scalar(sink, v, form, error);
        if (form.max_depth != 0 && open.size() >= form.max_depth) {
            error = "nesting too deep";
            return false;
        }
        sink.put(v.is_array() ? '[' : '{');
        open.push_back({&v, v.cbegin()});
        return true;
    };
    if (!start(value)) return false;
    while (!open.empty()) {
        // What lies beyond the cap is not visited, so an invalid string or number there goes
        // unreported.
        if (sink.over()) return true;
        Frame& top = open.back();
        const Json& container = *top.container;
        if (top.next == container.cend()) {
            sink.put(container.is_array() ? ']' : '}');
            open.pop_back();
            continue;
        }
        // The iterator still stands at the beginning only for the first item, so the comma goes
        // before every later one.
        if (top.next != container.cbegin()) sink.put(',');
        // Advances the frame before the item is started, since start() may push a frame and move
        // this one.
        auto item = top.next++;
        if (container.is_object()) {
            const std::string& key = item.key();
            if (!is_valid_utf8(key)) {
                error = "key is not valid UTF-8";
                return false;
            }
            sink.put_string(key);
            sink.put(':');
        }
        if (!start(*item)) return false; // may grow `open`: `top` is not used after this
    }
    return true;
}

// Offsets of integer tokens written "-0" outside strings. The lexer reads them as the integer 0, losing the
// sign; they are read as the float -0.0 instead, so a negative zero is never taken for an unsigned integer.
std::vector<std::size_t> negative_zero_tokens(std::string_view t) {
    std::vector<std::size_t> out;
    // Most texts hold no such pair, and this spares them the scan that follows.
    if (t.find("-0") == std::string_view::npos) return out;
    bool in_string = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '-' && i + 1 < t.size() && t[i + 1] == '0') {
            const std::size_t j = i + 2;
            const bool more =
                j < t.size() && (t[j] == '.' || t[j] == 'e' || t[j] == 'E' || (t[j] >= '0' && t[j] <= '9'));
            if (!more) out.push_back(i);
        }
    }
    return out;
}

} // namespace

std::expected<Json, JsonError> parse_strict(std::string_view text, const ReadOptions& options) {
    if (options.max_bytes != 0 && text.size() > options.max_bytes)
        return std::unexpected(
            JsonError{"document larger than " + std::to_string(options.max_bytes) + " bytes"});
    // nlohmann's lexer takes a raw NUL byte for the end of input, which would let anything follow it;
    // JSON text never holds one (inside strings it must be escaped).
    if (text.find('\0') != std::string_view::npos) return std::unexpected(JsonError{"NUL byte in JSON text"});
    // The lexer also skips a leading UTF-8 byte-order mark, which is not JSON white space.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(JsonError{"byte-order mark before JSON text"});
    // Unlike the writer's max_depth, 0 is not unlimited here: it is raised to 1, which allows a
    // scalar or one flat container.
    StrictSax sax(options.max_depth == 0 ? 1 : options.max_depth, options.last_duplicate_wins);
    std::string rewritten;
    if (auto zeros = negative_zero_tokens(text); !zeros.empty()) {
        rewritten.reserve(text.size() + 2 * zeros.size());
        std::size_t from = 0;
        // Copies up to and including each "-0", then adds the fraction: [-0,1] becomes [-0.0,1].
        // Offsets are ascending, so one pass is enough.
        for (std::size_t at : zeros) {
            rewritten.append(text, from, at + 2 - from);
            rewritten += ".0";
            from = at + 2;
        }
        rewritten.append(text, from);
        // From here the view points into rewritten, which must stay alive until the parse is done.
        text = rewritten;
    }
    bool ok = false;
    try {
        // The final true makes the parser refuse anything but white space after the document.
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& ex) {
        // Exceptions thrown during the parse, such as a failed allocation, end here and become an
        // ordinary error.
        return std::unexpected(JsonError{ex.what()});
    }
    if (!ok) return std::unexpected(JsonError{sax.error_.empty() ? "invalid JSON" : sax.error_});
    return std::move(sax.root);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control
        // characters below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

std::expected<void, JsonError> append_json_text(std::string& out, const Json& value,
                                                const JsonTextForm& form) {
    TextSink sink{out};
    std::string error;
    // Text is appended as the walk goes, so after a failure out still holds the part written
    // before it.
    if (!write_value(sink, value, form, error)) return std::unexpected(JsonError{error});
    return {};
}

std::expected<std::size_t, JsonError> json_text_size(const Json& value, const JsonTextForm& form,
                                                     std::size_t cap) {
    CountSink sink{cap};
    std::string error;
    if (!write_value(sink, value, form, error)) return std::unexpected(JsonError{error});
    // Any size past the cap is reported as cap + 1: [1,2] with cap 3 stops at the fourth byte and
    // gives 4. The addition cannot wrap, as no count exceeds the largest possible cap.
    return sink.over() ? cap + 1 : sink.count;
}

std::expected<std::string, JsonError> write_compact(const Json& value) {
    std::string out;
    TRY(append_json_text(out, value, {}));
    return out;
}

std::expected<std::size_t, JsonError> compact_size(const Json& value) {
    return json_text_size(value, {});
}

// Size including the quotes and escapes, without building a Json value for the string.
std::expected<std::size_t, JsonError> compact_string_size(std::string_view text) {
    if (!is_valid_utf8(text)) return std::unexpected(JsonError{"string is not valid UTF-8"});
    return json_string_size(text);
}

namespace {

bool integers_equal(const Json& a, const Json& b) {
    // nlohmann stores integers as signed or unsigned, and is_number_integer is true for both. With
    // the same storage the values compare directly.
    if (a.is_number_unsigned() == b.is_number_unsigned())
        return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                      : a.get<std::int64_t>() == b.get<std::int64_t>();
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    auto sv = s.get<std::int64_t>();
    // The sign test comes first because the cast would make -1 equal to 18446744073709551615.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

} // namespace

bool json_equal(const Json& a, const Json& b) {
    return json_equal_by(a, b, [](const Json& x, const Json& y) {
        // The parser stores 1 as unsigned while code may store it as signed, so integers compare
        // by value. An integer and a float stay different, 1 and 1.0 included, where nlohmann's
        // own == would call them equal.
        if (x.is_number_integer() && y.is_number_integer()) return integers_equal(x, y);
        if (x.type() != y.type()) return false;
        if (x.is_number_float()) return x.get<double>() == y.get<double>();
        return x == y;
    });
}

// Nesting measured as parse_strict limits it: a scalar is 0, [] is 1 and [[1]] is 2. Uses its own
// stack, so deep documents do not exhaust the call stack.
std::size_t json_depth(const Json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        // Copied out, because the entry is popped and the pushes below may reallocate the vector.
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *v)
            todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

} // namespace nembra::common
