// A workflow of two steps run by the driver on real tools in the sandbox: the first step's tool asks for
// a file read that the user approves through the consent slot, the second takes the first one's output.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/host_hooks.hpp"
#include "core/start.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/guest_runtime.hpp"
#include "workflows/run_driver.hpp"

namespace nembra::workflows {
namespace {

namespace rt = runtime::testing;

class MemoryPolicy : public GrantPolicy {
public:
    std::uint64_t revision() const override { return 0; }
    Decision decide(const InstanceKey&, Permission permission, const RequestScope& scope, std::uint64_t) override {
        for (const auto& g : grants)
            if (g == scope && g.permission == permission) return Decision::GrantedOnce;
        return Decision::Ask;
    }
    bool grant(const InstanceKey&, Permission, const RequestScope& scope, bool, std::uint64_t) override {
        grants.push_back(scope);
        return true;
    }
    std::vector<RequestScope> grants;
};

class RecordingCapabilities : public CapabilityRunner {
public:
    core::CapabilityOutcome run_capability(const core::CapabilityRequest& request, const InstanceKey& instance,
                                           bool gesture, bool allow_once) override {
        std::lock_guard lock(mutex);
        seen.push_back(request.capability + " " + request.payload.value("handle", "") + " " + instance.tool_id +
                       (gesture ? " gesture" : "") + (allow_once ? " once" : ""));
        return Json{{"bytes", 3}};
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Answers every question with its own label until stopped, counting them.
class View {
public:
    explicit View(std::shared_ptr<ConsentSlot> slot) : slot_(std::move(slot)), thread_([this] { run(); }) {}
    ~View() {
        stop_ = true;
        thread_.join();
    }
    int asked() const { return asked_; }

private:
    void run() {
        std::string last;
        while (!stop_) {
            if (auto q = pending_consent(*slot_); q && q->id != last) {
                last = q->id;
                ++asked_;
                answer_consent(*slot_, ConsentAnswer{q->id, true, q->label});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::shared_ptr<ConsentSlot> slot_;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::thread thread_;
};

TEST(WorkflowInSandbox, DriverRunsTwoStepsWithAnApprovedFileRead) {
    core::Core core(core::system_host_hooks(), std::make_shared<runtime::WasmGuestStarter>());
    auto module = rt::tool_bytes("scripted");
    core::VerifiedArtifact artifact = rt::make_artifact(module, {"file.read"});
    artifact.contract.actions[0].permissions = {"file.read"};
    contract::Action plain = artifact.contract.actions[0];
    plain.id = "plain";
    plain.permissions.clear();
    artifact.contract.actions.push_back(plain);
    artifact.package = rt::package_for(artifact, module);

    auto instance = core::start_instance(core, artifact);
    ASSERT_TRUE(instance) << instance.error().text();
    ActionCatalog catalog;
    ASSERT_TRUE(register_tool_actions(catalog, artifact, *instance));

    const Json doc = Json::parse(R"({"workflow_version":"1.0","id":"sandbox","name":"Deux étapes",
      "nodes":[{"id":"read","action_ref":"scripted-tool.run","requires_confirmation":false,
                "input_bindings":{"":{"value":{"script":"caps","n":1,"cap":"file.read","handle":"h"}}}},
               {"id":"after","action_ref":"scripted-tool.plain","requires_confirmation":false,
                "input_bindings":{"":{"from_node":"read","source_pointer":""}}}],
      "edges":[{"from":"read","to":"after"}]})");
    auto plan = validate_workflow(doc, catalog);
    ASSERT_TRUE(plan) << code_display_name(plan.error());

    auto context = std::make_shared<StepRunContext>();
    context->core = &core;
    auto capabilities = std::make_shared<RecordingCapabilities>();
    context->capabilities = capabilities;
    context->tools["scripted-tool"] = PreparedTool{*instance, core.guest_queue(*instance)};
    context->step_host->consent = std::make_shared<ConsentSlot>();
    const std::uint64_t deadline = core::system_now_ms() + 300000;
    context->step_host->run_deadline_ms = deadline;
    MemoryPolicy policy;
    WorkflowRunHost host(context, policy, catalog);

    View view(context->step_host->consent);
    auto outcome = run_workflow(std::move(*plan), host, deadline);
    ASSERT_TRUE(outcome) << outcome.error();

    EXPECT_EQ((*outcome)["status"], "Completed");
    EXPECT_EQ((*outcome)["outputs"]["read"], (Json{{"kind", "capability.result"}}));
    EXPECT_EQ((*outcome)["outputs"]["after"], (Json{{"kind", "action.invoke"}}));
    std::vector<std::string> statuses;
    for (const auto& e : (*outcome)["journal"])
        statuses.push_back(e["node_id"].get<std::string>() + " " + e["status"].get<std::string>());
    EXPECT_EQ(statuses, (std::vector<std::string>{"read AWAITING_CONSENT", "read COMPLETED", "after COMPLETED"}));
    EXPECT_EQ(view.asked(), 1);
    EXPECT_EQ(capabilities->seen, (std::vector<std::string>{"file.read h scripted-tool"}));
    EXPECT_EQ(context->progress, (std::vector<std::string>{"read : en cours", "read : terminé", "after : en cours",
                                                           "after : terminé"}));
    ASSERT_TRUE(core::shutdown_instance(core, *instance));
}

} // namespace
} // namespace nembra::workflows
