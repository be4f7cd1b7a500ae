// JSON Schema (draft 2020-12) validation for the schemas the program embeds and the value schemas
// tools declare. Verdict only; safe on hostile schemas and instances.
//
// Keywords: $schema (draft 2020-12 only, also inside subschemas), $id (root only), $defs, definitions,
// $ref (to "#" or a "#/..." JSON pointer into the same document, ~0 ~1 and %XX decoded), type, const,
// enum, properties, required, additionalProperties, patternProperties, propertyNames, minProperties,
// maxProperties, dependentRequired, dependentSchemas, items, prefixItems, contains, minContains,
// maxContains, minItems, maxItems, uniqueItems, minLength, maxLength, pattern, minimum, maximum,
// exclusiveMinimum, exclusiveMaximum, multipleOf, allOf, anyOf, oneOf, not, if/then/else, and boolean
// schemas. Annotations (title, description, default, format...) and unknown keywords are ignored;
// unevaluatedProperties, unevaluatedItems, $dynamicRef and $recursiveRef are refused at compile time.
// Semantics: lengths in code points; "integer" admits 1000.0; const, enum and uniqueItems compare
// numbers by value (1 equals 1.0); number bounds and integer multipleOf are exact; patterns are
// ECMA-262 style (PCRE2), searched, `$` only at the very end.
// Limits: evaluation deeper than 512 schema/instance steps, or longer than a fixed step budget, makes
// the instance invalid; schemas nested more than 256 subschemas deep are refused.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/json.hpp"

namespace nembra::common {

struct SchemaError {
    std::string message;
};

class CompiledSchema {
public:
    // Compiles a schema document; fails on keywords or values it cannot honour.
    static std::expected<CompiledSchema, SchemaError> compile(const Json& schema);

    // True when the instance satisfies the schema. Never throws; a pattern that cannot be evaluated
    // (PCRE2 error or match limit) counts as a mismatch.
    bool is_valid(const Json& instance) const;

    CompiledSchema(CompiledSchema&&) noexcept;
    CompiledSchema& operator=(CompiledSchema&&) noexcept;
    ~CompiledSchema();

    struct Impl;

private:
    explicit CompiledSchema(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace nembra::common
