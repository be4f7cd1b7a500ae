/*
 * Gives the validator one meaning for numbers across three storage kinds, then builds equality and
 * hashing on it. A JSON number is first copied into a Number, and integers are widened to 128 bits
 * so that signed, unsigned and integral floating values meet without rounding. The two sides must
 * stay in step: values that schema_equal calls equal have to produce the same schema_hash, so a
 * change to how numbers compare needs a matching change in how they are hashed.
 */
#include "common/schema_value.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace nembra::common::schema_detail {

namespace {

using Wide = __int128;

// These powers of two are exact as doubles. The first two bound the range of the stored integers,
// and the third stays inside what a signed 128-bit integer can hold.
constexpr double kTwo63 = 0x1p63;
constexpr double kTwo64 = 0x1p64;
constexpr double kTwo126 = 0x1p126;

// The caller must have ruled out Float, as n.i would otherwise be read although it does not hold
// the value.
Wide wide_of_integer(const Number& n) {
    return n.kind == Number::Kind::Unsigned ? static_cast<Wide>(n.u) : static_cast<Wide>(n.i);
}

double double_of(const Number& n) {
    switch (n.kind) {
    case Number::Kind::Signed:
        return static_cast<double>(n.i);
    case Number::Kind::Unsigned:
        return static_cast<double>(n.u);
    case Number::Kind::Float:
        return n.d;
    }
    return n.d;
}

// Integer x against a non-NaN double d, exactly.
std::partial_ordering compare_integer_double(Wide x, double d) {
    // The two range checks also make the cast below defined, since a double outside the range of
    // Wide must not be converted.
    if (d >= kTwo64) return std::partial_ordering::less;
    if (d < -kTwo63) return std::partial_ordering::greater;
    const double floor_d = std::floor(d);
    const Wide f = static_cast<Wide>(floor_d);
    // Once x equals the floor, a fraction in d decides: 2 against 2.5 is less, while -2 against
    // -2.5 has floor -3 and is greater.
    if (x < f) return std::partial_ordering::less;
    if (x > f) return std::partial_ordering::greater;
    return d == floor_d ? std::partial_ordering::equivalent : std::partial_ordering::less;
}

// The value as a 128-bit integer when it is integral and small enough to hold exactly.
std::optional<Wide> wide_of(const Number& n) {
    if (n.kind != Number::Kind::Float) return wide_of_integer(n);
    if (!is_integral(n) || std::fabs(n.d) >= kTwo126) return std::nullopt;
    return static_cast<Wide>(n.d);
}

// The shifts of h make the result depend on the order in which values are mixed in.
std::size_t mix(std::size_t h, std::size_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

} // namespace

std::optional<Number> number_of(const Json& value) {
    Number n;
    switch (value.type()) {
    case Json::value_t::number_integer:
        n.kind = Number::Kind::Signed;
        n.i = value.get_ref<const Json::number_integer_t&>();
        return n;
    case Json::value_t::number_unsigned:
        n.kind = Number::Kind::Unsigned;
        n.u = value.get_ref<const Json::number_unsigned_t&>();
        return n;
    case Json::value_t::number_float:
        n.kind = Number::Kind::Float;
        n.d = value.get_ref<const Json::number_float_t&>();
        return n;
    default:
        return std::nullopt;
    }
}

std::partial_ordering compare(const Number& a, const Number& b) {
    const bool af = a.kind == Number::Kind::Float;
    const bool bf = b.kind == Number::Kind::Float;
    if ((af && std::isnan(a.d)) || (bf && std::isnan(b.d))) return std::partial_ordering::unordered;
    if (!af && !bf) return wide_of_integer(a) <=> wide_of_integer(b);
    if (af && bf) return a.d <=> b.d;
    if (!af) return compare_integer_double(wide_of_integer(a), b.d);
    // Compares with the operands swapped, then `0 <=>` turns less into greater and back.
    return 0 <=> compare_integer_double(wide_of_integer(b), a.d);
}

bool is_integral(const Number& n) {
    if (n.kind != Number::Kind::Float) return true;
    return std::isfinite(n.d) && n.d == std::floor(n.d);
}

bool is_multiple_of(const Number& value, const Number& divisor) {
    const double vd = double_of(value);
    const double md = double_of(divisor);
    // Written as !(md > 0) so that zero and negative divisors are refused together.
    if (!std::isfinite(vd) || !std::isfinite(md) || !(md > 0)) return false;
    if (is_integral(value) && is_integral(divisor)) {
        const auto v = wide_of(value);
        const auto m = wide_of(divisor);
        if (v && m) return *m != 0 && *v % *m == 0;
        if (v) return *v == 0;         // divisor beyond every value that fits
        return std::fmod(vd, md) == 0; // fmod is exact on doubles
    }
    // For 0.3 over 0.1 the quotient is 2.9999999999999996, about 4.4e-16 from 3 and within the
    // tolerance of about 2.7e-15. An overflowing quotient falls back to fmod.
    const double q = vd / md;
    if (!std::isfinite(q)) return std::fmod(vd, md) == 0;
    // Decimal fractions such as 0.0001 are not exact in binary: allow a few units of rounding.
    return std::fabs(q - std::nearbyint(q)) <= 4 * DBL_EPSILON * std::fabs(q);
}

bool schema_equal(const Json& a, const Json& b) {
    return common::json_equal_by(a, b, [](const Json& x, const Json& y) {
        // Numbers are compared before the types are, because 1 and 1.0 have different types. NaN
        // is unordered, so it does not equal even itself.
        if (x.is_number() && y.is_number())
            return compare(*number_of(x), *number_of(y)) == std::partial_ordering::equivalent;
        return x.type() == y.type() && x == y;
    });
}

std::size_t schema_hash(const Json& value) {
    std::size_t h = 0;
    // An explicit stack replaces recursion, so deep nesting uses heap and not call stack.
    std::vector<const Json*> todo{&value};
    while (!todo.empty()) {
        const Json* v = todo.back();
        todo.pop_back();
        if (v->is_number()) {
            // Equal numbers of different kinds share their double image (-0 folded onto 0).
            double d = double_of(*number_of(*v));
            // The test is true for -0.0 as well, and the assignment stores +0.0, whose bits
            // differ.
            if (d == 0) d = 0;
            std::uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof bits);
            h = mix(h, 0x11 ^ bits);
            continue;
        }
        h = mix(h, static_cast<std::size_t>(v->type()));
        switch (v->type()) {
        case Json::value_t::boolean:
            h = mix(h, v->get_ref<const Json::boolean_t&>() ? 1 : 2);
            break;
        case Json::value_t::string:
            h = mix(h, std::hash<std::string>{}(v->get_ref<const Json::string_t&>()));
            break;
        case Json::value_t::array:
            // Mixing in the size separates containers whose flattened contents would look alike,
            // such as [[],1] and [[1]].
            h = mix(h, v->size());
            for (const auto& element : v->get_ref<const Json::array_t&>())
                todo.push_back(&element);
            break;
        case Json::value_t::object:
            h = mix(h, v->size());
            for (const auto& [key, member] : v->get_ref<const Json::object_t&>()) {
                h = mix(h, std::hash<std::string>{}(key));
                todo.push_back(&member);
            }
            break;
        default:
            break;
        }
    }
    return h;
}

} // namespace nembra::common::schema_detail
