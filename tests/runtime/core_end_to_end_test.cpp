// The core's instance operations driving real guest runtimes: start, init and first render, requests,
// capability requests and their results, failures and release.
#include <gtest/gtest.h>

#include "core/host_hooks.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/guest_runtime.hpp"

namespace nembra::runtime {
namespace {

using common::Json;
using core::CoreError;

// Uses the system clock and sleep together with the starter for WebAssembly guests, so the tests
// below run real worker threads and real deadlines.
core::Core make_core() {
    return core::Core(core::system_host_hooks(), std::make_shared<WasmGuestStarter>());
}

// The baseline is taken before the core exists, and that first count also starts the process-wide
// threads, so the later comparisons see just what the instance adds.
TEST(CoreWithWasmGuests, StartsInitialisesServesAndShutsDown) {
    std::size_t before = testing::thread_count();
    auto core = make_core();
    auto instance = core::start_instance(core, testing::make_artifact(testing::tool_bytes("echo")));
    ASSERT_TRUE(instance) << instance.error().text();
    auto first = core::initialize_instance(core, *instance);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first->data)["tree"]["key"], "root");
    auto render = core::render_instance(core, *instance);
    ASSERT_TRUE(render);
    EXPECT_TRUE(render->ok);
    auto event =
        core::send_ui_event(core, *instance, {{"event_type", "click"}, {"node_key", "go"}, {"value", 1}});
    ASSERT_TRUE(event);
    EXPECT_EQ((*event->data)["payload"]["value"], 1);
    // A live instance owns two threads, its worker and its epoch ticker. Shutdown has to bring the
    // count back to the baseline.
    EXPECT_EQ(testing::settled_thread_count(before + 2), before + 2);
    ASSERT_TRUE(core::shutdown_instance(core, *instance));
    EXPECT_EQ(testing::settled_thread_count(before), before);
}

TEST(CoreWithWasmGuests, CapabilityRequestsReachTheHostAndTheirResultsTheTool) {
    auto core = make_core();
    auto instance =
        core::start_instance(core, testing::make_artifact(testing::tool_bytes("scripted"), {"file.read"}));
    ASSERT_TRUE(instance);
    ASSERT_TRUE(core::initialize_instance(core, *instance));
    // This is the queue that the module's import writes to; the test plays the host by popping
    // from it.
    auto queue = core.guest_queue(*instance);
    ASSERT_TRUE(queue);

    auto reply = core::run_action(core, *instance, "run", {{"script", "caps"}, {"n", 2}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply->data)["accepted"], 2);
    // The script queued two requests and ids count up from 1, so the first one popped carries id
    // 1. The second stays queued until the shutdown.
    auto request = queue->pop_capability_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request_id, core::request_id_for(1));
    auto answered = core::deliver_capability_result(core, *instance, request->request_id, Json{{"bytes", 3}});
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ((*answered->data)["kind"], "capability.result");
    // An id counts as outstanding until it is removed; up to then the queue refuses the same id
    // again.
    queue->remove_pending_request(request->request_id);
    ASSERT_TRUE(core::shutdown_instance(core, *instance));
}

TEST(CoreWithWasmGuests, FailedCallReleasesTheInstance) {
    std::size_t before = testing::thread_count();
    auto core = make_core();
    auto instance = core::start_instance(core, testing::make_artifact(testing::tool_bytes("scripted")));
    ASSERT_TRUE(instance);
    ASSERT_TRUE(core::initialize_instance(core, *instance));
    auto crashed = core::run_action(core, *instance, "run", {{"script", "unreachable"}});
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().kind(), CoreError::GuestCrash);
    auto after = core::render_instance(core, *instance);
    ASSERT_FALSE(after);
    // The core drops an instance whose call failed, so the next call gets UnknownInstance here,
    // where a bare runtime would answer GuestCrash. No shutdown_instance is needed for the threads
    // to end.
    EXPECT_EQ(after.error().kind(), CoreError::UnknownInstance);
    EXPECT_EQ(testing::settled_thread_count(before), before);
}

TEST(CoreWithWasmGuests, RefusedModuleStartsNothing) {
    std::size_t before = testing::thread_count();
    auto core = make_core();
    auto instance = core::start_instance(core, testing::make_artifact(testing::tool_bytes("start_loop")));
    ASSERT_FALSE(instance);
    // The module has a start function, which the interface check refuses before anything is
    // compiled, so its endless loop does not run and no instance is recorded.
    EXPECT_EQ(instance.error().kind(), CoreError::UnsupportedAbi);
    EXPECT_TRUE(core.instances.empty());
    EXPECT_EQ(testing::settled_thread_count(before), before);
}

} // namespace
} // namespace nembra::runtime
