// The engine's outcome codes, journal entries and the last-run record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace nembra::workflows {

using common::Json;

// Every check of the engine passes or gives exactly one of these; the numbers are stored and ordered.
enum class WorkflowCode : std::uint8_t {
    InvalidWorkflow = 0,
    Limit = 1,
    Cycle = 2,
    UnknownAction = 3,
    MissingInput = 4,
    TypeMismatch = 5,
    InvalidPointer = 6,
    AwaitingConsent = 7,
    PermissionDenied = 8,
    Cancelled = 9,
    Expired = 10,
    Changed = 11,
    Timeout = 12,
    ActionFailed = 13,
    RetryForbidden = 14,
    InvalidOutput = 15,
    Completed = 16,
};

inline constexpr std::size_t workflow_code_count = 17;

// Upper-case wire text ("AWAITING_CONSENT"), the form journal entries carry.
std::string_view code_wire_text(WorkflowCode code);
// The wire text as a JSON string value.
Json code_name(WorkflowCode code);
// Variant name ("AwaitingConsent"), the form of a run outcome's status.
std::string_view code_display_name(WorkflowCode code);

// One journal entry of a run.
struct Event {
    std::string node_id;
    WorkflowCode status = WorkflowCode::Completed;
    std::uint8_t attempt = 0;
    std::uint64_t at_ms = 0;
    bool may_have_effects = false;
    friend bool operator==(const Event&, const Event&) = default;
};

// Object with node_id, status (wire text), attempt, at_ms, may_have_effects; held sorted like every
// value the host builds.
Json event_to_json(const Event& event);

// A journal entry as the last-run file keeps it: the status stays text.
struct RecordEvent {
    std::string node_id;
    std::string status;
    std::uint8_t attempt = 0;
    std::uint64_t at_ms = 0;
    bool may_have_effects = false;
    friend bool operator==(const RecordEvent&, const RecordEvent&) = default;
};

struct RunRecord {
    std::string run_id;
    std::string status;
    std::vector<RecordEvent> journal;
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

inline constexpr std::size_t run_record_max_run_id_bytes = 64;
inline constexpr std::size_t run_record_max_events = 256;

// Compact text with members in declared order (run_id, status, journal; node_id, status, attempt,
// at_ms, may_have_effects).
std::string write_run_record(const RunRecord& record);

struct RunRecordError {
    std::string detail;
};

// Strict reading: one object with exactly the three keys (none repeated), entries with exactly their
// five keys, integers in range, then the run id and journal limits. Only JSON white space may follow.
std::expected<RunRecord, RunRecordError> read_run_record(std::string_view bytes);

} // namespace nembra::workflows
