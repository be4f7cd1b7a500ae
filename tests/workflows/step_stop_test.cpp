// A step ended by the run's Stop or by its deadline while its tool is held inside the action call: the
// attempt ends at once, the call is abandoned (the tool's instance is released) and nothing more reaches
// the tool or the progress.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/fakes.hpp"
#include "core/start.hpp"
#include "workflows/step_service.hpp"

namespace nembra::workflows {
namespace {

namespace ct = core::testing;

TEST(StepStop, StopAndDeadlineEndTheStepWhileTheToolIsHeld) {
    for (bool by_deadline : {false, true}) {
        // The tool never answers the action and the core's timers never fire: only the stop ends the wait.
        auto clock = std::make_shared<ct::FakeClock>();
        auto starter = std::make_shared<ct::FakeStarter>(clock, [](const core::ToolRequest& r) {
            return r.kind == core::MessageKind::ActionInvoke ? ct::Step{ct::Step::Never}
                                                             : ct::echo_script()(r);
        });
        auto context = std::make_shared<StepRunContext>();
        core::Core core(attempt_hooks(ct::fake_hooks(clock), context->attempt_stop), starter);
        const core::VerifiedArtifact artifact = ct::sample_artifact();
        auto instance = core::start_instance(core, artifact);
        ASSERT_TRUE(instance);
        ASSERT_TRUE(core::initialize_instance(core, *instance));
        clock->sleeps_fire = false;
        ActionCatalog catalog;
        ASSERT_TRUE(register_tool_actions(catalog, artifact, *instance));
        context->core = &core;
        context->tools["sum-tool"] = PreparedTool{*instance, core.guest_queue(*instance)};
        auto now = std::make_shared<std::atomic<std::uint64_t>>(core::system_now_ms());
        context->step_host->clock.now_ms = [now] { return now->load(); };
        const std::uint64_t step_deadline = now->load() + 60'000;
        auto log = starter->log();
        auto sent = [&] {
            std::lock_guard lock(log->mutex);
            return log->calls.size();
        };
        const std::size_t before = sent();

        auto pending =
            serve_step_capability(context, "s", *catalog.find("sum-tool.sum"), Json{{"a", 1}}, step_deadline);
        auto waker = std::make_shared<core::Waker>();
        ASSERT_FALSE(pending->poll(waker));
        while (sent() == before) // the tool has the call
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        if (by_deadline)
            now->store(step_deadline);
        else
            cancel_run(*context->step_host->cancel);
        auto result = pending->poll(waker);
        ASSERT_TRUE(result) << by_deadline;
        EXPECT_EQ(std::get<WorkflowCode>(*result),
                  by_deadline ? WorkflowCode::Timeout : WorkflowCode::Cancelled);
        pending.reset(); // returns although the tool still holds the call

        {
            std::lock_guard lock(log->mutex);
            EXPECT_EQ(log->cancelled_calls, 1) << by_deadline;
            EXPECT_EQ(log->calls.size(), before + 1) << "nothing after the action call";
            EXPECT_EQ(log->shutdowns, 1) << "the abandoned call's runtime is released";
        }
        EXPECT_EQ(core.find(*instance), nullptr);
        EXPECT_EQ(context->progress, (std::vector<std::string>{"s : en cours"})) << by_deadline;
        EXPECT_FALSE(context->attempt_stop->current()) << "later calls of the core are not stopped";
    }
}

} // namespace
} // namespace nembra::workflows
