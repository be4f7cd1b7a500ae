// The AI plan document (the one form in which a proposed action reaches the local tool core), its
// embedded schema, and what happens to a step's result before the user sees it. Pure functions on JSON
// values: no state, no input or output, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace nembra::assistant {

using common::Json;

// Compact serialisation of a plan that is to be checked, at most (inclusive).
inline constexpr std::size_t kMaxPlanBytes = 2'400'000;
// Compact serialisation of a redacted result, at most (inclusive).
inline constexpr std::size_t kMaxPayloadBytes = 32'768;
// Deepest level below the root (depth 0) that redaction keeps; anything deeper becomes null.
inline constexpr std::uint64_t kRedactionDepth = 16;

// The AI plan schema (draft 2020-12): {v: 1, steps: at most 10 steps, summary: 1 to 500 characters},
// each step exactly {tool_id, action_id, input, requires_consent: true}.
std::string_view ai_plan_schema_text();

// One step of a plan read by read_ai_plan; its `requires_consent` was true, as every valid step's is.
struct AiPlanStep {
    std::string tool_id; // in the tool id form
    std::string action_id;
    Json input; // an object of at most 100 members
};

// A plan that passed read_ai_plan: holding one means the document was valid.
struct AiPlan {
    std::vector<AiPlanStep> steps; // at most 10
    std::string summary;
};

// The plan was refused: too large, or not valid against the embedded schema. Carries no detail.
struct PlanInvalid {
    friend bool operator==(const PlanInvalid&, const PlanInvalid&) = default;
};

// The one reading of a plan document: its compact form serialises and holds at most kMaxPlanBytes, then
// the embedded schema (compiled once per process) accepts it; the value is then read into an AiPlan.
std::expected<AiPlan, PlanInvalid> read_ai_plan(const Json& plan);

// Whether read_ai_plan accepts the value.
bool is_valid_ai_plan(const Json& plan);

// The result could not be shown: too large after redaction, or not serialisable. Carries no detail; the
// caller words it.
struct PayloadError {
    friend bool operator==(const PayloadError&, const PayloadError&) = default;
};

// redact_paths at depth 0, then the size test on the compact form (at most kMaxPayloadBytes).
std::expected<Json, PayloadError> prepare_ai_payload(Json result);

// Masks in place: below depth 16 everything becomes null; strings holding ":\" or starting with
// "/home/" or "/Users/" become "[chemin masqué]"; the values of members named path, bytes, handle,
// file_path, file_handle or ending in "_base64" become "[masqué]". Callers start at depth 0.
void redact_paths(Json& value, std::uint64_t depth);

// The string members of a result object whose name ends in "_base64", unredacted; empty for any other
// value.
std::map<std::string, std::string> base64_outputs(const Json& result);

} // namespace nembra::assistant
