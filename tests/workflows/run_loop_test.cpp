/*
 * Exercises the engine that steps a workflow run from start to close, with the fake host supplying
 * the clock, policy, catalogue and action results. A Plan describes the workflow, the Fixture
 * turns it into a validated run with its consent grant, and go() enters the loop. A run either
 * pauses for consent, and a later go() resumes it, or closes with a final code. Run, grant, cancel
 * flag and host stay in the fixture between calls, so tests change them before or during a step
 * and then compare the journal, outputs and recorded calls.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_host.hpp"
#include "workflows/run_loop.hpp"

namespace nembra::workflows {
namespace {

using testing::FakeHost;
using testing::make_action;
using testing::make_package;
using testing::parse;

// The fake host's unscripted result, the node id under v, meets this schema, so such a step
// completes. {"v":3} and {} do not meet it.
constexpr std::string_view out_schema =
    R"({"type":"object","properties":{"v":{"type":"string"}},"required":["v"]})";

// The defaults give two steps on one action with no edge between them, and the tests rely on A
// running before B. The run timeout of 300000 exceeds the action's 30000, so by default the
// action's own limit bounds a call.
struct Plan {
    std::vector<contract::Action> actions{make_action("a", R"({"type":"object"})", out_schema)};
    // id, action, requires_confirmation
    std::vector<std::tuple<std::string, std::string, bool>> nodes{{"A", "t.a", false}, {"B", "t.a", false}};
    std::vector<std::pair<std::string, std::string>> edges;
    std::uint8_t retries = 0;
    std::uint64_t timeout = 300000;
    bool approve_all = true;
    // node, target pointer, from node, source pointer
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> sources;
};

struct Fixture {
    FakeHost host;
    WorkflowRun run;
    ConsentGrant grant;
    RunCancel cancel;

    // The order matters: validation resolves actions from the catalogue, the run is made from the
    // validated plan, and the grant is tied to that run. Problems are recorded with EXPECT, since
    // ASSERT cannot be used in a constructor.
    explicit Fixture(Plan s = {}) {
        EXPECT_TRUE(register_tool_actions(host.fake_catalog, make_package("t", s.actions), 1));
        Json doc = {{"workflow_version", "1.0"}, {"id", "w"}, {"name", "n"}, {"edges", Json::array()}};
        doc["nodes"] = Json::array();
        for (const auto& [id, ref, confirm] : s.nodes)
            doc["nodes"].push_back({{"id", id},
                                    {"action_ref", ref},
                                    {"requires_confirmation", confirm},
                                    {"input_bindings", Json::object()}});
        for (const auto& [node, key, from, pointer] : s.sources)
            for (auto& n : doc["nodes"])
                if (n["id"] == node)
                    n["input_bindings"][key] = {{"from_node", from}, {"source_pointer", pointer}};
        for (const auto& [from, to] : s.edges)
            doc["edges"].push_back({{"from", from}, {"to", to}});
        auto plan = validate_workflow(doc, host.fake_catalog);
        EXPECT_TRUE(plan) << (plan ? "" : code_display_name(plan.error()));
        auto created = create_run(std::move(*plan), s.timeout, s.retries);
        EXPECT_TRUE(created);
        run = std::move(*created);
        grant = create_consent(run, host.clock, true);
        // Without approval, a step that requires confirmation makes the run wait; a step that does
        // not require it runs anyway.
        if (s.approve_all) {
            std::vector<std::string> ids;
            for (const auto& n : run.plan.workflow.nodes)
                ids.push_back(n.id);
            EXPECT_TRUE(approve_steps(grant, run.plan, ids));
        }
    }

    // The position is kept in run and the approvals in grant, so calling again after a pause
    // carries on from the step that stopped.
    WorkflowCode go() { return run_steps(run, host, grant, cancel); }

    std::vector<std::tuple<std::string, std::string, int>> journal() const {
        std::vector<std::tuple<std::string, std::string, int>> out;
        for (const auto& e : run.journal)
            out.emplace_back(e.node_id, std::string(code_wire_text(e.status)), e.attempt);
        return out;
    }
};

using Journal = std::vector<std::tuple<std::string, std::string, int>>;

TEST(RunLoop, AllStepsComplete) {
    Fixture f;
    EXPECT_EQ(f.go(), WorkflowCode::Completed);
    EXPECT_EQ(f.journal(), (Journal{{"A", "COMPLETED", 0}, {"B", "COMPLETED", 0}}));
    for (const auto& e : f.run.journal) {
        // The action declares side effect none and no permissions. With the file.read permission,
        // the same kind of action is journalled as true once it has been called.
        EXPECT_FALSE(e.may_have_effects);
        EXPECT_EQ(e.at_ms, f.host.clock);
    }
    Json outcome = outcome_to_json(build_run_outcome(f.run, *f.run.final_code));
    EXPECT_EQ(
        *common::write_compact(outcome),
        R"({"executed_locally":true,"journal":[{"at_ms":1000000,"attempt":0,"may_have_effects":false,"node_id":"A","status":"COMPLETED"},{"at_ms":1000000,"attempt":0,"may_have_effects":false,"node_id":"B","status":"COMPLETED"}],"outputs":{"A":{"v":"A"},"B":{"v":"B"}},"shareable":false,"status":"Completed"})");
    EXPECT_TRUE(f.grant.used);
    // A closed run gives its code again without doing anything.
    f.host.clock += 10'000'000;
    // The clock is now far past the 300000 run timeout, yet the stored final code comes back
    // instead of Timeout.
    EXPECT_EQ(f.go(), WorkflowCode::Completed);
    EXPECT_EQ(f.host.calls.size(), 2u);
}

TEST(RunLoop, OutputsFeedLaterSteps) {
    Plan s;
    s.actions.push_back(make_action(
        "b", R"({"type":"object","properties":{"in":{"type":"string"}},"required":["in"]})", out_schema));
    s.nodes = {{"A", "t.a", false}, {"B", "t.b", false}};
    s.edges = {{"A", "B"}};
    s.sources = {{"B", "/in", "A", "/v"}};
    Fixture g(s);
    EXPECT_EQ(g.go(), WorkflowCode::Completed);
    ASSERT_EQ(g.host.calls.size(), 2u);
    EXPECT_EQ(g.host.calls[1].input, parse(R"({"in":"A"})"));
}

TEST(RunLoop, ConsentWaitIsJournalledOnce) {
    Plan s;
    s.nodes = {{"A", "t.a", false}, {"B", "t.a", true}};
    s.approve_all = false;
    Fixture f(s);
    EXPECT_EQ(f.go(), WorkflowCode::AwaitingConsent);
    EXPECT_EQ(f.go(), WorkflowCode::AwaitingConsent);
    EXPECT_EQ(f.journal(), (Journal{{"A", "COMPLETED", 0}, {"B", "AWAITING_CONSENT", 0}}));
    // A pause is not a close: no final code is set and the cursor stays on B, index 1, so the next
    // call can try that step again.
    EXPECT_FALSE(f.run.final_code);
    EXPECT_EQ(f.run.cursor, 1u);
    ASSERT_TRUE(approve_steps(f.grant, f.run.plan, {"B"}));
    EXPECT_EQ(f.go(), WorkflowCode::Completed);
    EXPECT_EQ(f.journal(),
              (Journal{{"A", "COMPLETED", 0}, {"B", "AWAITING_CONSENT", 0}, {"B", "COMPLETED", 0}}));
    EXPECT_TRUE(f.grant.approved.empty());
}

TEST(RunLoop, PermissionAskPausesThenRunsOnceGranted) {
    Plan s;
    s.actions = {make_action("a", R"({"type":"object"})", out_schema, {"file.read"})};
    s.nodes = {{"A", "t.a", false}};
    Fixture f(s);
    // The step itself is approved, so what stops it is the policy's answer for the permission that
    // authorization returned. Both conditions have to be met before the call.
    f.host.fake_policy.decisions[Permission::FileRead] = Decision::Ask;
    EXPECT_EQ(f.go(), WorkflowCode::AwaitingConsent);
    EXPECT_EQ(f.journal(), (Journal{{"A", "AWAITING_CONSENT", 0}}));
    // The approval was not consumed by the wait.
    EXPECT_TRUE(f.grant.approved.contains("A"));
    f.host.fake_policy.decisions[Permission::FileRead] = Decision::GrantedOnce;
    EXPECT_EQ(f.go(), WorkflowCode::Completed);
    EXPECT_EQ(f.journal(), (Journal{{"A", "AWAITING_CONSENT", 0}, {"A", "COMPLETED", 0}}));
    // The completed entry follows a call that held file.read. The wait entry was written before a
    // call was made, so it reports no effects.
    EXPECT_TRUE(f.run.journal.back().may_have_effects);
    EXPECT_FALSE(f.run.journal.front().may_have_effects);
}

TEST(RunLoop, Retries) {
    struct Case {
        std::uint8_t retries;
        bool idempotent;
        std::vector<ActionResult> results;
        WorkflowCode code;
        Journal journal;
    };
    const ActionFailure retryable{true}, fatal{false};
    const Json ok = {{"v", "x"}};
    // The retry count excludes the first try, so 2 allows attempts 0, 1 and 2. A failure not
    // marked retryable ends at attempt 0 with retries still left. Attempts are numbered per step:
    // B starts at 0 although A needed attempt 1.
    const std::vector<Case> cases = {
        {2,
         true,
         {retryable, retryable, retryable},
         WorkflowCode::ActionFailed,
         {{"A", "ACTION_FAILED", 0}, {"A", "ACTION_FAILED", 1}, {"A", "ACTION_FAILED", 2}}},
        {2, true, {fatal}, WorkflowCode::ActionFailed, {{"A", "ACTION_FAILED", 0}}},
        {1,
         true,
         {retryable, ok},
         WorkflowCode::Completed,
         {{"A", "ACTION_FAILED", 0}, {"A", "COMPLETED", 1}, {"B", "COMPLETED", 0}}},
        {0, true, {retryable}, WorkflowCode::ActionFailed, {{"A", "ACTION_FAILED", 0}}},
        {0, false, {retryable}, WorkflowCode::ActionFailed, {{"A", "ACTION_FAILED", 0}}},
        {0, true, {WorkflowCode::Timeout}, WorkflowCode::Timeout, {{"A", "TIMEOUT", 0}}},
        {0, true, {WorkflowCode::Cancelled}, WorkflowCode::Cancelled, {{"A", "CANCELLED", 0}}},
        {0, true, {Json{{"v", 3}}}, WorkflowCode::InvalidOutput, {{"A", "INVALID_OUTPUT", 0}}},
    };
    for (const auto& c : cases) {
        Plan s;
        s.nodes = {{"A", "t.a", false}, {"B", "t.a", false}};
        // The row with a non-idempotent action has 0 retries because create_run refuses a higher
        // count for such an action, and the fixture would already fail.
        s.actions = {make_action("a", R"({"type":"object"})", out_schema, {}, "none", c.idempotent)};
        s.retries = c.retries;
        Fixture f(s);
        f.host.results["A"] = {c.results.begin(), c.results.end()};
        EXPECT_EQ(f.go(), c.code);
        EXPECT_EQ(f.journal(), c.journal);
        // Later steps never run after a failure.
        if (c.code != WorkflowCode::Completed) {
            for (const auto& call : f.host.calls)
                EXPECT_EQ(call.node_id, "A");
        }
    }
}

TEST(RunLoop, OutputSizeLimits) {
    // The argument must be at least 8, as a smaller one would wrap around in the unsigned
    // subtraction.
    auto output_of = [](std::size_t bytes) {
        // {"v":"..."} has 8 bytes around the string.
        return Json{{"v", std::string(bytes - 8, 'x')}};
    };
    {
        Plan s;
        s.nodes = {{"A", "t.a", false}, {"B", "t.a", false}};
        Fixture f(s);
        f.host.results["A"] = {output_of(1048576)};
        f.host.results["B"] = {output_of(1048577)};
        EXPECT_EQ(f.go(), WorkflowCode::Limit);
        EXPECT_EQ(f.journal(), (Journal{{"A", "COMPLETED", 0}, {"B", "LIMIT", 0}}));
        // The refused output is not counted: the total stays at A's 1048576 bytes.
        EXPECT_EQ(f.run.output_bytes, 1048576u);
    }
    {
        Plan s;
        s.nodes.clear();
        for (std::string id : {"A", "B", "C", "D", "E"})
            s.nodes.emplace_back(id, "t.a", false);
        Fixture f(s);
        // Each output is within the limit for a single one. Four add up to 4194304 bytes and are
        // kept; the fifth would make 5242880 and is refused, so a separate limit on the sum is at
        // work.
        for (std::string id : {"A", "B", "C", "D", "E"})
            f.host.results[id] = {output_of(1048576)};
        EXPECT_EQ(f.go(), WorkflowCode::Limit);
        EXPECT_EQ(f.run.outputs.size(), 4u);
        EXPECT_EQ(std::get<1>(f.journal().back()), "LIMIT");
    }
}

TEST(RunLoop, CancellationAndPolicyChanges) {
    {
        // Cancelled while the step runs: its output is still stored, then the run closes Cancelled,
        // even after the last step.
        Plan s;
        s.nodes = {{"A", "t.a", false}};
        Fixture f(s);
        f.host.during_call = [&](const std::string&) { cancel_run(f.cancel); };
        EXPECT_EQ(f.go(), WorkflowCode::Cancelled);
        EXPECT_EQ(f.journal(), (Journal{{"A", "COMPLETED", 0}}));
        EXPECT_TRUE(f.run.outputs.contains("A"));
        EXPECT_EQ(build_run_outcome(f.run, *f.run.final_code).status, WorkflowCode::Cancelled);
    }
    {
        // A refusal recorded during a step ends the run after that step.
        Fixture f;
        // The new revision number is enough to stop the run; the decisions themselves still grant.
        // B is never started.
        f.host.during_call = [&](const std::string&) { ++f.host.fake_policy.rev; };
        EXPECT_EQ(f.go(), WorkflowCode::Cancelled);
        EXPECT_EQ(f.journal(), (Journal{{"A", "COMPLETED", 0}}));
    }
    {
        // ... and stops retries.
        Plan s;
        s.retries = 2;
        Fixture f(s);
        // The second result would succeed and two retries are left, but it is not asked for: the
        // changed revision is noticed before another attempt starts.
        f.host.results["A"] = {ActionFailure{true}, Json{{"v", "x"}}};
        f.host.during_call = [&](const std::string&) { ++f.host.fake_policy.rev; };
        EXPECT_EQ(f.go(), WorkflowCode::Cancelled);
        EXPECT_EQ(f.journal(), (Journal{{"A", "ACTION_FAILED", 0}}));
    }
    {
        // The revision seen at the first entry is kept across a consent pause.
        Plan s;
        s.nodes = {{"A", "t.a", true}};
        s.approve_all = false;
        Fixture f(s);
        EXPECT_EQ(f.go(), WorkflowCode::AwaitingConsent);
        // The approval below would let A run, but the revision rose from 0 to 1 during the pause,
        // so the run closes without a call.
        ++f.host.fake_policy.rev;
        ASSERT_TRUE(approve_steps(f.grant, f.run.plan, {"A"}));
        EXPECT_EQ(f.go(), WorkflowCode::Cancelled);
        EXPECT_TRUE(f.host.calls.empty());
    }
    {
        Fixture f;
        cancel_run(f.cancel);
        EXPECT_EQ(f.go(), WorkflowCode::Cancelled);
        EXPECT_TRUE(f.run.journal.empty());
    }
}

// An action call that stays pending until the run is cancelled, woken through the cancel hook.
class WaitForCancel : public core::Pending<ActionResult> {
public:
    WaitForCancel(RunCancel& cancel, std::promise<void>& started) : cancel_(cancel), started_(started) {}
    std::optional<ActionResult> poll(const std::shared_ptr<core::Waker>& waker) override {
        // The waker is registered before waiting. False means the run is already cancelled, and
        // the call ends at once. When the cancel comes later, the waker leads to another poll, and
        // this same line then gives Cancelled.
        if (!set_cancel_hook(cancel_, waker)) return ActionResult(WorkflowCode::Cancelled);
        // A poll may come more than once, and a second set_value on a promise throws. The signal
        // follows the registration, so the stopping thread cancels only when there is a waker to
        // wake.
        if (!signalled_) {
            signalled_ = true;
            started_.set_value();
        }
        return std::nullopt;
    }

private:
    RunCancel& cancel_;
    std::promise<void>& started_;
    bool signalled_ = false;
};

// The JSON form is what the last-run record and the results pane hold: sorted keys, the code's variant
// name as status, the journal's wire texts, outputs as given.
TEST(RunOutcomeJson, KeepsItsExactForm) {
    // The second row gives its outputs as b, then a, and expects them sorted. Its time
    // 18446744073709551615 is the largest unsigned 64-bit value and would be altered by a signed
    // or floating type on the way. The first row fixes the empty forms [] and {}.
    struct Case {
        RunOutcome outcome;
        std::string_view json;
    } cases[] = {
        {{WorkflowCode::Limit, Json::object(), {}},
         R"({"executed_locally":true,"journal":[],"outputs":{},"shareable":false,"status":"Limit"})"},
        {{WorkflowCode::AwaitingConsent,
          Json{{"b", {{"z", 1}, {"a", "é"}}}, {"a", Json::array({1, nullptr})}},
          {{"b", WorkflowCode::AwaitingConsent, 0, 7, false},
           {"b", WorkflowCode::Timeout, 2, 18446744073709551615u, true}}},
         R"({"executed_locally":true,"journal":[{"at_ms":7,"attempt":0,"may_have_effects":false,"node_id":"b","status":"AWAITING_CONSENT"},{"at_ms":18446744073709551615,"attempt":2,"may_have_effects":true,"node_id":"b","status":"TIMEOUT"}],"outputs":{"a":[1,null],"b":{"a":"é","z":1}},"shareable":false,"status":"AwaitingConsent"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(*common::write_compact(outcome_to_json(c.outcome)), c.json);
}

TEST(RunLoop, StopWakesAPendingCall) {
    Fixture f;
    std::promise<void> started;
    f.host.pending_call = [&](const std::string&, RunCancel& cancel) {
        return std::make_unique<WaitForCancel>(cancel, started);
    };
    // The test's own thread is held in go() while the call is pending, so the cancel must come
    // from another one. Waiting for the first poll makes this a test of waking, not of a cancel
    // seen beforehand.
    std::thread stopper([&] {
        started.get_future().wait();
        cancel_run(f.cancel);
    });
    // This is EXPECT because an ASSERT would leave the test before the join, and destroying a
    // joinable thread terminates the program.
    EXPECT_EQ(f.go(), WorkflowCode::Cancelled);
    stopper.join();
    EXPECT_EQ(f.journal(), (Journal{{"A", "CANCELLED", 0}}));
}

TEST(RunLoop, ClosesBeforeTheCallWithoutAJournalEntry) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> arrange;
        WorkflowCode code;
    };
    // Deadlines are inclusive: a run started exactly 300000 ms ago has timed out, and consent has
    // expired once the clock equals deadline_ms. Several rows edit a plan that was already
    // validated, which is how input that validation would refuse gets as far as the run loop.
    const std::vector<Case> cases = {
        {"authorization refused",
         [](Fixture& f) {
             f.host.authorize = [](const ValidatedAction&) {
                 return std::expected<std::vector<RequestScope>, WorkflowCode>(
                     std::unexpected(WorkflowCode::PermissionDenied));
             };
         },
         WorkflowCode::PermissionDenied},
        {"changed fingerprint",
         [](Fixture& f) {
             // The same action is registered again and only the last argument differs, 2 instead
             // of the fixture's 1. That alone closes the run as Changed.
             f.host.fake_catalog = ActionCatalog{};
             EXPECT_TRUE(register_tool_actions(
                 f.host.fake_catalog,
                 make_package("t", {make_action("a", R"({"type":"object"})", out_schema)}), 2));
         },
         WorkflowCode::Changed},
        {"past the run deadline", [](Fixture& f) { f.run.started_at_ms = f.host.clock - 300000; },
         WorkflowCode::Timeout},
        {"consent expired", [](Fixture& f) { f.host.clock = f.grant.deadline_ms; }, WorkflowCode::Expired},
        {"consent of another run", [](Fixture& f) { f.grant.run_id += 1; }, WorkflowCode::PermissionDenied},
        {"input cannot be built",
         [](Fixture& f) {
             f.run.plan.workflow.nodes[0].input_bindings.emplace("/x", Binding{Binding::Source{"B", "/v"}});
         },
         WorkflowCode::MissingInput},
        {"pointer outside the input schema",
         [](Fixture& f) {
             // This equals the schema the fixture registered, so plan and catalogue still match
             // and the undeclared /x is what closes the run.
             f.run.plan.actions[0].action.input_schema = parse(R"({"type":"object"})");
             f.run.plan.workflow.nodes[0].input_bindings.emplace("/x", Binding{Binding::Literal{1}});
         },
         WorkflowCode::InvalidPointer},
        {"literal breaks the input schema",
         [](Fixture& f) {
             f.run.plan.actions[0].action.input_schema =
                 parse(R"({"type":"object","properties":{"x":{"type":"string"}}})");
             // The catalogue is rebuilt from the edited action with the fixture's own number 1, so
             // that plan and catalogue agree and the literal, not a changed action, decides the
             // outcome.
             f.host.fake_catalog = ActionCatalog{};
             EXPECT_TRUE(register_tool_actions(f.host.fake_catalog,
                                               make_package("t", {f.run.plan.actions[0].action}), 1));
             f.run.plan.workflow.nodes[0].input_bindings.emplace("/x", Binding{Binding::Literal{1}});
         },
         WorkflowCode::TypeMismatch},
        {"policy denies",
         [](Fixture& f) {
             f.run.plan.actions[0].action.permissions = {"file.read"};
             f.host.fake_catalog = ActionCatalog{};
             EXPECT_TRUE(register_tool_actions(f.host.fake_catalog,
                                               make_package("t", {f.run.plan.actions[0].action}), 1));
             f.host.fake_policy.decisions[Permission::FileRead] = Decision::Deny;
         },
         WorkflowCode::PermissionDenied},
        {"ask before the attempt",
         [](Fixture& f) {
             f.run.plan.actions[0].action.permissions = {"file.read"};
             f.host.fake_catalog = ActionCatalog{};
             EXPECT_TRUE(register_tool_actions(f.host.fake_catalog,
                                               make_package("t", {f.run.plan.actions[0].action}), 1));
             // The first decision lets the step through and the second, taken before the call,
             // asks. At this later point Ask closes the run with AwaitingConsent as its final
             // code, whereas an Ask at the first decision only pauses it.
             f.host.fake_policy.script = {Decision::GrantedOnce, Decision::Ask};
         },
         WorkflowCode::AwaitingConsent},
        {"consent expires during authorization",
         [](Fixture& f) {
             f.host.authorize = [&f](const ValidatedAction&) {
                 // Time runs out after the step was found approved, so consent has to be checked
                 // again between authorization and the call.
                 f.host.clock = f.grant.deadline_ms;
                 return std::expected<std::vector<RequestScope>, WorkflowCode>(std::vector<RequestScope>{});
             };
         },
         WorkflowCode::Expired},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        EXPECT_EQ(f.go(), c.code) << c.name;
        EXPECT_TRUE(f.run.journal.empty()) << c.name;
        EXPECT_TRUE(f.host.calls.empty()) << c.name;
        EXPECT_EQ(f.run.final_code, c.code) << c.name;
        // Closing marks the grant as used even though no action ran, so a refused run still spends
        // its consent.
        EXPECT_TRUE(f.grant.used) << c.name;
    }
}

TEST(RunLoop, DeadlinesAndTheEnd) {
    {
        // The end is checked before the deadline.
        Fixture f;
        // With two nodes, cursor 2 is past the last one. A start of 0 puts the clock, at 1000000,
        // well over the 300000 timeout, yet nothing is left to run and the run completes.
        f.run.cursor = 2;
        f.run.started_at_ms = 0;
        EXPECT_EQ(f.go(), WorkflowCode::Completed);
    }
    {
        // The call deadline is the earliest of the action's timeout, the run deadline and the consent
        // deadline.
        Plan s;
        s.timeout = 10000;
        Fixture f(s);
        EXPECT_EQ(f.go(), WorkflowCode::Completed);
        // The run's 10000 is shorter than the action's 30000, so the deadline is 1000000 + 10000 =
        // 1010000.
        EXPECT_EQ(f.host.calls[0].deadline_ms, f.host.clock + 10000);
    }
    {
        Fixture f;
        EXPECT_EQ(f.go(), WorkflowCode::Completed);
        EXPECT_EQ(f.host.calls[0].deadline_ms, f.host.clock + 30000);
    }
    {
        // The deadline passes during the first step: the second does not start.
        Plan s;
        s.timeout = 5000;
        Fixture f(s);
        // The clock lands exactly on the run deadline, 1000000 + 5000. The step under way still
        // completes and is journalled.
        f.host.during_call = [&](const std::string&) { f.host.clock += 5000; };
        EXPECT_EQ(f.go(), WorkflowCode::Timeout);
        EXPECT_EQ(f.journal(), (Journal{{"A", "COMPLETED", 0}}));
    }
}

TEST(RunLoop, ChangedRightAfterAStep) {
    Fixture f;
    f.host.during_call = [&](const std::string&) {
        // B uses the same action as A, so it meets the new registration, made with 9 instead of 1,
        // before its call. A was already under way and completes.
        f.host.fake_catalog = ActionCatalog{};
        EXPECT_TRUE(register_tool_actions(
            f.host.fake_catalog, make_package("t", {make_action("a", R"({"type":"object"})", out_schema)}),
            9));
    };
    EXPECT_EQ(f.go(), WorkflowCode::Changed);
    EXPECT_EQ(f.journal(), (Journal{{"A", "COMPLETED", 0}}));
}

} // namespace
} // namespace nembra::workflows

namespace nembra::workflows {
namespace {

// One place where each of the 17 codes is produced by the engine operation that owns it.
TEST(WorkflowCodes, EachCodeArisesFromItsOperation) {
    const std::string doc_head = R"({"workflow_version":"1.0","id":"w","name":"n",)";
    // Gives the refusal code, or nothing for an accepted document, which then fails the comparison
    // at the end. The closing brace is added here because doc_head opens the object.
    auto validate = [&](std::string rest) -> std::optional<WorkflowCode> {
        Fixture f; // its catalogue holds t.a
        auto r = validate_workflow(parse(doc_head + rest + "}"), f.host.fake_catalog);
        return r ? std::nullopt : std::optional(r.error());
    };
    const std::string a = R"({"id":"A","action_ref":"t.a","requires_confirmation":false,"input_bindings":)";
    auto run_loop = [](std::function<void(Fixture&)> arrange, Plan plan = {}) {
        Fixture f(plan);
        arrange(f);
        return std::optional(f.go());
    };
    std::map<WorkflowCode, std::optional<WorkflowCode>> produced;
    produced[WorkflowCode::InvalidWorkflow] = validate(R"("nodes":[],"edges":[])");
    produced[WorkflowCode::Limit] = validate(R"("nodes":[)" + [&] {
        // The ids run from n0 to n50 and are distinct, so the count of 51 is what gets the
        // document refused.
        std::string nodes;
        for (int i = 0; i < 51; ++i)
            nodes += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) +
                     R"(","action_ref":"t.a","requires_confirmation":false,"input_bindings":{}})";
        return nodes;
    }() + R"(],"edges":[])");
    produced[WorkflowCode::Cycle] = validate(R"("nodes":[)" + a + R"({}}],"edges":[{"from":"A","to":"A"}])");
    produced[WorkflowCode::UnknownAction] = validate(
        R"("nodes":[{"id":"A","action_ref":"t.zz","requires_confirmation":false,"input_bindings":{}}],"edges":[])");
    produced[WorkflowCode::MissingInput] =
        validate(R"("nodes":[)" + a + R"({"/x":{"from_node":"B","source_pointer":""}}}],"edges":[])");
    produced[WorkflowCode::InvalidPointer] =
        validate(R"("nodes":[)" + a + R"({"/x":{"value":1}}}],"edges":[])");
    // Here x is declared as a string, so the literal gets past the pointer check and fails on its
    // type. With the default schema it would give InvalidPointer, as in the case above.
    produced[WorkflowCode::TypeMismatch] = [&] {
        Plan p;
        p.actions = {
            make_action("a", R"({"type":"object","properties":{"x":{"type":"string"}}})", out_schema)};
        Fixture f(p);
        auto r = validate_workflow(
            parse(doc_head + R"("nodes":[)" + a + R"({"/x":{"value":1}}}],"edges":[])" + "}"),
            f.host.fake_catalog);
        return r ? std::nullopt : std::optional(r.error());
    }();
    produced[WorkflowCode::RetryForbidden] = [] {
        Plan p;
        p.actions = {make_action("a", R"({"type":"object"})", out_schema, {}, "none", false)};
        Fixture f(p);
        auto r = create_run(f.run.plan, 1000, 1);
        return r ? std::nullopt : std::optional(r.error());
    }();
    Plan confirm;
    confirm.nodes = {{"A", "t.a", true}};
    confirm.approve_all = false;
    produced[WorkflowCode::AwaitingConsent] = run_loop([](Fixture&) {}, confirm);
    produced[WorkflowCode::PermissionDenied] = run_loop([](Fixture& f) { f.grant.used = true; });
    produced[WorkflowCode::Cancelled] = run_loop([](Fixture& f) { cancel_run(f.cancel); });
    produced[WorkflowCode::Expired] = run_loop([](Fixture& f) { f.host.clock = f.grant.deadline_ms; });
    produced[WorkflowCode::Changed] = run_loop([](Fixture& f) { f.host.fake_catalog = ActionCatalog{}; });
    produced[WorkflowCode::Timeout] = run_loop([](Fixture& f) { f.run.started_at_ms = 0; });
    produced[WorkflowCode::ActionFailed] =
        run_loop([](Fixture& f) { f.host.results["A"] = {ActionFailure{}}; });
    produced[WorkflowCode::InvalidOutput] =
        run_loop([](Fixture& f) { f.host.results["A"] = {Json::object()}; });
    produced[WorkflowCode::Completed] = run_loop([](Fixture&) {});

    // A code added to the engine without a case here makes the sizes differ. So does assigning one
    // key twice, since the map keeps one entry per code.
    ASSERT_EQ(produced.size(), workflow_code_count);
    for (const auto& [code, got] : produced)
        EXPECT_EQ(got, code) << code_display_name(code);
}

} // namespace
} // namespace nembra::workflows
