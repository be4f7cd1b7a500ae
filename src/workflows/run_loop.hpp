// The run loop: executes a run's steps in order through the host's step authorization and action call,
// with consent, policy, deadlines, fingerprints, retries, output checks and the journal.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "workflows/run_state.hpp"

namespace nembra::workflows {

struct ActionFailure {
    bool retryable = false;
};

// What one action call gives: the output (the reply's data object), a failure, or a code (Cancelled
// before the call could start, Timeout when the call deadline passed).
using ActionResult = std::variant<Json, ActionFailure, WorkflowCode>;

// Everything the loop needs from outside: the clock, the grant policy, the run's catalogue, the step
// authorization and the action call (which also serves the tool's capability requests).
class RunHost {
public:
    virtual ~RunHost() = default;
    // Wall clock in milliseconds since the Unix epoch; read afresh for every check and journal entry.
    virtual std::uint64_t now_ms() = 0;
    virtual GrantPolicy& policy() = 0;
    virtual const ActionCatalog& catalog() const = 0;
    // One scope per declared permission, or the code that ends the run. May block while the user is asked.
    virtual std::expected<std::vector<RequestScope>, WorkflowCode>
    authorize_step(std::string_view node_id, const ValidatedAction& action, const Json& input) = 0;
    // Starts one attempt; the loop polls it until it gives its result. It registers the waiting task with
    // set_cancel_hook and gives Cancelled without starting once the run is cancelled.
    virtual std::unique_ptr<core::Pending<ActionResult>> run_action(std::string_view node_id,
                                                                    const ValidatedAction& action, Json input,
                                                                    std::uint64_t call_deadline_ms,
                                                                    RunCancel& cancel) = 0;
};

// Runs steps until the run closes (its final code) or a step waits for consent (AwaitingConsent, the run
// stays open at that step). Blocks the calling thread while an action call is pending.
WorkflowCode run_steps(WorkflowRun& run, RunHost& host, ConsentGrant& grant, RunCancel& cancel);

// A finished run as the driver gives it: its final code, the outputs by node id and the journal.
struct RunOutcome {
    WorkflowCode status;
    Json outputs; // an object
    std::vector<Event> journal;
    // What the host tells the user once with the run's status (a damaged storage record set aside); not
    // part of the JSON form.
    std::vector<std::string> notices;
};

RunOutcome build_run_outcome(const WorkflowRun& run, WorkflowCode status);

// The JSON form, for the last-run record and what is shown:
// {"executed_locally":true,"journal":[...],"outputs":{...},"shareable":false,"status":"<name>"}.
Json outcome_to_json(const RunOutcome& outcome);

} // namespace nembra::workflows
