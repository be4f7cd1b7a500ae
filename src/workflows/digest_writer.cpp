#include "workflows/digest_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace nembra::workflows {
namespace {

// Output sink that either keeps the text or only counts it, stopping at a cap.
struct Sink {
    std::string* text = nullptr;
    std::size_t count = 0;
    std::size_t cap = static_cast<std::size_t>(-1);
    std::string scratch;

    void put(std::string_view s) {
        count += s.size();
        if (text) text->append(s);
    }
    void put(char c) {
        ++count;
        if (text) text->push_back(c);
    }
    bool over() const { return text == nullptr && count > cap; }
};

bool write(Sink& sink, const Json& v, std::size_t depth, std::string& error) {
    if (sink.over()) return true;
    switch (v.type()) {
    case Json::value_t::null:
        sink.put("null");
        return true;
    case Json::value_t::boolean:
        sink.put(v.get<bool>() ? "true" : "false");
        return true;
    case Json::value_t::number_integer:
        sink.put(std::to_string(v.get<std::int64_t>()));
        return true;
    case Json::value_t::number_unsigned:
        sink.put(std::to_string(v.get<std::uint64_t>()));
        return true;
    case Json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) {
            error = "non-finite number";
            return false;
        }
        sink.scratch.clear();
        append_digest_double(sink.scratch, d);
        sink.put(sink.scratch);
        return true;
    }
    case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (!common::is_valid_utf8(s)) {
            error = "string is not UTF-8";
            return false;
        }
        sink.scratch.clear();
        append_digest_string(sink.scratch, s);
        sink.put(sink.scratch);
        return true;
    }
    case Json::value_t::array:
    case Json::value_t::object:
        break;
    default:
        error = "value kind";
        return false; // binary and discarded values never come from the reader
    }
    if (depth >= digest_max_depth) {
        error = "nesting too deep";
        return false;
    }
    if (v.is_array()) {
        sink.put('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) sink.put(',');
            first = false;
            if (!write(sink, item, depth + 1, error)) return false;
            if (sink.over()) return true;
        }
        sink.put(']');
        return true;
    }
    sink.put('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) sink.put(',');
        first = false;
        if (!common::is_valid_utf8(it.key())) {
            error = "key is not UTF-8";
            return false;
        }
        sink.scratch.clear();
        append_digest_string(sink.scratch, it.key());
        sink.put(sink.scratch);
        sink.put(':');
        if (!write(sink, it.value(), depth + 1, error)) return false;
        if (sink.over()) return true;
    }
    sink.put('}');
    return true;
}

} // namespace

void append_digest_string(std::string& out, std::string_view text) {
    // The common writer's escapes are the digest's: the minimal set, controls as lower-case \u00xx.
    common::append_json_string(out, text);
}

void append_digest_double(std::string& out, double v) {
    if (v == 0.0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v < 0) {
        out += '-';
        v = -v;
    }
    // Shortest round-trip digits d1..dn with d1's decimal exponent E.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    int exp10 = 0;
    auto exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    const int n = static_cast<int>(digits.size());
    if (exp10 >= -5 && exp10 <= 15) {
        if (exp10 < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        } else if (exp10 <= n - 2) {
            out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exp10 + 1));
        } else {
            out += digits;
            out.append(static_cast<std::size_t>(exp10 - n + 1), '0');
            out += ".0";
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
}

std::expected<void, DigestWriteError> append_digest_json(std::string& out, const Json& value) {
    Sink sink;
    sink.text = &out;
    std::string error;
    if (!write(sink, value, 0, error)) return std::unexpected(DigestWriteError{error});
    return {};
}

std::expected<std::string, DigestWriteError> write_digest_json(const Json& value) {
    std::string out;
    TRY(append_digest_json(out, value));
    return out;
}

std::expected<std::size_t, DigestWriteError> digest_json_size(const Json& value, std::size_t cap) {
    Sink sink;
    sink.cap = cap;
    std::string error;
    if (!write(sink, value, 0, error)) return std::unexpected(DigestWriteError{error});
    return sink.over() ? cap + 1 : sink.count;
}

} // namespace nembra::workflows
