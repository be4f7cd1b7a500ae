/*
 * Takes a validated plan from tool start-up to an outcome. It starts the context's tools and
 * answers the requests they queued, then creates a run without retries, approves its steps in
 * advance and calls run_steps repeatedly. A pause for consent leaves the run open at its cursor;
 * the driver then rebuilds that step's input, turns open policy questions into grants and enters
 * the loop again. Setup and authorization failures come back as a message, while a closed run
 * gives a RunOutcome.
 */
#include "workflows/run_driver.hpp"

#include "core/start.hpp"
#include "workflows/texts.hpp"

namespace nembra::workflows {
namespace {

using Message = std::unexpected<std::string>;

Message message(std::string_view text) {
    return Message(std::string(text));
}

// Starts one tool and serves the capability requests it queued while starting.
std::expected<void, std::string> start_tool(WorkflowRunHost& host, const PreparedTool& tool,
                                            std::uint64_t host_deadline_ms) {
    StepRunContext& context = *host.context();
    StepHost& step = *context.step_host;
    core::Core* core = context.core_of(tool);
    if (!core || !core::initialize_instance(*core, tool.instance_id)) return message(text::init_refused);
    const core::Instance* instance = core->find(tool.instance_id);
    if (!instance || !instance->artifact) return message(text::permissions_refused);
    // The id and version come from the loaded artifact's manifest, so consent and capability calls
    // are keyed to what was actually instantiated.
    const InstanceKey key{instance->artifact->manifest.id, instance->artifact->manifest.version,
                          tool.instance_id};
    if (!tool.queue) return {};
    std::uint32_t served = 0;
    while (auto request = tool.queue->pop_capability_request()) {
        // The count is raised before the test: 128 requests are served, and the next one makes it
        // 129 > 128 and ends the start.
        if (++served > start_max_capability_requests || is_cancelled(*step.cancel) ||
            step.clock.now_ms() >= host_deadline_ms)
            return message(text::init_interrupted);
        auto permission = parse_permission(request->capability);
        if (!permission) return message(text::unknown_capability);
        auto scope = scope_from_payload(*request);
        if (!scope) return message(text::invalid_resource);
        auto allowed = await_step_consent(step.consent.get(), step.clock, text::init_step_label, key.tool_id,
                                          key.version, request->capability,
                                          workflows::permission_scope_label(*permission, request->payload),
                                          false, *step.cancel, host_deadline_ms);
        // A refusal, a stop or the deadline during the question: the initial access was not granted.
        if (!allowed) return message(text::initial_access_refused);
        // The origin is recorded after the consent question, so a refused request leaves no trace
        // in step.origins.
        if (scope->permission == Permission::NetworkFetch) {
            auto origin = url_origin(scope->resource);
            if (!parse_network_url(scope->resource) || !origin || !step.origins ||
                !allow_network_origin(*step.origins, *origin))
                return message(text::address_refused);
        }
        // Without capability operations the request still gets an outcome, an UNAVAILABLE error,
        // which takes the same path as a failed call.
        core::CapabilityOutcome outcome =
            context.capabilities ? context.capabilities->run_capability(*request, key, false, true, nullptr)
                                 : core::CapabilityOutcome(
                                       std::unexpected(core::HostError{"UNAVAILABLE", "UNAVAILABLE", false}));
        // Read before the outcome is moved into the delivery below. The tool is handed its error
        // first, and only then is the start refused.
        const bool failed = !outcome.has_value();
        remove_pending_request(*tool.queue, request->request_id);
        if (!core::deliver_capability_result(*core, tool.instance_id, request->request_id,
                                             std::move(outcome)))
            return message(text::init_refused);
        if (failed) return message(text::initial_access_refused);
    }
    return {};
}

} // namespace

std::expected<RunOutcome, std::string> run_workflow(ValidatedWorkflow plan, WorkflowRunHost& host,
                                                    std::uint64_t host_deadline_ms) {
    StepRunContext& context = *host.context();
    StepHost& step = *context.step_host;
    RunCancel& cancel = *step.cancel;

    for (const auto& [tool_id, tool] : context.tools)
        if (auto started = start_tool(host, tool, host_deadline_ms); !started)
            return Message(started.error());

    // With 0 retries create_run accepts non-idempotent actions, and the loop makes one attempt per
    // step. The run's own timeout begins at the first run_steps call, so time spent on start-up
    // questions does not count against it.
    auto created = create_run(std::move(plan), driver_run_timeout_ms, 0);
    if (!created) return message(text::run_refused);
    WorkflowRun run = std::move(*created);
    ConsentGrant grant = create_consent(run, host.now_ms(), true);
    std::vector<std::string> ids;
    for (const auto& node : run.plan.workflow.nodes)
        ids.push_back(node.id);
    // Approving the nodes here lets check_consent pass steps that need confirmation, so pauses
    // come from the permission check instead. A plan with no nodes or with more than 50 is refused
    // at this point.
    if (!approve_steps(grant, run.plan, ids)) return message(text::confirmation_refused);

    WorkflowCode status;
    for (;;) {
        WorkflowCode code = run_steps(run, host, grant, cancel);
        // Tested before the returned code, so a cancellation wins even if run_steps has just given
        // Completed.
        if (is_cancelled(cancel)) {
            status = WorkflowCode::Cancelled;
            break;
        }
        if (code != WorkflowCode::AwaitingConsent) {
            status = code;
            break;
        }
        // Goes round again instead of returning: run_steps sees the flag and closes both run and
        // grant, and the caller still receives the journal and outputs gathered so far.
        if (host.now_ms() >= host_deadline_ms) {
            cancel_run(cancel);
            continue;
        }
        if (run.final_code || run.cursor >= run.plan.order.size()) return message(text::step_not_found);
        const std::size_t position = run.plan.order[run.cursor];
        const Node& node = run.plan.workflow.nodes[position];
        const ValidatedAction* entry = host.catalog().find(node.action_ref);
        if (!entry) return message(text::action_not_found);
        // Built from the stored outputs by the same function the loop uses, so the scopes are
        // worked out for the input the step will run with.
        auto input = next_step_input(run);
        if (!input) return message(text::invalid_parameters);
        auto authorization = authorize_step_permissions(step, node.id, ValidatedAction(*entry), *input);
        if (!authorization) return message(text::authorization_refused);
        const InstanceKey key{entry->tool_id, entry->version, entry->instance_id};
        for (const auto& scope : authorization->scopes) {
            // Scopes that are already granted fall through to default untouched; a denial ends the
            // run with a message.
            switch (host.policy().decide(key, scope.permission, scope, host.now_ms())) {
            case Decision::Ask:
                if (!host.policy().grant(key, scope.permission, scope, false, host_deadline_ms))
                    return message(text::authorization_refused);
                break;
            case Decision::Deny:
                return message(text::access_revoked);
            default:
                break;
            }
        }
    }
    return build_run_outcome(run, status);
}

} // namespace nembra::workflows
