// Schema checks of documents whose action value schemas nest deeper than the validator recurses.
#pragma once

#include <string_view>

#include "common/schema.hpp"
#include "contract/records.hpp"

namespace nembra::contract::detail {

// The verdict of `schema` on `document`, also where an action's input or output schema nests deeper
// than the validator's own recursion bound. The schemas set no depth limit on value schemas (the depth
// rule is a later invariant), so a deep one must still get the schema's real verdict. Such value
// schemas are checked in pieces: each piece is cut off a few dozen levels down, replaced by a small
// valid value schema, and checked on its own against the value-schema definition, which applies the
// same way wherever it sits. `actions_holder` names the member of `document` that holds `actions`
// (empty: `document` itself). Documents nested deeper than kMaxWalkDepth are invalid.
bool is_valid_with_deep_value_schemas(const common::CompiledSchema& schema, const Json& document,
                                      std::string_view actions_holder);

} // namespace nembra::contract::detail
