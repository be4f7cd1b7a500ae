/*
 * Executes the steps of a run one at a time in plan order. Each step passes the consent check,
 * input building, authorization and the permission check before its approval is spent and the
 * action is called; its output is then checked, stored for later steps and journalled, and the
 * cursor moves on. A missing consent returns with the run still open, so the caller can settle it
 * and call run_steps again with the same run and grant. Other endings go through finish_run, which
 * fixes the final code and uses up the grant. The outcome functions turn the state into a result
 * and its JSON form.
 */
#include "workflows/run_loop.hpp"

#include <algorithm>
#include <limits>

#include "workflows/digest_writer.hpp"

namespace nembra::workflows {
namespace {

// Comparing against top - b avoids the wrap: with a = top - 1 and b = 5 the result is top, not 3,
// so a huge timeout cannot become a deadline in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    return a > top - b ? top : a + b;
}

// Polls before it waits, so a call that is already finished returns without blocking. The same
// waker goes into each poll.
ActionResult wait_for(core::Pending<ActionResult>& pending) {
    auto waker = std::make_shared<core::Waker>();
    for (;;) {
        if (auto result = pending.poll(waker)) return std::move(*result);
        waker->wait();
    }
}

} // namespace

WorkflowCode run_steps(WorkflowRun& run, RunHost& host, ConsentGrant& grant, RunCancel& cancel) {
    // A closed run answers with its stored code and does no further work.
    if (run.final_code) return *run.final_code;
    auto close = [&](WorkflowCode code) { return finish_run(run, code, grant); };
    // Set on the first entry and kept, so time spent waiting for consent counts against the run's
    // timeout.
    if (!run.started_at_ms) run.started_at_ms = host.now_ms();
    // The first entry pins the policy revision; a later entry that finds another one ends the run.
    if (!run.policy_revision)
        run.policy_revision = host.policy().revision();
    else if (*run.policy_revision != host.policy().revision())
        return close(WorkflowCode::Cancelled);

    for (;;) {
        // Comes before the cancel and timeout checks, so a run with no steps left closes as
        // Completed. An empty order does so at once.
        if (run.cursor >= run.plan.order.size()) return close(WorkflowCode::Completed);
        if (is_cancelled(cancel)) return close(WorkflowCode::Cancelled);
        if (host.now_ms() >= run.deadline_ms()) return close(WorkflowCode::Timeout);
        const std::size_t position = run.plan.order[run.cursor];
        if (!action_unchanged(run, host.catalog(), position)) return close(WorkflowCode::Changed);

        const Node node = run.plan.workflow.nodes[position];
        const ValidatedAction action = run.plan.actions[position];
        const bool effects = may_have_effects(action.action);

        if (auto consent = check_consent(grant, run.run_id, run.max_retries, node.id,
                                         needs_confirmation(node, action), host.now_ms());
            !consent) {
            if (consent.error() != WorkflowCode::AwaitingConsent) return close(consent.error());
            push_journal_event(run, node.id, host.now_ms());
            return WorkflowCode::AwaitingConsent;
        }
        auto input = build_step_input(node, action, run.outputs);
        if (!input) return close(input.error());
        auto scopes = host.authorize_step(node.id, action, *input);
        if (!scopes) return close(scopes.error());
        // A pause here comes before consume_approval, so the step's approval is still there when
        // the loop is entered again.
        if (auto allowed = check_permissions(host.policy(), action, *scopes, host.now_ms()); !allowed) {
            if (allowed.error() != WorkflowCode::AwaitingConsent) return close(allowed.error());
            push_journal_event(run, node.id, host.now_ms());
            return WorkflowCode::AwaitingConsent;
        }
        // Spent once per step, after the last point that can pause; retries below need no new
        // approval.
        consume_approval(grant, node.id);

        auto journal = [&](WorkflowCode status, std::uint8_t attempt) {
            run.journal.push_back(Event{node.id, status, attempt, host.now_ms(), effects});
        };
        // The checks are repeated because authorize_step may have blocked on the user and because
        // a retry starts later than the attempt before it.
        for (std::uint8_t attempt = 0;;) {
            if (host.now_ms() >= grant.deadline_ms) return close(WorkflowCode::Expired);
            if (is_cancelled(cancel)) return close(WorkflowCode::Cancelled);
            if (host.now_ms() >= run.deadline_ms()) return close(WorkflowCode::Timeout);
            if (!action_unchanged(run, host.catalog(), position)) return close(WorkflowCode::Changed);
            if (auto allowed = check_permissions(host.policy(), action, *scopes, host.now_ms()); !allowed)
                return close(allowed.error());
            const std::uint64_t revision_at_call = host.policy().revision();
            // The earliest limit wins: at 1000 with a 30000 ms action timeout, a run deadline of
            // 20000 and a grant deadline of 25000, the call gets 20000, not 31000.
            const std::uint64_t call_deadline =
                std::min({saturating_add(host.now_ms(), action.action.timeout_ms), run.deadline_ms(),
                          grant.deadline_ms});
            auto pending = host.run_action(node.id, action, *input, call_deadline, cancel);
            // A host that returns no pending call counts as a failure that is not retryable.
            ActionResult result = pending ? wait_for(*pending) : ActionResult(ActionFailure{false});
            pending.reset();

            if (const auto* code = std::get_if<WorkflowCode>(&result)) {
                journal(*code, attempt);
                return close(*code);
            }
            if (const auto* failure = std::get_if<ActionFailure>(&result)) {
                journal(WorkflowCode::ActionFailed, attempt);
                if (host.policy().revision() != revision_at_call) return close(WorkflowCode::Cancelled);
                // With max_retries 2, attempts 0, 1 and 2 are possible, three calls in all. An
                // action that is not idempotent is not repeated, since a failed call may already
                // have had its effect.
                if (failure->retryable && action.action.idempotent && attempt < run.max_retries) {
                    ++attempt;
                    continue;
                }
                return close(WorkflowCode::ActionFailed);
            }
            Json& output = std::get<Json>(result);
            if (!validate_value(action.action.output_schema, output)) {
                journal(WorkflowCode::InvalidOutput, attempt);
                return close(WorkflowCode::InvalidOutput);
            }
            auto size = digest_json_size(output, output_max_bytes);
            // A missing size counts as over the limit. Equality passes: four outputs of 1048576
            // bytes reach the total of 4194304 exactly, and one more byte ends the run.
            if (!size || *size > output_max_bytes || run.output_bytes + *size > outputs_max_total_bytes) {
                journal(WorkflowCode::Limit, attempt);
                return close(WorkflowCode::Limit);
            }
            run.output_bytes += *size;
            run.outputs.insert_or_assign(node.id, std::move(output));
            journal(WorkflowCode::Completed, attempt);
            ++run.cursor;
            // Checked after the output is stored and journalled, so a finished step stays in the
            // outcome even when the run closes as Cancelled. This holds for the last step too.
            if (is_cancelled(cancel) || host.policy().revision() != revision_at_call)
                return close(WorkflowCode::Cancelled);
            if (!action_unchanged(run, host.catalog(), position)) return close(WorkflowCode::Changed);
            break;
        }
    }
}

RunOutcome build_run_outcome(const WorkflowRun& run, WorkflowCode status) {
    // Starts as an explicit object, so a run without outputs gives an empty object.
    Json outputs = Json::object();
    for (const auto& [id, output] : run.outputs)
        outputs[id] = output;
    return RunOutcome{status, std::move(outputs), run.journal};
}

Json outcome_to_json(const RunOutcome& outcome) {
    Json journal = Json::array();
    for (const auto& event : outcome.journal)
        journal.push_back(event_to_json(event));
    return Json{{"executed_locally", true},
                {"journal", std::move(journal)},
                {"outputs", outcome.outputs},
                {"shareable", false},
                {"status", std::string(code_display_name(outcome.status))}};
}

} // namespace nembra::workflows
