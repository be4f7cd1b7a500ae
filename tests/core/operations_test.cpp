/*
 * Drives the host operations on a tool instance (invoke, process, render, UI event, capability
 * result, shutdown) against a scripted fake tool, and checks both the returned value or error and
 * what is left behind. A Harness supplies the core, a fake clock and a starter whose log records
 * calls, deadlines and shutdowns. The Running fixture hands its tests an instance that is already
 * started and initialized, because a merely loaded one refuses to be invoked. Refused input leaves
 * the instance in place, while a failed dispatch or an output that breaks its schema releases it,
 * after which its number is unknown.
 */
#include "core/operations.hpp"

#include <gtest/gtest.h>

#include "core/start.hpp"
#include "fakes.hpp"

namespace nembra::core {
namespace {

using testing::Harness;
using testing::Step;

// A tool that answers "sum" with {"total": a} (or what `sum_reply` makes), everything else with echo.
struct Running : ::testing::Test {
    Harness h;
    // SetUp's script looks this member up at each action call, so a test can replace it while the
    // instance is already running. The default copies `a` from the request's input: {"a": 4} is
    // answered with {"total": 4}.
    std::function<Step(const ToolRequest&)> sum_reply = [](const ToolRequest& r) {
        return Step{Step::Answer, 0, testing::ok_reply(r, Json{{"total", r.payload.at("input").at("a")}})};
    };
    std::uint64_t id = 0;

    // The script has to be in place before initialize_instance, which already sends two calls
    // (init and the first render); both go to the echo script. A fatal failure here keeps
    // GoogleTest from running the test body, so bodies may rely on `id` naming a running instance.
    void SetUp() override {
        h.starter->set_script([this](const ToolRequest& r) {
            if (r.kind == MessageKind::ActionInvoke) return sum_reply(r);
            return testing::echo_script()(r);
        });
        id = start_instance(h.core, testing::sample_artifact()).value();
        ASSERT_TRUE(initialize_instance(h.core, id));
    }
    // Includes the two calls made during SetUp, which is why tests look at back() or at a change
    // in size rather than at a total from zero.
    const std::vector<ToolRequest>& calls() { return h.starter->log()->calls; }
    // Holds only in tests that start no second instance: the map must be empty and the runtime
    // shut down exactly once, so a double release fails as well.
    bool released() { return h.core.instances.empty() && h.starter->log()->shutdowns == 1; }
};

// Invoking and sending are separate steps: invoke_action draws the request id and queues, and the
// tool sees nothing until process_next_request takes the request off the queue.
TEST_F(Running, InvokeQueuesThenProcessSendsAndChecksTheOutput) {
    auto request_id = invoke_action(h.core, id, "sum", Json{{"a", 4}});
    ASSERT_TRUE(request_id) << request_id.error().text();
    // The first invoke after SetUp gets number 4. Starting or initializing with more or fewer
    // numbers drawn from the counter would break this line.
    EXPECT_EQ(*request_id, request_id_for(4));
    EXPECT_EQ(calls().size(), 2u); // queued, not sent
    EXPECT_EQ(h.core.find(id)->queue.size(), 1u);

    // Two layers are unwrapped here: the outer one tells an error from success, the inner one
    // tells a reply from an empty queue.
    auto reply = process_next_request(h.core, id);
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_TRUE(*reply);
    EXPECT_EQ((*reply)->data, (Json{{"total", 4}}));
    // Refers into the log's vector, so it must not be used once another call has been recorded.
    const ToolRequest& sent = calls().back();
    EXPECT_EQ(encode_request(sent).value().bytes(),
              R"({"v":1,"request_id":")" + *request_id +
                  R"(","kind":"action.invoke","payload":{"action_id":"sum","input":{"a":4}}})");
    EXPECT_EQ(h.starter->log()->deadlines.back(), h.clock->now + 5000); // the action's own timeout

    // Nothing queued: nothing sent, instance kept.
    auto none = process_next_request(h.core, id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_NE(h.core.find(id), nullptr);
}

// A call refused for its instance, action name or input must not draw a number, so `next_id` stays
// put. Action names are matched exactly, which makes "Sum" invalid input rather than a match for
// "sum".
TEST_F(Running, InvokeChecksComeBeforeTheCounter) {
    std::uint64_t before = h.core.next_id;
    EXPECT_EQ(invoke_action(h.core, 99, "sum", Json{{"a", 1}}).error().kind(), CoreError::UnknownInstance);
    EXPECT_EQ(invoke_action(h.core, id, "Sum", Json{{"a", 1}}).error().kind(), CoreError::InvalidInput);
    EXPECT_EQ(invoke_action(h.core, id, "sum", Json{{"a", "x"}}).error().kind(), CoreError::InvalidInput);
    EXPECT_EQ(invoke_action(h.core, id, "sum", Json::array()).error().kind(), CoreError::InvalidInput);
    EXPECT_EQ(h.core.next_id, before);
    EXPECT_TRUE(h.core.find(id)->queue.empty());

    // An input schema that does not compile refuses the call too.
    auto artifact = testing::sample_artifact();
    // Starting and initializing still succeed with this schema; the refusal comes only when an
    // input has to be checked against it.
    artifact.contract.actions[0].input_schema = Json{{"type", 12}};
    auto other = start_instance(h.core, std::move(artifact)).value();
    ASSERT_TRUE(initialize_instance(h.core, other));
    EXPECT_EQ(invoke_action(h.core, other, "sum", Json{{"a", 1}}).error().kind(), CoreError::InvalidInput);
}

// An instance that was started but not initialized answers InvalidState. Unlike a failed dispatch,
// this refusal does not cost the instance its life, so the caller can still initialize it.
TEST_F(Running, InvokeOnAnInstanceThatIsNotRunning) {
    auto loaded = start_instance(h.core, testing::sample_artifact()).value();
    EXPECT_EQ(invoke_action(h.core, loaded, "sum", Json{{"a", 1}}).error().kind(), CoreError::InvalidState);
    EXPECT_EQ(process_next_request(h.core, loaded).error().kind(), CoreError::InvalidState);
    EXPECT_NE(h.core.find(loaded), nullptr); // kept
    EXPECT_EQ(deliver_capability_result(h.core, loaded, request_id_for(1), Json::object()).error().kind(),
              CoreError::InvalidState);
}

// The queue holds 128 requests. The 129th is refused after its number was drawn, so the counter
// moves by one although nothing is queued, unlike the input checks, which come before the counter.
TEST_F(Running, QueueLimitUsesUpTheRefusedId) {
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(invoke_action(h.core, id, "sum", Json{{"a", i}}));
    std::uint64_t before = h.core.next_id;
    EXPECT_EQ(invoke_action(h.core, id, "sum", Json{{"a", 0}}).error().kind(), CoreError::QueueFull);
    EXPECT_EQ(h.core.next_id, before + 1);
    // Host operations that need an empty queue refuse.
    EXPECT_EQ(render_instance(h.core, id).error().kind(), CoreError::QueueBusy);
    EXPECT_EQ(send_ui_event(h.core, id, Json::object()).error().kind(), CoreError::QueueBusy);
    EXPECT_EQ(run_action(h.core, id, "sum", Json{{"a", 1}}).error().kind(), CoreError::QueueBusy);
    EXPECT_EQ(deliver_capability_result(h.core, id, request_id_for(1), Json::object()).error().kind(),
              CoreError::QueueBusy);
    // They drain in order.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ((*process_next_request(h.core, id))->data, (Json{{"total", i}}));
}

// A reply with ok set but no data does not satisfy the output schema. The tool has already run by
// then, and the instance is dropped, so the second process call finds no such instance instead of
// an empty queue.
TEST_F(Running, InvalidOutputReleasesTheInstance) {
    sum_reply = [](const ToolRequest& r) { return Step{Step::Answer, 0, testing::ok_reply(r)}; }; // no data
    ASSERT_TRUE(invoke_action(h.core, id, "sum", Json{{"a", 1}}));
    EXPECT_EQ(process_next_request(h.core, id).error().kind(), CoreError::InvalidOutput);
    EXPECT_TRUE(released());
    EXPECT_EQ(process_next_request(h.core, id).error().kind(), CoreError::UnknownInstance);
}

// A tool that answers ok=false has followed the protocol. Its reply comes back as a value for the
// caller to read, without data to check, and the instance lives on.
TEST_F(Running, RefusalIsReturnedWithoutOutputCheck) {
    sum_reply = [](const ToolRequest& r) {
        return Step{Step::Answer, 0,
                    Reply{1, r.request_id, false, std::nullopt, HostError{"BAD", "bad", false}}};
    };
    auto reply = run_action(h.core, id, "sum", Json{{"a", 1}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_FALSE(reply->ok);
    EXPECT_NE(h.core.find(id), nullptr);
}

// The echo script returns the request's kind and payload as data, which matches no action output,
// yet both replies pass.
TEST_F(Running, RenderAndUiEventRepliesAreNotSchemaChecked) {
    auto rendered = render_instance(h.core, id);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->data->at("kind"), "render");
    // The keys go in as node_key, event_type, value and are written sorted as event_type,
    // node_key, value, which the byte comparison below relies on.
    Json event = {{"node_key", "go"}, {"event_type", "click"}, {"value", nullptr}};
    auto clicked = send_ui_event(h.core, id, event);
    ASSERT_TRUE(clicked);
    EXPECT_EQ(clicked->data->at("payload"), event);
    EXPECT_EQ(encode_request(calls().back()).value().bytes(),
              R"({"v":1,"request_id":")" + calls().back().request_id +
                  R"(","kind":"ui.event","payload":{"event_type":"click","node_key":"go","value":null}})");
    // Without an action there is no timeout of its own to apply, so the deadline is 30 seconds
    // from now instead of the 5 seconds seen for "sum".
    EXPECT_EQ(h.starter->log()->deadlines.back(), h.clock->now + 30'000);
    EXPECT_EQ(send_ui_event(h.core, id, Json::array()).error().kind(), CoreError::InvalidInput);
}

// Each way a dispatch can fail must keep its own error kind and still release the instance exactly
// once.
TEST_F(Running, DispatchFailuresReleaseAsFailed) {
    // `step` is what the tool does on the action call; `expected` is the kind run_action must
    // report for it. The wrong id case answers with number 1, which was drawn long before this
    // call.
    struct Case {
        const char* name;
        Step step;
        CoreError::Kind expected;
    };
    const Case cases[] = {
        {"timeout", Step{Step::Never}, CoreError::Timeout},
        {"crash", Step{Step::Answer, 0, std::unexpected(CoreError::GuestCrash)}, CoreError::GuestCrash},
        {"wrong id", Step{Step::Answer, 0, Reply{1, request_id_for(1), true, std::nullopt, std::nullopt}},
         CoreError::CorrelationError},
        {"oversized", Step{Step::Answer, 0, std::unexpected(CoreError::InvalidReply)},
         CoreError::InvalidReply},
    };
    for (const auto& c : cases) {
        // A failure uses up the instance and the log counts shutdowns, so each case needs its own
        // harness for the count of 1 to mean anything.
        Harness fresh;
        Step step = c.step;
        fresh.starter->set_script([step](const ToolRequest& r) {
            return r.kind == MessageKind::ActionInvoke ? step : testing::echo_script()(r);
        });
        auto n = start_instance(fresh.core, testing::sample_artifact()).value();
        ASSERT_TRUE(initialize_instance(fresh.core, n));
        auto failed = run_action(fresh.core, n, "sum", Json{{"a", 1}});
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().kind(), c.expected) << c.name;
        EXPECT_TRUE(fresh.core.instances.empty()) << c.name;
        EXPECT_EQ(fresh.starter->log()->shutdowns, 1) << c.name;
        if (c.expected == CoreError::Timeout) {
            // The call was still pending at its deadline, so it has to be cancelled rather than
            // left behind.
            EXPECT_EQ(fresh.starter->log()->cancelled_calls, 1);
        }
        EXPECT_EQ(invoke_action(fresh.core, n, "sum", Json{{"a", 1}}).error().kind(),
                  CoreError::UnknownInstance);
    }
}

// When releasing fails after a failed call, neither error may hide the other: the timeout is kept
// as the cause and the crash as the cleanup error. The instance leaves the map all the same.
TEST_F(Running, CleanupFailureWhenTheReleaseFailsToo) {
    h.starter->log()->shutdown_error = CoreError::GuestCrash;
    sum_reply = [](const ToolRequest&) { return Step{Step::Never}; };
    auto failed = run_action(h.core, id, "sum", Json{{"a", 1}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "CleanupFailure { cause: Timeout, cleanup: GuestCrash }");
    EXPECT_TRUE(h.core.instances.empty());
}

// A result is either data or an error, and the two take different payload forms: ok=true with
// data, or ok=false with error. The capability id is written back with its letters in the case
// they were given.
TEST_F(Running, CapabilityResultsInBothForms) {
    const std::string cap = "ABCDEF01-0000-4000-8000-0000000000aa";
    auto delivered = deliver_capability_result(h.core, id, cap, Json{{"size", 3}});
    ASSERT_TRUE(delivered) << delivered.error().text();
    EXPECT_EQ(encode_request(calls().back()).value().bytes(),
              R"({"v":1,"request_id":")" + calls().back().request_id +
                  R"(","kind":"capability.result","payload":{"capability_request_id":")" + cap +
                  R"(","data":{"size":3},"ok":true}})");

    auto refused = deliver_capability_result(h.core, id, cap,
                                             std::unexpected(HostError{"PERMISSION", "PERMISSION", false}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(encode_request(calls().back()).value().bytes(),
              R"({"v":1,"request_id":")" + calls().back().request_id +
                  R"(","kind":"capability.result","payload":{"capability_request_id":")" + cap +
                  R"(","error":{"code":"PERMISSION","message":"PERMISSION","retryable":false},"ok":false}})");
    EXPECT_EQ(h.starter->log()->deadlines.back(), h.clock->now + 30'000);

    // From here on each delivery is refused. The size is compared at the end to prove that no
    // refused result reached the tool, and the empty queue shows that none was left waiting
    // either.
    std::size_t sent = calls().size();
    EXPECT_EQ(deliver_capability_result(h.core, id, "not-an-id", Json::object()).error().kind(),
              CoreError::InvalidInput);
    EXPECT_EQ(
        deliver_capability_result(h.core, id, cap, std::unexpected(HostError{"", "m", false})).error().kind(),
        CoreError::InvalidInput);
    // A result nested far too deep for the writer is refused, not written.
    Json deep = Json::array();
    // Wraps the value one array at a time, so that building 300,000 levels needs no recursion in
    // the test itself.
    for (int i = 0; i < 300'000; ++i)
        deep = Json::array({std::move(deep)});
    EXPECT_EQ(deliver_capability_result(h.core, id, cap, Json{{"d", std::move(deep)}}).error().kind(),
              CoreError::InvalidInput);
    EXPECT_EQ(calls().size(), sent);
    EXPECT_TRUE(h.core.find(id)->queue.empty());
    EXPECT_EQ(deliver_capability_result(h.core, 42, cap, Json::object()).error().kind(),
              CoreError::UnknownInstance);
}

// The tool gets a shutdown call first and its runtime is released afterwards. A second shutdown
// finds nothing, so it cannot release twice.
TEST_F(Running, ShutdownSendsThenReleasesAsStopped) {
    ASSERT_TRUE(shutdown_instance(h.core, id));
    EXPECT_EQ(calls().back().kind, MessageKind::Shutdown);
    EXPECT_TRUE(released());
    EXPECT_EQ(shutdown_instance(h.core, id).error().kind(), CoreError::UnknownInstance);
}

// Here the request that fails is the shutdown call itself. The release is still attempted, its
// error is joined to the timeout, and the instance is gone in spite of both.
TEST(Shutdown, FailedRequestAndFailedReleaseCompose) {
    Harness h;
    h.starter->shutdown_error = CoreError::GuestCrash;
    h.starter->set_script([](const ToolRequest& r) {
        return r.kind == MessageKind::Shutdown ? Step{Step::Never} : testing::echo_script()(r);
    });
    auto n = start_instance(h.core, testing::sample_artifact()).value();
    ASSERT_TRUE(initialize_instance(h.core, n));
    EXPECT_EQ(shutdown_instance(h.core, n).error().text(),
              "CleanupFailure { cause: Timeout, cleanup: GuestCrash }");
    EXPECT_TRUE(h.core.instances.empty());
}

TEST(Shutdown, OnlyAnInitializedToolIsAskedToStop) {
    // A tool that would never answer shutdown: asking one that never accepted init would hold its host
    // for the whole control timeout.
    struct Case {
        const char* name;
        int initialize; // 0: loaded only, 1: init accepted, 2: running (first render answered)
        bool asked;
    };
    for (const Case& c : {Case{"loaded", 0, false}, Case{"initialized", 1, true}, Case{"running", 2, true}}) {
        Harness h;
        h.starter->set_script([](const ToolRequest& r) {
            return r.kind == MessageKind::Shutdown ? Step{Step::Never} : testing::echo_script()(r);
        });
        auto n = start_instance(h.core, testing::sample_artifact()).value();
        if (c.initialize >= 1) {
            ASSERT_TRUE(initialize_instance(h.core, n)) << c.name;
            // Initializing goes straight on to the running state, so the state in between has to
            // be set by hand.
            if (c.initialize == 1) h.core.find(n)->state = InstanceState::Initialized;
        }
        auto stopped = shutdown_instance(h.core, n);
        // The silent tool serves as a probe: if it was asked, shutdown ends in a timeout; if it
        // was not, shutdown succeeds.
        EXPECT_EQ(stopped.has_value(), !c.asked) << c.name;
        if (c.asked) {
            EXPECT_EQ(stopped.error().kind(), CoreError::Timeout) << c.name;
        }
        const auto& calls = h.starter->log()->calls;
        // A loaded instance has received no call at all, so emptiness is tested before back() is
        // used.
        EXPECT_EQ(!calls.empty() && calls.back().kind == MessageKind::Shutdown, c.asked) << c.name;
        EXPECT_TRUE(h.core.instances.empty()) << c.name;
        EXPECT_EQ(h.starter->log()->shutdowns, 1) << c.name << ": the runtime is released either way";
    }
}

// The last entry is a complete reply followed by a stray "x", so a reader that stops at the end of
// the object would wrongly accept it. The entry of kMaxMessageBytes + 1 bytes is one past the size
// bound.
TEST(GuestBytes, AnyBytesFromTheGuestEndAsAnErrorValue) {
    // Hostile answers through the whole path: each ends as an error value, the instance released.
    const std::string hostile[] = {
        "",
        std::string(kMaxMessageBytes + 1, '{'),
        std::string(100'000, '['),
        "{\"v\":1}",
        "\x00\x01\x02",
        "{\"v\":1,\"request_id\":\"00000000-0000-4000-8000-000000000004\",\"ok\":true,\"data\":{\"total\":1}}"
        "x",
    };
    for (const auto& bytes : hostile) {
        Harness h;
        h.starter->set_script([bytes](const ToolRequest& r) {
            // Only the action call gets the hostile bytes; init and the first render need proper
            // answers for the instance to get that far.
            if (r.kind != MessageKind::ActionInvoke) return testing::echo_script()(r);
            return Step{Step::Answer, 0, testing::answer_bytes(r, bytes)};
        });
        auto n = start_instance(h.core, testing::sample_artifact()).value();
        ASSERT_TRUE(initialize_instance(h.core, n));
        auto failed = run_action(h.core, n, "sum", Json{{"a", 1}});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), CoreError::InvalidReply);
        EXPECT_TRUE(h.core.instances.empty());
    }
}

} // namespace
} // namespace nembra::core
