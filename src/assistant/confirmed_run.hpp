// The run of the steps a user confirmed: one at a time, in order, each step's input completed from its
// bindings (attached files, results of earlier steps), wrapped in a one-step plan and handed to the step
// job (proposal checks and local run). Progress, shown results and result files are reported as writes
// of the message's plan run; the first failing step ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/proposal.hpp"
#include "common/json.hpp"
#include "platform/config.hpp"

namespace nembra::assistant {

using common::Json;
using platform::DesktopConfig;

// What the run reads of the message's plan run.
struct ConfirmedPlan {
    std::vector<Json> steps;                      // as proposed, in order (may carry `bind`)
    std::vector<std::string> attachment_contents; // bytes of the files sent with the message, by position
    std::optional<std::string> account_user_id;
    std::uint64_t received_at = 0;
};

// (file name, base64 text).
using ResultFile = std::pair<std::string, std::string>;

// One assignment into the plan run: the step's status and, after a successful step, its shown result and
// its files (left unchanged when absent).
struct StepWrite {
    std::size_t step = 0;
    std::string status;
    std::optional<std::string> output;
    std::optional<std::vector<ResultFile>> files;
    friend bool operator==(const StepWrite&, const StepWrite&) = default;
};

// The step job: the one-step plan checked and run (verify_proposal_account), giving the action's output
// or a French text. May throw only on a fault, which the run reports as "Exécution interrompue.".
using StepJob = std::function<std::expected<Json, std::string>(
    const DesktopConfig& config, const Json& plan, const std::optional<std::string>& account_user_id,
    std::uint64_t received_at)>;

// The name of a result file: base name, the raw result, the "_base64" member's name.
using ResultFileNamer =
    std::function<std::string(std::string_view base, const Json& result, std::string_view member)>;

struct ConfirmedRunHooks {
    StepJob job;
    ResultFileNamer file_name;
    // Called with the writes of one state update (one step's assignments), in order.
    std::function<void(std::vector<StepWrite>)> write;
    // True once the view is gone: the run stops before the next step and drops a result that arrives.
    std::function<bool()> abandoned;
};

// The step job over the real checks: verify_proposal_account with `env`.
StepJob proposal_step_job(ProposalEnv env);

// The resolved AiPlanStep {tool_id, action_id, input (bindings applied), requires_consent: true}, or
// "Proposition invalide.", "Fichier joint introuvable.", "Résultat de l’étape précédente introuvable.".
std::expected<Json, std::string> resolve_step_inputs(const Json& step,
                                                     const std::vector<std::string>& attachment_contents,
                                                     const std::vector<Json>& step_outputs);

// {v: 1, summary: "Action approuvée localement", steps: [resolved_step]}.
Json one_step_plan(Json resolved_step);

// The text shown for a raw result: the redacted value as indented JSON (two spaces, no final line break;
// empty when it cannot be written), or "Résultat trop volumineux pour être affiché.".
std::string shown_result_text(const Json& raw_result);

// Runs the steps in order; blocks the calling thread (a worker of the view) for the whole run. The
// caller clears its busy state when it returns.
void run_confirmed_plan(const DesktopConfig& config, const ConfirmedPlan& plan,
                        const ConfirmedRunHooks& hooks);

} // namespace nembra::assistant
