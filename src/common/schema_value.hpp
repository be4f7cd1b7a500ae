// Number and value comparison with JSON Schema meaning (numbers by value: 1 equals 1.0).
// Private to the schema module. Everything here is iterative and never throws.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/json.hpp"

namespace nembra::common::schema_detail {

struct Number {
    enum class Kind { Signed, Unsigned, Float };
    Kind kind = Kind::Signed;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
};

// The number held by a JSON value, or nothing for other kinds.
std::optional<Number> number_of(const Json& value);

// Exact comparison across kinds (no rounding of large integers); unordered when a NaN is involved.
std::partial_ordering compare(const Number& a, const Number& b);

// True for any finite number without a fractional part, 1000.0 included.
bool is_integral(const Number& n);

// True when value is an integer multiple of divisor (divisor > 0). Exact when both are integral;
// otherwise the quotient is allowed the rounding error of the decimal-to-binary conversions.
bool is_multiple_of(const Number& value, const Number& divisor);

// Equality as JSON Schema defines it for enum, const and uniqueItems: numbers by value, strings byte by
// byte, arrays in order, objects member by member.
bool schema_equal(const Json& a, const Json& b);

// A hash consistent with schema_equal.
std::size_t schema_hash(const Json& value);

} // namespace nembra::common::schema_detail
