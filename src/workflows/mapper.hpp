// Value mapping between steps: JSON pointers, schema walks, the static bindings check and the run-time
// construction of a step's input.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "workflows/action_catalog.hpp"
#include "workflows/codes.hpp"
#include "workflows/document.hpp"

namespace nembra::workflows {

using Tokens = std::vector<std::string>;
// Node id -> stored output of that node's step.
using StoredOutputs = std::map<std::string, Json, std::less<>>;

inline constexpr std::size_t pointer_max_bytes = 1024;
inline constexpr std::size_t sample_max_depth = 16;
inline constexpr std::uint64_t sample_max_items = 1000;
inline constexpr std::uint64_t sample_max_length = 1048576;
inline constexpr std::size_t step_input_max_bytes = 1048576;
inline constexpr double sample_default_maximum = 9007199254740991.0;
// The per-level bounds above multiply through nested arrays; one sample never builds more than this.
inline constexpr std::size_t sample_budget_values = 100000;
inline constexpr std::size_t sample_budget_bytes = 8 * 1048576;
// Nesting followed by schema_compatible; deeper schemas are treated as incompatible.
inline constexpr std::size_t compatible_max_depth = 64;

// RFC 6901 tokens, unescaped; InvalidPointer for a text over 1024 bytes, without a leading "/", or with
// a "~" not followed by "0" or "1".
std::expected<Tokens, WorkflowCode> parse_pointer(std::string_view pointer);

// A token that selects an array element: "0" to "999" without a leading zero.
std::optional<std::size_t> array_index(std::string_view token);

std::expected<const Json*, WorkflowCode> schema_at_pointer(const Json& schema, const Tokens& tokens);

// Places `value` at the tokens inside `target`, creating objects and arrays as the schema's "type"
// says. On failure the target may be half changed.
std::expected<void, WorkflowCode> place_at_pointer(Json& target, const Json& schema, const Tokens& tokens,
                                                   Json value);

bool schema_compatible(const Json& source, const Json& target);

struct SampleBudget {
    std::size_t values = 0;
    std::size_t bytes = 0;
};

std::expected<Json, WorkflowCode> sample_from_schema(const Json& schema, std::size_t depth);
std::expected<Json, WorkflowCode> sample_from_schema(const Json& schema, std::size_t depth,
                                                     SampleBudget& budget);

// Compiles the schema afresh; false when it does not compile or the value fails it.
bool validate_value(const Json& schema, const Json& value);

// The static check of every node's bindings against the resolved actions (same order as the nodes).
std::expected<void, WorkflowCode> check_bindings(const Workflow& workflow,
                                                 const std::vector<ValidatedAction>& actions);

// RFC 6901 evaluation inside a value; nothing when the pointer designates nothing.
const Json* value_at_pointer(const Json& value, std::string_view pointer);

std::expected<Json, WorkflowCode> build_step_input(const Node& node, const ValidatedAction& action,
                                                   const StoredOutputs& outputs);

} // namespace nembra::workflows
