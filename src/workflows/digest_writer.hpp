// The engine's compact JSON writer. Its bytes feed the workflow digest and the action fingerprints, so
// its rules are fixed here and kept apart from the common writer: object keys in byte order, only the
// required string escapes, integers in decimal, doubles in their shortest form with positional
// notation for decimal exponents -5 to 15 and otherwise d.ddde+X / d.ddde-X. Every size the engine
// measures (document, step input, step output) is a length of this text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace nembra::workflows {

using common::Json;

struct DigestWriteError {
    std::string detail;
};

// Deepest nesting the writer follows; deeper values fail instead of exhausting the stack.
inline constexpr std::size_t digest_max_depth = 512;

// Appends the value. Fails on a string that is not UTF-8, a non-finite double (never in a parsed value)
// or nesting deeper than digest_max_depth; `out` then holds a partial text.
std::expected<void, DigestWriteError> append_digest_json(std::string& out, const Json& value);

std::expected<std::string, DigestWriteError> write_digest_json(const Json& value);

// Length of write_digest_json(value) without keeping the text; stops counting once above `cap` and then
// gives cap + 1.
std::expected<std::size_t, DigestWriteError> digest_json_size(const Json& value, std::size_t cap);

// A double as the writer writes it (finite values only).
void append_digest_double(std::string& out, double value);

// A string between quotation marks with the writer's escapes; assumes UTF-8.
void append_digest_string(std::string& out, std::string_view text);

} // namespace nembra::workflows
