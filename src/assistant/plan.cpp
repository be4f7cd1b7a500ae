/*
 * Guards both directions of the assistant's data: plans coming in and tool results going out. An
 * incoming plan is measured, checked against the embedded schema and only then copied into typed
 * steps. An outgoing result has paths and sensitive members masked before it is measured, while
 * base64_outputs extracts file contents from a result that has not been masked.
 */
#include "assistant/plan.hpp"

#include <optional>

#include "assistant/texts.hpp"
#include "common/schema.hpp"

namespace nembra::assistant {

namespace embedded {
// ai_plan.schema.json, compiled in.
extern const std::string_view ai_plan_schema;
} // namespace embedded

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    // The length test comes first: without it the subtraction would wrap for a short text and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_path_text(std::string_view text) {
    // The drive form matches anywhere in the text, the two home folders only at its start.
    return text.find(":\\") != std::string_view::npos || text.starts_with("/home/") ||
           text.starts_with("/Users/");
}

bool is_sensitive_member(std::string_view name) {
    return name == "path" || name == "bytes" || name == "handle" || name == "file_path" ||
           name == "file_handle" || ends_with(name, "_base64");
}

} // namespace

std::string_view ai_plan_schema_text() {
    return embedded::ai_plan_schema;
}

namespace {

// The embedded schema, compiled on first use; nothing when it does not compile (every plan is refused).
const common::CompiledSchema* plan_schema() {
    // Initialised once, even under concurrent first calls, and a failure is kept too: later calls
    // do not try again.
    static const std::optional<common::CompiledSchema> schema =
        []() -> std::optional<common::CompiledSchema> {
        auto value = common::parse_strict(embedded::ai_plan_schema);
        if (!value) return std::nullopt;
        auto compiled = common::CompiledSchema::compile(*value);
        if (!compiled) return std::nullopt;
        return std::move(*compiled);
    }();
    return schema ? &*schema : nullptr;
}

} // namespace

std::expected<AiPlan, PlanInvalid> read_ai_plan(const Json& plan) {
    // Measured before validation, so the schema check never works through an oversized plan. A
    // plan whose size cannot be computed is refused as well.
    auto size = common::compact_size(plan);
    if (!size || *size > kMaxPlanBytes) return std::unexpected(PlanInvalid{});
    const common::CompiledSchema* schema = plan_schema();
    if (!schema || !schema->is_valid(plan)) return std::unexpected(PlanInvalid{});
    // The schema has fixed every member's presence and kind.
    AiPlan read;
    read.summary = plan.at("summary").get<std::string>();
    for (const Json& step : plan.at("steps"))
        read.steps.push_back(AiPlanStep{step.at("tool_id").get<std::string>(),
                                        step.at("action_id").get<std::string>(), step.at("input")});
    return read;
}

bool is_valid_ai_plan(const Json& plan) {
    return read_ai_plan(plan).has_value();
}

void redact_paths(Json& value, std::uint64_t depth) {
    // Bounds the recursion. The root is depth 0, so values at kRedactionDepth are still examined
    // and anything one level deeper becomes null.
    if (depth > kRedactionDepth) {
        value = nullptr;
        return;
    }
    if (value.is_string()) {
        if (is_path_text(value.get_ref<const std::string&>())) value = std::string(text::path_mask);
    } else if (value.is_array()) {
        for (Json& element : value)
            redact_paths(element, depth + 1);
    } else if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            // The name alone decides: a sensitive member is masked whole, even when it holds an
            // object or array, and is not descended into.
            if (is_sensitive_member(name))
                member = std::string(text::value_mask);
            else
                redact_paths(member, depth + 1);
        }
    }
}

std::expected<Json, PayloadError> prepare_ai_payload(Json result) {
    // Must precede the measurement: a large base64 member shrinks to the mask and does not count
    // towards the limit.
    redact_paths(result, 0);
    auto size = common::compact_size(result);
    if (!size || *size > kMaxPayloadBytes) return std::unexpected(PayloadError{});
    return result;
}

std::map<std::string, std::string> base64_outputs(const Json& result) {
    std::map<std::string, std::string> out;
    if (!result.is_object()) return out;
    // Only top-level string members are collected; a nested "_base64" member is not found. The map
    // returns them in name order.
    for (const auto& [name, member] : result.items())
        if (ends_with(name, "_base64") && member.is_string()) out.emplace(name, member.get<std::string>());
    return out;
}

} // namespace nembra::assistant
