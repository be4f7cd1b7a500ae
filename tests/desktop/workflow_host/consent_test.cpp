// The consent slot between a running step and the view: one question, one answer, the rules that discard
// an answer, and a stop during a question. The run side's waits go through a gate the test opens, so
// every check is a condition, never a timing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "desktop/workflow_host/helpers.hpp"
#include "desktop/workflow_host/host.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "platform/files.hpp"

namespace nembra::desktop::workflow_host {
namespace {

namespace fs = std::filesystem;
namespace wf = nembra::workflows;
using wf::WorkflowCode;
using Asked = std::expected<wf::ApprovedValue, WorkflowCode>;

// The run side's 20 ms sleep: each one waits until the test lets it end.
class Gate {
public:
    // Both counters only grow, and the sleeper waits until as many sleeps are allowed as have
    // started. The first sleep makes `started_` 1 and blocks while `allowed_` is 0; one
    // `allow_one` releases it, and a second sleep blocks again at 2 against 1. This assumes one
    // sleeper at a time.
    void sleep() {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return allowed_ >= started_; });
    }
    // `n` counts sleeps since the gate was created, not threads asleep now, so a test that asks
    // several questions must pass a rising number.
    void wait_sleeping(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_ >= n; });
    }
    void allow_one() {
        std::lock_guard lock(mutex_);
        ++allowed_;
        changed_.notify_all();
    }
    void allow_all() {
        std::lock_guard lock(mutex_);
        // A value far above any count reached here also lets later sleeps through without
        // blocking, which a single permit would not.
        allowed_ = 1 << 30;
        changed_.notify_all();
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int allowed_ = 0;
};

// Plays both sides of the slot: `ask` runs the step's wait on its own thread, while the test's
// thread acts as the view through `control_`. The gate holds the run side still between the two.
class ConsentSlotTest : public ::testing::Test {
protected:
    // A failed check leaves a question open: stop it so that its thread ends.
    ~ConsentSlotTest() override {
        // The stop is set before the gate opens, so a wait that wakes up finds it already there.
        control_.cancel_latest();
        gate_.allow_all();
    }

    // A step's question on another thread, as the run asks it.
    std::shared_future<Asked> ask(std::string scope = "note", bool free_scope = false) {
        // The time is fixed at 1'000, so a question cannot end because time has passed, only
        // through an answer, a refusal or a stop.
        wf::StepClock clock{[] { return std::uint64_t{1'000}; }, [this](std::uint64_t) { gate_.sleep(); },
                            nullptr};
        auto slot = control_.consent().slot();
        auto cancel = control_.latest_cancel();
        // The last copy of a std::async future blocks until its thread ends. `asked_` keeps a copy
        // so that a test leaving early on a failed assertion does not block on its local one while
        // the gate is still closed.
        asked_.push_back(std::async(std::launch::async, [=] {
                             return wf::await_step_consent(slot.get(), clock, "etape", "outil", "1.0.0",
                                                           "storage.read", scope, free_scope, *cancel,
                                                           1'000'000);
                         }).share());
        return asked_.back();
    }
    // The question as the view's poll finds it, once the run waits for the answer.
    ConsentRequest question(int sleeping = 1) {
        // The run posts its question before its first sleep, so once the sleep has started the
        // slot is certain to hold the request.
        gate_.wait_sleeping(sleeping);
        auto q = read_consent_request(control_.consent());
        EXPECT_TRUE(q);
        // After a failed check an empty request is returned, which avoids dereferencing an empty
        // optional and lets the test go on to report more.
        return q.value_or(ConsentRequest{});
    }
    std::optional<wf::ConsentAnswer> stored_answer() {
        auto& slot = *control_.consent().slot();
        // The run's thread uses the same slot, so the answer is copied out under its mutex.
        std::lock_guard lock(slot.mutex);
        return slot.answer;
    }

    Gate gate_;
    RunControl control_;
    std::vector<std::shared_future<Asked>> asked_; // joined first, once the destructor has opened the gate
};

TEST_F(ConsentSlotTest, TheQuestionAsTheViewSeesIt) {
    auto asked = ask("note", true);
    const ConsentRequest q = question();
    // The id differs from one question to the next, so only its shape is checked: 32 lowercase
    // hexadecimal digits. The comparison below takes the id from `q` itself.
    EXPECT_EQ(q.request_id.size(), 32u);
    EXPECT_EQ(q.request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ((ConsentRequest{q.request_id, "etape", "outil", "1.0.0", "storage.read", "note", true}), q);
    EXPECT_EQ(control_.snapshot().consent, q);
    control_.answer(q.request_id, true, "note");
    // The answer is stored before the sleep may end, so the run finds it as soon as it wakes.
    gate_.allow_one();
    auto result = asked.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value, "note");
    EXPECT_EQ(read_consent_request(control_.consent()), std::nullopt);
}

TEST_F(ConsentSlotTest, AnswerRules) {
    struct Case {
        const char* name;
        std::string asked_scope;
        bool free_scope;
        bool allow;
        std::string answered_scope;
        std::optional<std::string> approved; // none: PermissionDenied
    };
    const std::string max(4'096, 's');
    // One byte over the limit. The last case shows that the limit applies even when the answer
    // repeats the scope that was asked, where the fixed-scope comparison alone would accept it.
    const std::string over(4'097, 's');
    const std::vector<Case> cases = {
        {"allowed, same scope", "note", false, true, "note", "note"},
        {"refused", "note", false, false, "note", std::nullopt},
        {"other scope, fixed", "note", false, true, "notes", std::nullopt},
        {"other scope, free", "note", true, true, "autre", "autre"},
        {"4,096-byte scope, free", "note", true, true, max, max},
        {"4,097-byte scope, free", "note", true, true, over, std::nullopt},
        {"4,097-byte scope asked and answered", over, false, true, over, std::nullopt},
    };
    // Each case uses exactly one sleep, so the third case waits for sleep number 3. A wait that
    // slept twice would put this count out of step with the gate.
    int sleeps = 0;
    for (const auto& c : cases) {
        auto asked = ask(c.asked_scope, c.free_scope);
        const ConsentRequest q = question(++sleeps);
        control_.answer(q.request_id, c.allow, c.answered_scope);
        gate_.allow_one();
        auto result = asked.get();
        if (c.approved) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->value, *c.approved) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), WorkflowCode::PermissionDenied) << c.name;
        }
        // The slot must be empty after every outcome: a request left behind would get the next
        // case's question refused, and an answer left behind could be mistaken for a new one.
        EXPECT_EQ(read_consent_request(control_.consent()), std::nullopt) << c.name;
        EXPECT_EQ(stored_answer(), std::nullopt) << c.name;
    }
}

TEST_F(ConsentSlotTest, ASecondClickIsDiscarded) {
    auto asked = ask();
    const ConsentRequest q = question();
    // The run is still held in its sleep, so both clicks arrive before it can take the first
    // answer.
    control_.answer(q.request_id, true, "note");
    control_.answer(q.request_id, false, "note"); // "Refuser" right after "Autoriser"
    ASSERT_TRUE(stored_answer());
    EXPECT_TRUE(stored_answer()->allow);
    gate_.allow_one();
    EXPECT_TRUE(asked.get());
}

TEST_F(ConsentSlotTest, AnswersToAnotherOrAWithdrawnQuestionAreDiscarded) {
    control_.answer("0123456789abcdef0123456789abcdef", true, "note"); // no question open
    EXPECT_EQ(stored_answer(), std::nullopt);

    auto asked = ask();
    const ConsentRequest q = question();
    control_.answer(std::string(32, 'f'), true, "note"); // another request id
    EXPECT_EQ(stored_answer(), std::nullopt);

    // The run withdraws its question (here: the stop button); the dialog still shows it.
    control_.cancel_latest();
    gate_.allow_one();
    // Waiting for the result first ensures that the run has withdrawn its question, so the answer
    // below really comes too late.
    EXPECT_EQ(asked.get().error(), WorkflowCode::Cancelled);
    control_.answer(q.request_id, true, "note");
    EXPECT_EQ(stored_answer(), std::nullopt);
    EXPECT_EQ(read_consent_request(control_.consent()), std::nullopt);
}

TEST_F(ConsentSlotTest, StopDuringAQuestionEndsTheWaitAtItsNextPoll) {
    auto asked = ask();
    question();
    control_.cancel_latest();
    gate_.allow_one();
    auto result = asked.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), WorkflowCode::Cancelled);
    EXPECT_EQ(gate_.started(), 1); // no further 20 ms poll after the stop
    EXPECT_EQ(control_.snapshot().consent, std::nullopt);
}

TEST_F(ConsentSlotTest, ASecondQuestionWhileOneIsOpenIsRefusedAtOnce) {
    auto asked = ask();
    const ConsentRequest q = question();
    // The refusal must come before any polling, so a call to sleep is itself a failure.
    wf::StepClock clock{[] { return std::uint64_t{1'000}; }, [](std::uint64_t) { FAIL() << "slept"; },
                        nullptr};
    RunCancel cancel;
    auto second = wf::await_step_consent(control_.consent().slot().get(), clock, "autre", "outil", "1.0.0",
                                         "file.read", "x", true, cancel, 1'000'000);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), WorkflowCode::PermissionDenied);
    // The refused question must leave the open one as it was, id included, or the view's pending
    // answer would no longer match.
    EXPECT_EQ(read_consent_request(control_.consent()), q);
    control_.answer(q.request_id, true, "note");
    gate_.allow_one();
    EXPECT_TRUE(asked.get());
}

TEST(RunControlTest, StopActsOnTheLatestRunOnly) {
    RunControl control;
    // Taken before any run has begun, to show that a later stop does not reach this earlier handle
    // either.
    auto mounted = control.latest_cancel();
    control.progress()->append("ancienne ligne");
    auto first = control.begin_run();
    EXPECT_TRUE(control.snapshot().progress_lines.empty());
    // Each `begin_run` makes its own cancel object the latest one, so from here the stop no longer
    // reaches `first`.
    auto second = control.begin_run();
    control.progress()->append("n0 : en cours");
    control.cancel_latest();
    EXPECT_TRUE(second->is_cancelled());
    EXPECT_FALSE(first->is_cancelled());
    EXPECT_FALSE(mounted->is_cancelled());
    EXPECT_EQ(control.snapshot().progress_lines, (std::vector<std::string>{"n0 : en cours"}));
}

TEST(RunControlTest, ARunEmptiesTheSlotItFindsAndAFailedLockLeavesIt) {
    testing::TempDir dir;
    const auto config = testing::config_for(dir.path());
    ConsentSlotHandle slot;
    // Plants a question and an answer as an earlier run might leave them, so that the checks below
    // can tell an emptied slot from an untouched one.
    auto fill = [&] {
        std::lock_guard lock(slot.slot()->mutex);
        slot.slot()->request = wf::ConsentRequest{"a", "b", "c", "d", "e", "f", false};
        slot.slot()->answer = wf::ConsentAnswer{"a", true, "f"};
    };
    fill();
    // Passing false gets the run refused as not approved, yet the slot is emptied all the same:
    // clearing comes before that check.
    auto refused = start_workflow_run(config, testing::document(), false, std::make_shared<RunCancel>(),
                                      std::make_shared<RunProgressLog>(), slot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), text::not_approved);
    EXPECT_EQ(read_consent_request(slot), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "workflow.last-run.v1.json"));

    auto held = platform::lock_file(dir.path(), "workflow-run.lock", false);
    ASSERT_TRUE(held);
    // The previous call emptied the slot, so it is filled again. With the run lock held elsewhere,
    // the content may belong to the run in progress and has to survive the failed start.
    fill();
    auto busy = start_workflow_run(config, testing::document(), true, std::make_shared<RunCancel>(),
                                   std::make_shared<RunProgressLog>(), slot);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.");
    EXPECT_TRUE(read_consent_request(slot));
}

} // namespace
} // namespace nembra::desktop::workflow_host
