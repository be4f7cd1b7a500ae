// Size limit, schema, typed reading and cross-field rules for a package's manifest and contract.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "contract/records.hpp"

namespace nembra::contract {

// One issue: kind "LIMIT", "SCHEMA" or "INVARIANT", the JSON Pointer of the failing value (always empty
// here: the document as a whole) and the fixed message of the kind.
struct ValidationError {
    std::string kind;
    std::string path;
    std::string message;
    friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// The error side always holds exactly one entry: the first stage that failed.
using ValidationErrors = std::vector<ValidationError>;

std::expected<Manifest, ValidationErrors> validate_manifest(const Json& document);
std::expected<Contract, ValidationErrors> validate_contract(const Json& document);

// Cross-field rules of one value schema at the given nesting depth (0 for an action's own schema):
// ordered bound pairs, `required` names among `properties`, `enum` numbers within ±(2^53 - 1), and no
// nesting below depth 16.
bool check_schema_bounds(const Json& schema, std::size_t depth);

// Byte length of the compact text of a value (as common::write_compact writes it), measured without
// recursion so that any nesting depth is safe; nothing when the value cannot be written.
std::expected<std::size_t, common::JsonError> compact_length(const Json& value);

} // namespace nembra::contract
