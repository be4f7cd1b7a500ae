#include "workflows/codes.hpp"

#include <array>

#include "workflows/texts.hpp"

namespace nembra::workflows {
namespace {

struct CodeTexts {
    std::string_view wire;
    std::string_view name;
};

constexpr std::array<CodeTexts, workflow_code_count> code_texts{{
    {"INVALID_WORKFLOW", "InvalidWorkflow"},
    {"LIMIT", "Limit"},
    {"CYCLE", "Cycle"},
    {"UNKNOWN_ACTION", "UnknownAction"},
    {"MISSING_INPUT", "MissingInput"},
    {"TYPE_MISMATCH", "TypeMismatch"},
    {"INVALID_POINTER", "InvalidPointer"},
    {"AWAITING_CONSENT", "AwaitingConsent"},
    {"PERMISSION_DENIED", "PermissionDenied"},
    {"CANCELLED", "Cancelled"},
    {"EXPIRED", "Expired"},
    {"CHANGED", "Changed"},
    {"TIMEOUT", "Timeout"},
    {"ACTION_FAILED", "ActionFailed"},
    {"RETRY_FORBIDDEN", "RetryForbidden"},
    {"INVALID_OUTPUT", "InvalidOutput"},
    {"COMPLETED", "Completed"},
}};

const CodeTexts& texts_of(WorkflowCode code) {
    auto index = static_cast<std::size_t>(code);
    return code_texts[index < code_texts.size() ? index : 0];
}

std::unexpected<RunRecordError> fail(std::string detail) {
    return std::unexpected(RunRecordError{std::move(detail)});
}

// Exactly the named keys, each once (the strict reader already refuses repeated keys).
bool has_exact_keys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (auto key : keys)
        if (!object.contains(key)) return false;
    return true;
}

} // namespace

std::string_view code_wire_text(WorkflowCode code) {
    return texts_of(code).wire;
}
Json code_name(WorkflowCode code) {
    return Json(std::string(texts_of(code).wire));
}
std::string_view code_display_name(WorkflowCode code) {
    return texts_of(code).name;
}

Json event_to_json(const Event& event) {
    Json out = Json::object();
    out["node_id"] = event.node_id;
    out["status"] = code_name(event.status);
    out["attempt"] = static_cast<std::uint64_t>(event.attempt);
    out["at_ms"] = event.at_ms;
    out["may_have_effects"] = event.may_have_effects;
    return out;
}

std::string write_run_record(const RunRecord& record) {
    std::string out = "{\"run_id\":";
    common::append_json_string(out, record.run_id);
    out += ",\"status\":";
    common::append_json_string(out, record.status);
    out += ",\"journal\":[";
    bool first = true;
    for (const auto& e : record.journal) {
        if (!first) out += ',';
        first = false;
        out += "{\"node_id\":";
        common::append_json_string(out, e.node_id);
        out += ",\"status\":";
        common::append_json_string(out, e.status);
        out += ",\"attempt\":" + std::to_string(e.attempt);
        out += ",\"at_ms\":" + std::to_string(e.at_ms);
        out += ",\"may_have_effects\":";
        out += e.may_have_effects ? "true" : "false";
        out += '}';
    }
    out += "]}";
    return out;
}

std::expected<RunRecord, RunRecordError> read_run_record(std::string_view bytes) {
    auto parsed = common::parse_strict(bytes);
    if (!parsed) return fail(parsed.error().message);
    const Json& root = *parsed;
    if (!has_exact_keys(root, {"run_id", "status", "journal"})) return fail("record keys");
    const Json& run_id = root["run_id"];
    const Json& status = root["status"];
    const Json& journal = root["journal"];
    if (!run_id.is_string() || !status.is_string() || !journal.is_array()) return fail("record kinds");
    RunRecord record;
    record.run_id = run_id.get<std::string>();
    record.status = status.get<std::string>();
    for (const Json& entry : journal) {
        if (!has_exact_keys(entry, {"node_id", "status", "attempt", "at_ms", "may_have_effects"}))
            return fail("entry keys");
        const Json& attempt = entry["attempt"];
        const Json& at_ms = entry["at_ms"];
        if (!entry["node_id"].is_string() || !entry["status"].is_string() || !attempt.is_number_unsigned() ||
            !at_ms.is_number_unsigned() || !entry["may_have_effects"].is_boolean())
            return fail("entry kinds");
        if (attempt.get<std::uint64_t>() > 255) return fail("attempt out of range");
        record.journal.push_back(
            RecordEvent{entry["node_id"].get<std::string>(), entry["status"].get<std::string>(),
                        static_cast<std::uint8_t>(attempt.get<std::uint64_t>()), at_ms.get<std::uint64_t>(),
                        entry["may_have_effects"].get<bool>()});
    }
    if (record.run_id.size() > run_record_max_run_id_bytes) return fail("run id too long");
    if (record.journal.size() > run_record_max_events) return fail("journal too long");
    return record;
}

} // namespace nembra::workflows
