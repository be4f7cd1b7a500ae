// The engine's compact JSON text. Its bytes feed the workflow digest and the action fingerprints, so its
// form is fixed here: the common compact text (object keys in byte order, only the required string escapes,
// integers in decimal, doubles in their shortest form with positional notation for decimal exponents -5 to
// 15) with exponents written d.ddde+X / d.ddde-X. Every size the engine measures (document, step input,
// step output) is a length of this text. Strings inside the text are common::append_json_string's.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace nembra::workflows {

using common::Json;

// Deepest nesting the writer follows; deeper values fail.
inline constexpr std::size_t digest_max_depth = 512;

// Appends the value. Fails on a string that is not UTF-8, a non-finite double (never in a parsed value)
// or nesting deeper than digest_max_depth; `out` then holds a partial text.
std::expected<void, common::JsonError> append_digest_json(std::string& out, const Json& value);

std::expected<std::string, common::JsonError> write_digest_json(const Json& value);

// Length of write_digest_json(value) without keeping the text; stops counting once above `cap` and then
// gives cap + 1.
std::expected<std::size_t, common::JsonError> digest_json_size(const Json& value, std::size_t cap);

} // namespace nembra::workflows
