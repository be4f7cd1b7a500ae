// The local run of one confirmed step in a private core: the order of requests, each stage's message, and
// capability requests that end the run unanswered.
#include <gtest/gtest.h>

#include <deque>

#include "assistant/bridge.hpp"
#include "core/fakes.hpp"

namespace nembra::assistant {
namespace {

using core::MessageKind;
using namespace core::testing;

// A capability queue the test fills from the guest's script.
class ScriptedQueue final : public core::GuestQueue {
public:
    // Every request queued here has the same id and an empty object as its last member, so tests
    // can tell requests apart only by their capability and their number.
    void push(std::string capability) {
        std::lock_guard lock(mutex_);
        queue_.push_back(core::CapabilityRequest{"00000000-0000-4000-8000-0000000000ff",
                                                 std::move(capability), Json::object()});
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    // Gives the oldest request and removes it, or nullopt when nothing waits. The size therefore
    // drops by one for each request taken, which is how the tests see whether a run read the
    // queue.
    std::optional<core::CapabilityRequest> pop_capability_request() override {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        // Moved out before pop_front, which destroys the front element; a reference kept across
        // that call would dangle.
        auto request = std::move(queue_.front());
        queue_.pop_front();
        return request;
    }
    // Does nothing, so a request leaves the queue only by being popped. A size of 0 after a push
    // then proves that the run took the request.
    void remove_pending_request(std::string_view) override {}

private:
    // Guards queue_. It is not recursive, so push, size and pop_capability_request, which hold it
    // for their whole body, must not call one another.
    std::mutex mutex_;
    std::deque<core::CapabilityRequest> queue_;
};

// The fake runtime with the scripted queue in place of its own.
class QueuedRuntime final : public core::GuestRuntime {
public:
    // Owns the inner runtime alone but shares the queue with the fixture, so a test can still read
    // the queue once the run has destroyed the runtime.
    QueuedRuntime(std::unique_ptr<core::GuestRuntime> inner, std::shared_ptr<ScriptedQueue> queue)
        : inner_(std::move(inner)), queue_(std::move(queue)) {}
    std::unique_ptr<core::Pending<core::GuestCallResult>> call_guest(core::EncodedRequest request,
                                                                     std::uint64_t deadline) override {
        return inner_->call_guest(std::move(request), deadline);
    }
    std::expected<void, core::CoreError> shutdown() override { return inner_->shutdown(); }
    // The one override that does not forward to inner_. Calls and shutdown still go to the fake,
    // so its log stays complete.
    std::shared_ptr<core::GuestQueue> guest_queue() const override { return queue_; }

private:
    std::unique_ptr<core::GuestRuntime> inner_;
    std::shared_ptr<ScriptedQueue> queue_;
};

// Starts through the fake starter and wraps the runtime it gives, so that the run under test sees
// the scripted queue.
class QueuedStarter final : public core::GuestStarter {
public:
    QueuedStarter(std::shared_ptr<FakeStarter> inner, std::shared_ptr<ScriptedQueue> queue)
        : inner_(std::move(inner)), queue_(std::move(queue)) {}
    std::unique_ptr<core::Pending<core::StartResult>>
    start_runtime(std::shared_ptr<const core::VerifiedArtifact> artifact) override {
        auto started = inner_->start_runtime(std::move(artifact));
        // Polled once with a waker nobody waits on. A start that is not ready at once is handed
        // back as it is, without the scripted queue.
        auto result = started->poll(std::make_shared<core::Waker>());
        if (!result) return started;
        // The outer optional says the start is complete, the inner expected whether it succeeded.
        // A failed start skips the wrapping and is passed on unchanged.
        if (*result) *result = std::make_unique<QueuedRuntime>(std::move(**result), queue_);
        // The first pending object has already given up its result, so a new ready one carries it
        // to the caller.
        return std::make_unique<core::Ready<core::StartResult>>(std::move(*result));
    }

private:
    std::shared_ptr<FakeStarter> inner_;
    std::shared_ptr<ScriptedQueue> queue_;
};

// Builds a one-step plan for the action "sum". The input is a parameter so that a test can pass
// one the action's schema refuses, such as a text for "a".
Json sum_plan(Json input = Json{{"a", 2}}) {
    return Json{{"v", 1},
                {"summary", "Action approuvée localement"},
                {"steps", Json::array({{{"tool_id", "sum-tool"},
                                        {"action_id", "sum"},
                                        {"input", std::move(input)},
                                        {"requires_consent", true}}})}};
}

// A reply that arrives normally and reports failure: it repeats the request's id, has no payload
// and carries an error. A crash is different, as no reply arrives at all.
core::Reply refusal(const core::ToolRequest& r) {
    return core::Reply{1, r.request_id, false, std::nullopt, core::HostError{"E_FAIL", "non", false}};
}

class BridgeTest : public ::testing::Test {
protected:
    // The script captures the fixture and reads queue_on and answers at each request, so they may
    // be set before or after this call. The starter, clock and queue are copied into the result as
    // they are now: after replacing one of them, call env() again.
    BridgeEnv env() {
        starter->set_script([this](const core::ToolRequest& r) {
            // Pushed before the answer is chosen, so the request is queued even when the same
            // stage then fails. FailedActionLeavesTheQueueUnread depends on this order.
            if (queue_on && r.kind == *queue_on) queue->push("file.pick");
            if (auto it = answers.find(r.kind); it != answers.end()) return it->second(r);
            // Unless a test overrides it, the action returns its input "a" as "total": {"a": 6}
            // gives {"total": 6}. A right total shows that the input reached the guest and the
            // data came back.
            if (r.kind == MessageKind::ActionInvoke)
                return Step{Step::Answer, 0, ok_reply(r, Json{{"total", r.payload["input"]["a"]}})};
            return Step{Step::Answer, 0, ok_reply(r, Json::object())};
        });
        return BridgeEnv{fake_hooks(clock), std::make_shared<QueuedStarter>(starter, queue)};
    }
    // Lists the requests of the first runtime only, in order, or nothing when no runtime was
    // started. A test that runs several plans needs a new starter for each.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        if (starter->logs.empty()) return out;
        auto log = starter->log(0);
        std::lock_guard lock(log->mutex);
        // Skips the first four groups of the id with their hyphens (8+1+4+1+4+1+4+1 = 24
        // characters) and keeps the last twelve digits. An id shorter than 24 characters would
        // make substr throw.
        for (const auto& c : log->calls)
            out.push_back(std::string(core::kind_name(c.kind)) + " " + c.request_id.substr(24));
        return out;
    }

    // Must stay declared before starter, whose initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>(clock, echo_script());
    std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
    // The message kind whose arrival queues a "file.pick" request; when empty, nothing is queued.
    std::optional<MessageKind> queue_on;
    // Answers that replace the default one, looked up by message kind.
    std::map<MessageKind, std::function<Step(const core::ToolRequest&)>> answers;
};

TEST_F(BridgeTest, SuccessfulRunSendsFourRequestsAndGivesTheData) {
    auto result = run_ai_proposal(sample_artifact(), sum_plan(Json{{"a", 6}}), env());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"total", 6}}));
    EXPECT_EQ(sent(), (std::vector<std::string>{"init 000000000002", "render 000000000003",
                                                "action.invoke 000000000004", "shutdown 000000000005"}));
    EXPECT_EQ(starter->log(0)->destroyed, 1) << "the runtime ends with the run";
}

TEST_F(BridgeTest, StartFailuresAreARefusedPackage) {
    core::VerifiedArtifact other_abi = sample_artifact();
    other_abi.manifest.abi_version = "2.0";
    auto refused = run_ai_proposal(other_abi, sum_plan(), env());
    EXPECT_EQ(refused, std::unexpected(std::string("Paquet refusé.")));
    // No start was even tried: the package's ABI version is refused before the starter is asked
    // for a runtime.
    EXPECT_EQ(starter->starts, 0);

    starter->start_error = core::CoreError::GuestCrash;
    EXPECT_EQ(run_ai_proposal(sample_artifact(), sum_plan(), env()),
              std::unexpected(std::string("Paquet refusé.")));
    EXPECT_TRUE(sent().empty());
}

// Each case makes one stage go wrong and checks the text and the exact requests. A failed init or
// render sends no shutdown. Later failures do, except after a crashed action. A capability asked
// during init is noticed only after render, so both start-up cases send the same requests.
TEST_F(BridgeTest, EachStageHasItsMessage) {
    struct Case {
        const char* name;
        std::optional<MessageKind> queue_on;
        std::map<MessageKind, std::function<Step(const core::ToolRequest&)>> answers;
        Json plan;
        std::string message;
        std::vector<std::string> sent;
    };
    // Here the guest answers and says no; with crash below, the dispatch itself gives an error in
    // place of a reply.
    const auto refuse = [](const core::ToolRequest& r) { return Step{Step::Answer, 0, refusal(r)}; };
    const auto crash = [](const core::ToolRequest&) {
        return Step{Step::Answer, 0, std::unexpected(core::CoreError::GuestCrash)};
    };
    const Case cases[] = {
        {"init refused",
         std::nullopt,
         {{MessageKind::Init, refuse}},
         sum_plan(),
         "Initialisation refusée.",
         {"init 000000000002"}},
        {"render crashed",
         std::nullopt,
         {{MessageKind::Render, crash}},
         sum_plan(),
         "Initialisation refusée.",
         {"init 000000000002", "render 000000000003"}},
        {"capability asked during init",
         MessageKind::Init,
         {},
         sum_plan(),
         "L’outil demande une permission au démarrage. Ouvrez-le depuis la bibliothèque.",
         {"init 000000000002", "render 000000000003", "shutdown 000000000004"}},
        {"capability asked during render",
         MessageKind::Render,
         {},
         sum_plan(),
         "L’outil demande une permission au démarrage. Ouvrez-le depuis la bibliothèque.",
         {"init 000000000002", "render 000000000003", "shutdown 000000000004"}},
        {"input refused by the action's schema",
         std::nullopt,
         {},
         sum_plan(Json{{"a", "deux"}}),
         "Proposition refusée par le moteur local.",
         {"init 000000000002", "render 000000000003", "shutdown 000000000004"}},
        {"plan for another tool",
         std::nullopt,
         {},
         [] {
             Json p = sum_plan();
             // The plan keeps its valid form and names a tool other than the package's. It is
             // refused before any action.invoke is sent.
             p["steps"][0]["tool_id"] = "other-tool";
             return p;
         }(),
         "Proposition refusée par le moteur local.",
         {"init 000000000002", "render 000000000003", "shutdown 000000000004"}},
        {"action refused by the tool",
         std::nullopt,
         {{MessageKind::ActionInvoke, refuse}},
         sum_plan(),
         "L’action locale a échoué.",
         {"init 000000000002", "render 000000000003", "action.invoke 000000000004", "shutdown 000000000005"}},
        // The core releases the instance after a failed dispatch, so the closing shutdown fails too: the
        // stage's own message stays.
        {"action crashed",
         std::nullopt,
         {{MessageKind::ActionInvoke, crash}},
         sum_plan(),
         "L’action locale a échoué.",
         {"init 000000000002", "render 000000000003", "action.invoke 000000000004"}},
        {"capability asked during the action",
         MessageKind::ActionInvoke,
         {},
         sum_plan(),
         "Accès sensible refusé : utilisez l’interface de l’outil.",
         {"init 000000000002", "render 000000000003", "action.invoke 000000000004", "shutdown 000000000005"}},
        {"shutdown failed after a good run",
         std::nullopt,
         {{MessageKind::Shutdown, crash}},
         sum_plan(),
         "Arrêt du moteur incomplet.",
         {"init 000000000002", "render 000000000003", "action.invoke 000000000004", "shutdown 000000000005"}},
        {"shutdown failed after a failed stage",
         std::nullopt,
         {{MessageKind::Shutdown, crash}, {MessageKind::ActionInvoke, refuse}},
         sum_plan(),
         "L’action locale a échoué.",
         {"init 000000000002", "render 000000000003", "action.invoke 000000000004", "shutdown 000000000005"}},
    };
    for (const Case& c : cases) {
        // Everything is rebuilt for each case: sent() reads the first log, so a reused starter
        // would keep showing the first case's requests. The clock comes first because the starter
        // takes it, and env() must follow all of these.
        clock = std::make_shared<FakeClock>();
        starter = std::make_shared<FakeStarter>(clock, echo_script());
        queue = std::make_shared<ScriptedQueue>();
        queue_on = c.queue_on;
        answers = c.answers;
        auto result = run_ai_proposal(sample_artifact(), c.plan, env());
        EXPECT_EQ(result, std::unexpected(c.message)) << c.name;
        EXPECT_EQ(sent(), c.sent) << c.name;
        EXPECT_EQ(queue->size(), 0u) << c.name << ": a queued request is taken and dropped";
    }
}

// The action's own failure is reported before the queue is looked at, so the pushed request is
// still there. When the action succeeds, the same request is taken and changes the message.
TEST_F(BridgeTest, FailedActionLeavesTheQueueUnread) {
    queue_on = MessageKind::ActionInvoke;
    answers[MessageKind::ActionInvoke] = [](const core::ToolRequest& r) {
        return Step{Step::Answer, 0, refusal(r)};
    };
    EXPECT_EQ(run_ai_proposal(sample_artifact(), sum_plan(), env()),
              std::unexpected(std::string("L’action locale a échoué.")));
    EXPECT_EQ(queue->size(), 1u);
}

TEST(HostSleep, PastDeadlineCompletesAtOnce) {
    auto waker = std::make_shared<core::Waker>();
    // The argument is a point in time in milliseconds, not a duration. One second ago and zero are
    // both past, so the first poll completes.
    auto past = ai_host_sleep_until(now_ms() - 1'000);
    EXPECT_TRUE(past->poll(waker).has_value());
    auto zero = ai_host_sleep_until(0);
    EXPECT_TRUE(zero->poll(waker).has_value());
    // Ten minutes ahead, so the deadline cannot pass while the test runs.
    auto later = ai_host_sleep_until(now_ms() + 600'000);
    EXPECT_FALSE(later->poll(waker).has_value()); // discarded unfired: its timer is cancelled
}

} // namespace
} // namespace nembra::assistant
