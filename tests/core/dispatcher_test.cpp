/*
 * Checks request dispatch, waiting, release, state changes and identity order against fake guests,
 * with deadlines mostly decided by a clock that the tests move by hand. In the dispatch tests a
 * Script turns the request into a Step, the fake call plays that Step when it is polled, and the
 * outcome comes back through run as a Reply or a CoreError. The guest log and the clock's counters
 * then show what happened on the way, such as calls sent, calls cancelled and timers started. One
 * test swaps in the system hooks and so runs on real time.
 */
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/identity.hpp"
#include "fakes.hpp"

namespace nembra::core {
namespace {

using testing::FakeClock;
using testing::GuestLog;
using testing::Script;
using testing::Step;

// The clock and log are shared with the runtimes that run builds, so they outlive them, and time
// and counts carry over from one run to the next within a test. The clock must be declared before
// core, whose hooks are made from it.
struct Dispatch : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<GuestLog> log = std::make_shared<GuestLog>();
    Core core{testing::fake_hooks(clock), nullptr};
    ToolRequest request{1, request_id_for(7), MessageKind::Render, Json::object()};

    std::unique_ptr<testing::FakeRuntime> guest(Script script) {
        return std::make_unique<testing::FakeRuntime>(clock, log, std::move(script));
    }
    // The runtime is destroyed before this returns. The timeout counts from the host clock's value
    // at the call, so an earlier run that moved the clock does not shorten it.
    std::expected<Reply, CoreError> run(Script script, std::uint32_t timeout = 1000) {
        auto runtime = guest(std::move(script));
        return dispatch_request(core, *runtime, request, timeout);
    }
    // Captures by copy because the script runs after this function has returned.
    static Script answer(GuestCallResult result, std::uint64_t takes_ms = 0, Step::Mode mode = Step::Answer) {
        return [=](const ToolRequest&) { return Step{mode, takes_ms, result}; };
    }
};

TEST_F(Dispatch, EchoReplyWithinDeadlineStartsNoTimer) {
    auto reply = run(testing::echo_script());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->data->at("kind"), "render");
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(log->deadlines[0], 1'000'000u + 1000);
    // FakeSleep counts as started at its first poll, so zero means the answer was taken without
    // polling a timer.
    EXPECT_EQ(clock->timers_started, 0);
}

TEST_F(Dispatch, RefusalIsAReply) {
    // The tool said no, but it did answer: the result holds a value with ok false, not a
    // CoreError.
    auto reply = run(answer(Reply{1, request.request_id, false, std::nullopt, HostError{"E", "m", false}}));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
}

TEST_F(Dispatch, DeadlineEdges) {
    // Timeout 0: the first clock check fails and the guest is never called.
    auto zero = run(testing::echo_script(), 0);
    EXPECT_EQ(zero.error().kind(), CoreError::Timeout);
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(log->cancelled_calls, 0);

    // An answer in hand exactly at the deadline is late; one millisecond earlier is in time.
    Reply ok = testing::ok_reply(request);
    // The clock still reads 1,000,000, so the answer lands on the deadline of 1,001,000. The next
    // run starts there, has 1,002,000 as its deadline and answers at 1,001,999.
    EXPECT_EQ(run(answer(ok, 1000)).error().kind(), CoreError::Timeout);
    EXPECT_TRUE(run(answer(ok, 999)));

    // A guest failure before the deadline passes through; the same failure at the deadline is a timeout.
    EXPECT_EQ(run(answer(std::unexpected(CoreError::GuestCrash), 10)).error().kind(), CoreError::GuestCrash);
    EXPECT_EQ(run(answer(std::unexpected(CoreError::GuestCrash), 1000)).error().kind(), CoreError::Timeout);

    // The deadline cannot be computed.
    clock->now = std::numeric_limits<std::uint64_t>::max() - 10;
    std::size_t calls = log->calls.size();
    // The clock is 10 below the 64-bit maximum, so adding 11 would wrap to 0. The result is
    // Timeout and the guest is not called.
    EXPECT_EQ(run(testing::echo_script(), 11).error().kind(), CoreError::Timeout);
    EXPECT_EQ(log->calls.size(), calls);
}

TEST_F(Dispatch, TimerFiringFirstCancelsTheOutstandingCall) {
    // The guest never answers, so polling FakeSleep moves the clock 500 ms to the deadline and
    // completes the sleep. Destroying the unanswered call is what raises cancelled_calls.
    auto reply = run(answer(testing::ok_reply(request), 0, Step::Never), 500);
    EXPECT_EQ(reply.error().kind(), CoreError::Timeout);
    EXPECT_EQ(clock->timers_started, 1);
    EXPECT_EQ(log->cancelled_calls, 1);
    EXPECT_EQ(clock->now, 1'000'000u + 500);
}

TEST_F(Dispatch, AnswerFromAnotherThreadWakesTheWait) {
    // If the sleep could fire, its first poll would jump the clock to the deadline before the
    // thread's answer was taken.
    clock->sleeps_fire = false;
    auto reply = run(answer(testing::ok_reply(request, Json{{"x", 1}}), 5, Step::FromThread));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply->data, (Json{{"x", 1}}));
    // The sleep was polled once the call had no answer yet, then destroyed unfired after the
    // answer ended the wait.
    EXPECT_EQ(clock->timers_discarded_unfired, 1);
    EXPECT_EQ(log->cancelled_calls, 0);
}

TEST_F(Dispatch, SystemHooksWakeOnTheAnswerAndCancelTheTimer) {
    // The system sleep starts a real timer thread for the full timeout; the answer must end the wait
    // long before it, and dropping the sleep must not wait the timer out.
    core.host = system_host_hooks();
    auto started = std::chrono::steady_clock::now();
    auto reply = run(answer(testing::ok_reply(request), 0, Step::FromThread), 30'000);
    ASSERT_TRUE(reply) << reply.error().text();
    // The bound leaves slack for a slow machine, yet is 10 seconds short of the timeout, so
    // sitting out the timer fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(Dispatch, CorrelationAndReplyRules) {
    // The dispatcher checks again what the guest call handed back.
    Reply other = testing::ok_reply(request);
    other.request_id = request_id_for(8);
    EXPECT_EQ(run(answer(other)).error().kind(), CoreError::CorrelationError);
    // Ids are compared letter for letter: these two differ only in the case of the last digit and
    // do not match.
    Reply upper = testing::ok_reply(request);
    upper.request_id = "00000000-0000-4000-8000-00000000000A";
    request.request_id = "00000000-0000-4000-8000-00000000000a";
    EXPECT_EQ(run(answer(upper)).error().kind(), CoreError::CorrelationError);
    request.request_id = request_id_for(7);

    // The fake call passes a record through as_read, which turns one that does not encode into
    // InvalidReply. This one claims ok while carrying an error.
    Reply inconsistent{1, request.request_id, true, std::nullopt, HostError{"E", "m", false}};
    EXPECT_EQ(run(answer(inconsistent)).error().kind(), CoreError::InvalidReply);
    // The string alone fills kMaxMessageBytes, so the JSON around it pushes the message over the
    // limit.
    Reply oversized = testing::ok_reply(request, Json{{"s", std::string(kMaxMessageBytes, 'x')}});
    EXPECT_EQ(run(answer(oversized)).error().kind(), CoreError::InvalidReply);

    // The same faults seen by the guest call itself in the tool's bytes.
    auto from_bytes = [&](std::string bytes) {
        // answer_bytes decodes first and compares ids second, so a CorrelationError needs a reply
        // that could be read.
        return run([bytes](const ToolRequest& r) {
            return Step{Step::Answer, 0, testing::answer_bytes(r, bytes)};
        });
    };
    EXPECT_EQ(from_bytes(R"({"v":1,"request_id":")" + request_id_for(9) + R"(","ok":true})").error().kind(),
              CoreError::CorrelationError);
    EXPECT_EQ(from_bytes(std::string(kMaxMessageBytes + 1, ' ')).error().kind(), CoreError::InvalidReply);
    EXPECT_EQ(from_bytes("\xff\xfe garbage").error().kind(), CoreError::InvalidReply);
}

TEST_F(Dispatch, RequestThatDoesNotEncodeIsNeverSent) {
    // The guest call takes an EncodedRequest, so encoding has to succeed first; a bad id stops
    // there and the log stays empty.
    request.request_id = "nope";
    EXPECT_EQ(run(testing::echo_script()).error().kind(), CoreError::InvalidInput);
    EXPECT_TRUE(log->calls.empty());
}

TEST(AwaitReply, LateRuntimeIsDiscardedAndTornDown) {
    auto clock = std::make_shared<FakeClock>();
    auto log = std::make_shared<GuestLog>();
    HostHooks hooks = testing::fake_hooks(clock);
    std::uint64_t deadline = clock->now + 100;
    // The start uses up exactly the 100 ms allowed, so the runtime is ready but late. The caller
    // gets only the error and could not destroy the runtime itself, so await_reply must; the
    // FakeRuntime destructor counts it.
    auto result = await_reply<std::unique_ptr<GuestRuntime>>(
        hooks, deadline, [&]() -> std::unique_ptr<Pending<StartResult>> {
            clock->now += 100;
            return std::make_unique<Ready<StartResult>>(
                std::make_unique<testing::FakeRuntime>(clock, log, testing::echo_script()));
        });
    EXPECT_EQ(result.error().kind(), CoreError::Timeout);
    EXPECT_EQ(log->destroyed, 1);
}

TEST(Release, SetsFinalStateShutsDownAndDropsQueuedRequests) {
    auto clock = std::make_shared<FakeClock>();
    auto log = std::make_shared<GuestLog>();
    Core core{testing::fake_hooks(clock), nullptr};
    for (InstanceState from : {InstanceState::Loaded, InstanceState::Running}) {
        Instance instance;
        instance.runtime = std::make_unique<testing::FakeRuntime>(clock, log, testing::echo_script());
        instance.state = from;
        ASSERT_TRUE(instance.queue.push(
            {ToolRequest{1, request_id_for(1), MessageKind::Render, Json::object()}, std::nullopt, 10}));
        EXPECT_TRUE(release_instance(core, std::move(instance), InstanceState::Failed));
    }
    EXPECT_EQ(log->shutdowns, 2);
    EXPECT_EQ(log->destroyed, 2);
    // The queued requests went away with their instances and never reached call_guest.
    EXPECT_TRUE(log->calls.empty());

    Instance running;
    running.runtime = std::make_unique<testing::FakeRuntime>(clock, log, testing::echo_script());
    // Running is not a final state, so it is refused as the target of a release.
    EXPECT_EQ(release_instance(core, std::move(running), InstanceState::Running).error().kind(),
              CoreError::InvalidState);
    // The moved-from instance is still in scope here, so this third count comes from the release
    // itself.
    EXPECT_EQ(log->destroyed, 3); // the runtime goes anyway
}

TEST(InstanceStates, OnlyForwardStepsAndReleases) {
    using S = InstanceState;
    const S all[] = {S::Starting, S::Loaded, S::Initialized, S::Running, S::Stopped, S::Failed};
    int allowed = 0;
    for (S from : all)
        for (S to : all)
            allowed += transition_allowed(from, to);
    // Three steps lead from Starting through Loaded and Initialized to Running, and each of the
    // four states that are not final may go to Stopped or Failed: 11 of the 36 pairs.
    EXPECT_EQ(allowed, 3 + 4 * 2);
    S state = S::Running;
    // A refused transition must leave the state as it was.
    EXPECT_EQ(transition(state, S::Loaded).error().kind(), CoreError::InvalidState);
    EXPECT_EQ(state, S::Running);
    state = S::Loaded;
    // Going forward is not enough: this would skip Initialized.
    EXPECT_FALSE(transition(state, S::Running));
    for (S final_state : {S::Stopped, S::Failed}) {
        state = final_state;
        // A final state has no way out, not even to itself or to the other final state.
        for (S to : all)
            EXPECT_FALSE(transition(state, to));
    }
}

TEST(Identity, OrdersByToolThenVersionThenNumber) {
    InstanceIdentity a{"a-tool", "1.0.0", 2}, b{"a-tool", "1.0.0", 3}, c{"a-tool", "1.0.1", 1},
        d{"b-tool", "0.0.1", 1};
    // Each pair is settled by a more significant field: first the number, then the version
    // although 3 is above 1, then the tool although 0.0.1 is below 1.0.1.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace nembra::core
