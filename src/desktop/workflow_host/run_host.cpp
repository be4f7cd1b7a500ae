#include "desktop/workflow_host/run_host.hpp"

#include <map>

#include "capabilities/broker.hpp"
#include "capabilities/services.hpp"
#include "capabilities/storage.hpp"
#include "capabilities/texts.hpp"
#include "core/host_hooks.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "workflows/capability_bridge.hpp"
#include "workflows/run_driver.hpp"

namespace nembra::desktop::workflow_host {
namespace {

namespace wf = nembra::workflows;

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

} // namespace

std::expected<RunOutcome, std::string>
run_workflow_blocking(const DesktopConfig& config, const Json& workflow,
                      std::vector<core::VerifiedArtifact> tools, const std::shared_ptr<RunCancel>& cancel,
                      const std::shared_ptr<RunProgressLog>& progress, const ConsentSlotHandle& consent,
                      std::uint64_t deadline_ms, const RunServices& services) {
    if (!services.starter) return fail(text::engine_unavailable);

    // Declared first, so that on every early return the cores (and with them every started instance, whose
    // guest is cancelled and joined) go before the broker their operations use.
    auto broker = std::make_unique<capabilities::CapabilityBroker>();
    auto root = capabilities::ensure_plain_dir(config.data_dir / "data");
    if (!root) return fail(text::storage_unavailable);
    broker->context.storage->root = *root;
    if (services.native) broker->context.services = services.native;

    wf::ActionCatalog catalog;
    // One core per tool: each tool runs as instance 1 of a table of its own, with its own request ids.
    std::map<std::string, std::unique_ptr<core::Core>, std::less<>> cores;
    std::map<std::string, wf::PreparedTool, std::less<>> hosted;
    // A stopped step abandons its tool's call through the tool core's sleeps.
    auto attempt_stop = std::make_shared<wf::AttemptStop>();

    for (auto& artifact : tools) {
        if (wf::is_cancelled(*cancel)) return fail(text::run_stopped);
        const std::string tool_id = artifact.manifest.id;
        auto owned = std::make_unique<core::Core>(wf::attempt_hooks(core::system_host_hooks(), attempt_stop),
                                                  services.starter);
        core::Core& core = *owned;
        auto instance = core::start_instance(core, artifact);
        if (!instance) return fail(text::package_refused);
        if (!wf::register_tool_actions(catalog, artifact, *instance)) return fail(text::actions_refused);
        auto identity = core::instance_permissions(core, *instance, broker->policy);
        if (!identity) return fail(text::permissions_refused);
        broker->policy.register_session(*identity);
        hosted[tool_id] = wf::PreparedTool{*instance, core.guest_queue(*instance), &core};
        cores[tool_id] = std::move(owned);
    }

    auto plan = wf::validate_workflow(workflow, catalog);
    if (!plan) return fail(text::incompatible);

    auto context = std::make_shared<wf::StepRunContext>();
    context->capabilities = std::make_shared<wf::BrokerCapabilities>(*broker);
    context->attempt_stop = attempt_stop;
    context->tools = hosted;
    context->step_host->consent = consent.ask() ? consent.slot() : nullptr;
    context->step_host->origins = std::make_shared<wf::NetworkOrigins>(broker->context.allowed_origins);
    context->step_host->cancel = cancel;
    context->step_host->run_deadline_ms = deadline_ms;
    if (progress) context->on_progress = [progress](const std::string& line) { progress->append(line); };
    wf::PolicyStoreGrants policy(broker->policy);
    std::expected<RunOutcome, std::string> result;
    {
        wf::WorkflowRunHost host(context, policy, catalog);
        result = wf::run_workflow(std::move(*plan), host, deadline_ms);
    }

    // A damaged storage record that a step's request set aside is told once, with the run's status.
    if (capabilities::take_set_aside_notice(*broker->context.storage)) {
        const std::string notice(capabilities::text::kStorageSetAside);
        if (result)
            result->notices.push_back(notice);
        else
            result = std::unexpected(result.error() + std::string(text::notice_separator) + notice);
    }

    // Stopping: errors here never change the run's result.
    for (const auto& [tool_id, tool] : hosted) {
        core::Core& core = *tool.core;
        if (const core::Instance* found = core.find(tool.instance_id); found && found->artifact)
            capabilities::revoke_session_grants(
                *broker, core::InstanceIdentity{found->artifact->manifest.id,
                                                found->artifact->manifest.version, tool.instance_id});
        (void)core::shutdown_instance(core, tool.instance_id);
    }
    return result;
}

} // namespace nembra::desktop::workflow_host
