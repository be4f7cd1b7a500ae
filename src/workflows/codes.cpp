/*
 * Maps outcome codes to their two texts, builds journal entries as JSON, and writes and reads the
 * last-run record. The texts come from one table indexed by the code's number. Reading goes from
 * strict parsing to field checks to size limits, and the first failure ends it with a
 * RunRecordError. Statuses in the record are plain text and are not matched against the table.
 */
#include "workflows/codes.hpp"

#include <array>

#include "common/record.hpp"
#include "common/try.hpp"
#include "workflows/texts.hpp"

namespace nembra::workflows {
namespace {

struct CodeTexts {
    std::string_view wire;
    std::string_view name;
};

// Entries stand in the order of the enum's numbers: AwaitingConsent is 7, so its texts are at
// index 7. A new code needs its entry at the matching place and a larger workflow_code_count; a
// forgotten entry would compile and leave empty texts.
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
    // A number outside the table, such as 17, reads as entry 0, InvalidWorkflow, instead of
    // reaching past the end.
    return code_texts[index < code_texts.size() ? index : 0];
}

std::unexpected<RunRecordError> fail(std::string detail) {
    return std::unexpected(RunRecordError{std::move(detail)});
}

constexpr std::array<common::FieldSpec, 3> kRecordFields{{{"run_id"}, {"status"}, {"journal"}}};
constexpr std::array<common::FieldSpec, 5> kEventFields{
    {{"node_id"}, {"status"}, {"attempt"}, {"at_ms"}, {"may_have_effects"}}};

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

// The order of these calls is the member order of the stored text, so it must stay in step with
// the order declared in the header.
void write_record(common::RecordWriter& w, const RecordEvent& e) {
    w.begin_object()
        .field("node_id", e.node_id)
        .field("status", e.status)
        .field("attempt", e.attempt)
        .field("at_ms", e.at_ms)
        .field("may_have_effects", e.may_have_effects)
        .end_object();
}

std::string write_run_record(const RunRecord& record) {
    common::RecordWriter w;
    w.begin_object()
        .field("run_id", record.run_id)
        .field("status", record.status)
        .field("journal", record.journal)
        .end_object();
    return w.take();
}

std::expected<RunRecord, RunRecordError> read_run_record(std::string_view bytes) {
    // Parsing and field reading both fail with a JsonError; this keeps its message and drops the
    // rest, so callers see one error type.
    auto to_error = [](common::JsonError e) { return RunRecordError{std::move(e.message)}; };
    auto parsed = TRY(common::map_error(common::parse_strict(bytes), to_error));
    auto read_event = [](const Json& entry) -> std::expected<RecordEvent, common::JsonError> {
        auto f = TRY(common::Fields::read(entry, kEventFields, {.record = "RecordEvent"}));
        RecordEvent e;
        e.node_id = TRY(f.string("node_id"));
        e.status = TRY(f.string("status"));
        // Read as eight bits to match the member: an attempt of 256 is refused, not wrapped to 0.
        e.attempt = TRY(f.u8("attempt"));
        e.at_ms = TRY(f.u64("at_ms"));
        e.may_have_effects = TRY(f.boolean("may_have_effects"));
        return e;
    };
    auto read = [&](const Json& root) -> std::expected<RunRecord, common::JsonError> {
        auto f = TRY(common::Fields::read(root, kRecordFields, {.record = "RunRecord"}));
        RunRecord r;
        r.run_id = TRY(f.string("run_id"));
        r.status = TRY(f.string("status"));
        r.journal = TRY(f.list("journal", read_event));
        return r;
    };
    auto record = TRY(common::map_error(read(parsed), to_error));
    // The limits are inclusive and the run id is measured in bytes, not characters: 64 bytes pass
    // and 65 fail, as do 257 events.
    if (record.run_id.size() > run_record_max_run_id_bytes) return fail("run id too long");
    if (record.journal.size() > run_record_max_events) return fail("journal too long");
    return record;
}

} // namespace nembra::workflows
