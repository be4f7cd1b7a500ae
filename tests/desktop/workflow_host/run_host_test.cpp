// The workflow host's own refusals, before any step runs: each stops the run with its text and leaves no
// tool running; and how it starts and stops the tools around a run, on guests the test scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/fakes.hpp"
#include "desktop/fixture.hpp"
#include "desktop/workflow_host/helpers.hpp"
#include "desktop/workflow_host/run_host.hpp"
#include "runtime/fixtures.hpp"

namespace nembra::desktop::workflow_host {
namespace {

namespace fs = std::filesystem;

TEST(RunHost, RefusalsBeforeTheRun) {
    const auto echo = runtime::testing::make_artifact(runtime::testing::tool_bytes("echo"));
    auto unknown_permission = echo;
    unknown_permission.manifest.permissions = {"camera.open"};
    unknown_permission.package =
        runtime::testing::package_for(unknown_permission, runtime::testing::tool_bytes("echo"));
    const std::vector<std::uint8_t> not_wasm{'n', 'o', 't', ' ', 'w', 'a', 's', 'm'};
    auto broken = runtime::testing::make_artifact(not_wasm);
    struct Case {
        const char* text;
        std::vector<core::VerifiedArtifact> tools;
        bool storage_is_a_file = false;
    };
    const std::vector<Case> cases{
        {"Stockage indisponible", {echo}, true},
        {"Paquet refusé", {broken}},
        // The same tool twice: its actions are already registered.
        {"Actions refusées", {echo, echo}},
        {"Permissions refusées", {unknown_permission}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path dir = desktop::testing::make_temp_dir("nembra-run-host");
        DesktopConfig config;
        config.data_dir = dir;
        if (c.storage_is_a_file) desktop::testing::write_file(dir / "data", "not a folder");
        const Json workflow = Json::object();
        auto result = run_workflow_blocking(config, workflow, c.tools, std::make_shared<RunCancel>(),
                                            std::make_shared<RunProgressLog>(), ConsentSlotHandle(), 0,
                                            *system_run_services());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        fs::remove_all(dir);
    }
}

namespace ct = core::testing;

// What happens to each tool, in order: "start <id>", "shutdown <id>" (the shutdown request) and "end <id>"
// (its guest stopped or dropped).
struct Events {
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(event));
    }
    std::string joined() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& e : list)
            out += (out.empty() ? "" : ", ") + e;
        return out;
    }
};

class RecordedRuntime final : public core::GuestRuntime {
public:
    RecordedRuntime(std::unique_ptr<core::GuestRuntime> inner, std::string id, std::shared_ptr<Events> events)
        : inner_(std::move(inner)), id_(std::move(id)), events_(std::move(events)) {}
    ~RecordedRuntime() override { events_->add("end " + id_); }
    std::unique_ptr<core::Pending<core::GuestCallResult>> call_guest(core::EncodedRequest r,
                                                                     std::uint64_t deadline) override {
        if (r.request().kind == core::MessageKind::Shutdown) events_->add("shutdown " + id_);
        return inner_->call_guest(std::move(r), deadline);
    }
    std::expected<void, core::CoreError> shutdown() override { return inner_->shutdown(); }
    std::shared_ptr<core::GuestQueue> guest_queue() const override { return inner_->guest_queue(); }

private:
    std::unique_ptr<core::GuestRuntime> inner_;
    std::string id_;
    std::shared_ptr<Events> events_;
};

class RecordingStarter final : public core::GuestStarter {
public:
    std::unique_ptr<core::Pending<core::StartResult>>
    start_runtime(std::shared_ptr<const core::VerifiedArtifact> artifact) override {
        const std::string id = artifact->manifest.id;
        events->add("start " + id);
        if (on_start) on_start(id);
        auto runtime = std::make_unique<ct::FakeRuntime>(clock, std::make_shared<ct::GuestLog>(), script(id));
        return std::make_unique<core::Ready<core::StartResult>>(
            std::make_unique<RecordedRuntime>(std::move(runtime), id, events));
    }

    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<ct::FakeClock> clock = std::make_shared<ct::FakeClock>();
    std::function<ct::Script(const std::string& id)> script;
    std::function<void(const std::string&)> on_start;
};

// A tool with the action "sum" ({"a"} to {"total"}) under the given id.
core::VerifiedArtifact summing_tool(const std::string& id) {
    auto artifact = ct::sample_artifact();
    artifact.manifest.id = id;
    artifact.contract.tool_id = id;
    artifact.manifest.permissions = {};
    return artifact;
}

// A stop is seen before each tool's start and nowhere else; once the runner has returned, whatever it
// returned, every tool is stopped in ascending tool id order, whatever the order the tools started in.
TEST(RunHost, StartsAndStopsTheToolsAroundTheRun) {
    // Each tool sums; the one named in `refuses_init` answers its init with an error.
    const auto scripts = [](std::string refuses_init) {
        return [refuses_init](const std::string& id) -> ct::Script {
            return [refuses_init, id](const core::ToolRequest& r) {
                if (r.kind == core::MessageKind::Init && id == refuses_init)
                    return ct::Step{ct::Step::Answer, 0,
                                    core::Reply{1, r.request_id, false, std::nullopt,
                                                core::HostError{"BROKEN", "cassé", false}}};
                if (r.kind == core::MessageKind::ActionInvoke)
                    return ct::Step{ct::Step::Answer, 0, ct::ok_reply(r, Json{{"total", 2}})};
                return ct::echo_script()(r);
            };
        };
    };
    struct Case {
        std::string name;
        std::string refuses_init;
        std::optional<std::string> stop_at_start_of; // "" stops before the first tool
        std::string result;
        std::string events;
    };
    // Tools are started in the list's order, beta then alpha, and initialised by the runner in ascending id
    // order; a tool whose init failed is released at once, by the runner.
    const std::vector<Case> cases{
        {"stopped before the first tool", "", "", "Parcours arrêté.", ""},
        {"stopped while the first tool starts", "", "beta", "Parcours arrêté.", "start beta, end beta"},
        {"completed", "", std::nullopt, "Completed",
         "start beta, start alpha, shutdown alpha, end alpha, shutdown beta, end beta"},
        {"runner error", "beta", std::nullopt, "Initialisation refusée",
         "start beta, start alpha, end beta, shutdown alpha, end alpha"},
    };
    Json workflow = testing::document(2, 0);
    workflow["nodes"][0] = testing::node("n0", "beta.sum", Json{{"/a", Json{{"value", 2}}}});
    workflow["nodes"][1] = testing::node("n1", "alpha.sum", Json{{"/a", Json{{"value", 3}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = desktop::testing::make_temp_dir("nembra-run-host");
        DesktopConfig config;
        config.data_dir = dir;
        auto starter = std::make_shared<RecordingStarter>();
        starter->script = scripts(c.refuses_init);
        auto cancel = std::make_shared<RunCancel>();
        if (c.stop_at_start_of == "") workflows::cancel_run(*cancel);
        starter->on_start = [&](const std::string& id) {
            if (c.stop_at_start_of == id) workflows::cancel_run(*cancel);
        };
        RunServices services = *system_run_services();
        services.starter = starter;
        const auto deadline =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) +
            600'000;
        auto result = run_workflow_blocking(config, workflow, {summing_tool("beta"), summing_tool("alpha")},
                                            cancel, std::make_shared<RunProgressLog>(), ConsentSlotHandle(),
                                            deadline, services);
        EXPECT_EQ(result ? std::string(workflows::code_display_name(result->status)) : result.error(),
                  c.result);
        EXPECT_EQ(starter->events->joined(), c.events);
        fs::remove_all(dir);
    }
}

} // namespace
} // namespace nembra::desktop::workflow_host
