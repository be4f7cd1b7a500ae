/*
 * Checks the bookkeeping of one workflow run without a real tool behind it. A small plan goes
 * through validate_workflow into create_run, and the resulting run feeds the consent, journal,
 * input and catalogue checks. Consent is a separate grant tied to the run: steps are approved into
 * it, checked against it, consumed one at a time, and finish_run closes it for good. The last test
 * puts the real capability policy store behind the engine's policy interface and walks one
 * permission through asking, granting, expiry and denial.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_host.hpp"
#include "workflows/run_state.hpp"

namespace nembra::workflows {
namespace {

using testing::FakePolicy;
using testing::make_action;
using testing::make_package;
using testing::parse;

// Registers the actions as tool "t" and wraps the nodes in a document without edges. The catalogue
// dies with the call, so a test that needs a live one builds its own. A plan that does not
// validate is reported as a failure and comes back empty, so the test goes on with zero nodes.
ValidatedWorkflow plan_of(std::vector<contract::Action> actions, std::string_view nodes_json,
                          std::uint64_t instance = 1) {
    ActionCatalog catalog;
    EXPECT_TRUE(register_tool_actions(catalog, make_package("t", std::move(actions)), instance));
    auto doc = parse(R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"nodes":)" +
                     std::string(nodes_json) + "}");
    auto plan = validate_workflow(doc, catalog);
    EXPECT_TRUE(plan) << (plan ? "" : code_display_name(plan.error()));
    return plan ? *plan : ValidatedWorkflow{};
}

// Two steps on one action: A runs without confirmation, B demands it. The consent tests rely on
// that difference and on these two ids.
ValidatedWorkflow simple_plan(bool idempotent = true) {
    return plan_of({make_action("a", R"({"type":"object"})", R"({"type":"object"})", {}, "none", idempotent)},
                   R"([{"id":"A","action_ref":"t.a","requires_confirmation":false,"input_bindings":{}},
                       {"id":"B","action_ref":"t.a","requires_confirmation":true,"input_bindings":{}}])");
}

TEST(CreateRun, LimitsAndRetries) {
    struct Case {
        std::uint64_t timeout;
        std::uint8_t retries;
        bool idempotent;
        std::optional<WorkflowCode> code;
    };
    // Both edges of the timeout are covered: 0 and 300001 are refused, 1 and 300000 pass. Two
    // retries pass for an idempotent action and three exceed the limit, while a non-idempotent
    // action may not have even one.
    const Case cases[] = {
        {0, 0, true, WorkflowCode::Limit},    {300001, 0, true, WorkflowCode::Limit},
        {1000, 3, true, WorkflowCode::Limit}, {1000, 1, false, WorkflowCode::RetryForbidden},
        {1000, 0, false, std::nullopt},       {1, 2, true, std::nullopt},
        {300000, 0, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto run = create_run(simple_plan(c.idempotent), c.timeout, c.retries);
        if (c.code) {
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error(), *c.code);
        } else {
            ASSERT_TRUE(run);
            EXPECT_EQ(run->cursor, 0u);
            EXPECT_FALSE(run->started_at_ms);
            EXPECT_FALSE(run->final_code);
        }
    }
    auto first = create_run(simple_plan(), 1000, 0);
    auto second = create_run(simple_plan(), 1000, 0);
    // Ids come from one counter, so this holds only while nothing else creates a run between the
    // two calls.
    EXPECT_EQ(second->run_id, first->run_id + 1);
}

TEST(CreateRun, CounterStopsAtTheLargestValue) {
    std::atomic<std::uint64_t> counter{1};
    EXPECT_EQ(take_run_id(counter), 1u);
    EXPECT_EQ(take_run_id(counter), 2u);
    // The largest value is never handed out: max - 1 is the last id, then the counter stays at max
    // instead of wrapping to 0 and repeating old ids.
    counter = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_EQ(take_run_id(counter), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(take_run_id(counter), std::nullopt);
    EXPECT_EQ(counter.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ApproveSteps, RefusalsChangeNothing) {
    auto run = *create_run(simple_plan(), 1000, 0);
    // The grant lives 300000 ms from its creation, so 5000 gives 305000. Close to the top of the
    // range the sum is clamped, as wrapping would produce a deadline already past.
    ConsentGrant grant = create_consent(run, 5000, true);
    EXPECT_EQ(grant.deadline_ms, 305000u);
    EXPECT_EQ(create_consent(run, std::numeric_limits<std::uint64_t>::max() - 5, true).deadline_ms,
              std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(approve_steps(grant, run.plan, {"A"}));
    // The length of the list is limited before duplicates are merged: 51 copies of the valid id A
    // are refused, though repeated ids in a short list are accepted below.
    std::vector<std::string> many(51, "A");
    ValidatedWorkflow other = run.plan;
    other.digest[0] = other.digest[0] == 'a' ? 'b' : 'a';
    struct Case {
        std::vector<std::string> ids;
        const ValidatedWorkflow* plan;
    };
    // A is already approved, so a partial change would show. In {"B", "Z"} the known B must not
    // slip in before the unknown Z is refused.
    const Case cases[] = {{{}, &run.plan}, {many, &run.plan}, {{"B", "Z"}, &run.plan}, {{"B"}, &other}};
    for (const auto& c : cases) {
        EXPECT_EQ(approve_steps(grant, *c.plan, c.ids).error(), WorkflowCode::PermissionDenied);
        EXPECT_EQ(grant.approved, (std::set<std::string, std::less<>>{"A"}));
    }
    ASSERT_TRUE(approve_steps(grant, run.plan, {"B", "B", "A"}));
    EXPECT_EQ(grant.approved.size(), 2u);
    // Finishing the run spends the grant: approvals are dropped and later ones refused, even for a
    // step that was valid before.
    finish_run(run, WorkflowCode::Completed, grant);
    EXPECT_TRUE(grant.used);
    EXPECT_TRUE(grant.approved.empty());
    EXPECT_EQ(approve_steps(grant, run.plan, {"A"}).error(), WorkflowCode::PermissionDenied);
    EXPECT_TRUE(grant.approved.empty());
}

TEST(CheckConsent, Table) {
    auto run = *create_run(simple_plan(), 1000, 0);
    ConsentGrant grant = create_consent(run, 0, true);
    ASSERT_TRUE(approve_steps(grant, run.plan, {"B"}));
    struct Case {
        std::uint64_t run_id;
        std::uint8_t retries;
        std::string node;
        bool needs;
        std::uint64_t now;
        std::optional<WorkflowCode> code;
    };
    const auto id = run.run_id;
    // The grant was made at 0, so 299999 is the last valid moment and 300000 is already expired.
    // It is also bound to the run id and to the retry count it was created with; a call with one
    // retry instead of none is refused.
    const Case cases[] = {
        {id, 0, "B", true, 299999, std::nullopt},
        {id, 0, "B", true, 300000, WorkflowCode::Expired},
        {id + 1, 0, "B", true, 0, WorkflowCode::PermissionDenied},
        {id, 1, "B", true, 0, WorkflowCode::PermissionDenied},
        {id, 0, "A", false, 0, std::nullopt},
        {id, 0, "A", true, 0, WorkflowCode::AwaitingConsent},
    };
    for (const auto& c : cases) {
        auto r = check_consent(grant, c.run_id, c.retries, c.node, c.needs, c.now);
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.code) << c.node << " at " << c.now;
    }
    // Step A, which needs no confirmation, passed above only through auto_approve; without it the
    // step must wait like the others.
    grant.auto_approve = false;
    EXPECT_EQ(check_consent(grant, id, 0, "A", false, 0).error(), WorkflowCode::AwaitingConsent);
    consume_approval(grant, "B");
    // Consuming an approval twice is harmless, and B has to be asked for again afterwards.
    consume_approval(grant, "B");
    EXPECT_EQ(check_consent(grant, id, 0, "B", true, 0).error(), WorkflowCode::AwaitingConsent);
}

TEST(CheckPermissions, Table) {
    auto scope = [](Permission p) { return RequestScope{p, "r"}; };
    struct Case {
        std::vector<std::string> declared;
        std::vector<RequestScope> scopes;
        Decision decision;
        std::optional<WorkflowCode> code;
    };
    // Nothing declared means nothing to ask, so even Deny passes. Otherwise the scopes must pair
    // with the declared permissions: a missing scope, a repeated permission or a scope of another
    // kind is refused even though the policy would grant it. Two read scopes for read and save
    // match in number but not in kind.
    const Case cases[] = {
        {{}, {}, Decision::Deny, std::nullopt},
        {{"file.read"}, {scope(Permission::FileRead)}, Decision::GrantedOnce, std::nullopt},
        {{"file.read"}, {scope(Permission::FileRead)}, Decision::GrantedSession, std::nullopt},
        {{"file.read"}, {scope(Permission::FileRead)}, Decision::Ask, WorkflowCode::AwaitingConsent},
        {{"file.read"}, {scope(Permission::FileRead)}, Decision::Deny, WorkflowCode::PermissionDenied},
        {{"file.read"}, {}, Decision::GrantedOnce, WorkflowCode::PermissionDenied},
        {{"file.read", "file.read"},
         {scope(Permission::FileRead), scope(Permission::FileRead)},
         Decision::GrantedOnce,
         WorkflowCode::PermissionDenied},
        {{"file.delete"},
         {scope(Permission::FileRead)},
         Decision::GrantedOnce,
         WorkflowCode::PermissionDenied},
        {{"file.read"}, {scope(Permission::FileSave)}, Decision::GrantedOnce, WorkflowCode::PermissionDenied},
        {{"file.read", "file.save"},
         {scope(Permission::FileRead), scope(Permission::FileRead)},
         Decision::GrantedOnce,
         WorkflowCode::PermissionDenied},
    };
    for (const auto& c : cases) {
        FakePolicy policy;
        for (auto p : {Permission::FileRead, Permission::FileSave})
            policy.decisions[p] = c.decision;
        ValidatedAction action{make_action("a", "{}", "{}", c.declared), "t", "1", 1, ""};
        auto r = check_permissions(policy, action, c.scopes, 0);
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.code)
            << (c.declared.empty() ? "" : c.declared[0]);
    }
}

TEST(PushJournalEvent, DeduplicatesConsecutiveWaitsOfOneNode) {
    auto run = *create_run(simple_plan(), 1000, 0);
    push_journal_event(run, "A", 1);
    push_journal_event(run, "A", 2);
    EXPECT_EQ(run.journal.size(), 1u);
    // Only the last entry is compared, so A is recorded again once B has come between: A, B, A
    // makes three.
    push_journal_event(run, "B", 3);
    push_journal_event(run, "A", 4);
    ASSERT_EQ(run.journal.size(), 3u);
    EXPECT_EQ(run.journal[0], (Event{"A", WorkflowCode::AwaitingConsent, 0, 1, false}));
}

TEST(NextStepInput, CompletedAtTheEnd) {
    auto run = *create_run(simple_plan(), 1000, 0);
    EXPECT_EQ(*next_step_input(run), Json::object());
    // The plan has two nodes, so cursor 2 is one past the last step, and the end is reported
    // through the error side.
    run.cursor = 2;
    EXPECT_EQ(next_step_input(run).error(), WorkflowCode::Completed);
}

TEST(ActionUnchanged, ComparesWithTheLiveCatalogue) {
    auto run = *create_run(simple_plan(), 1000, 0);
    ActionCatalog same, other, empty;
    ASSERT_TRUE(register_tool_actions(same, make_package("t", {make_action("a")}), 1));
    // The plan was validated against instance 1. The same action registered under instance 2
    // counts as changed, and so does an action absent from the catalogue.
    ASSERT_TRUE(register_tool_actions(other, make_package("t", {make_action("a")}), 2));
    EXPECT_TRUE(action_unchanged(run, same, 0));
    EXPECT_FALSE(action_unchanged(run, other, 0));
    EXPECT_FALSE(action_unchanged(run, empty, 0));
}

TEST(RunCancel, HookAndFlag) {
    RunCancel before;
    cancel_run(before);
    EXPECT_TRUE(is_cancelled(before));
    // A hook set after the cancellation is refused, so the caller learns of the stop from the
    // return value instead of waiting for a wake-up.
    EXPECT_FALSE(set_cancel_hook(before, std::make_shared<core::Waker>()));

    RunCancel cancel;
    auto waker = std::make_shared<core::Waker>();
    ASSERT_TRUE(set_cancel_hook(cancel, waker));
    std::thread stopper([&] { cancel_run(cancel); });
    waker->wait(); // returns only because cancel_run woke the hook
    stopper.join();
    EXPECT_TRUE(is_cancelled(cancel));
}

} // namespace
} // namespace nembra::workflows

#include "workflows/capability_bridge.hpp"

namespace nembra::workflows {
namespace {

TEST(PolicyStoreGrants, CapabilityPolicyBehindTheEngineInterface) {
    capabilities::PolicyStore store;
    const InstanceKey key{"t", "1.0.0", 4};
    store.set_declared_permissions(to_instance_identity(key), {Permission(Permission::StorageRead).code});
    store.register_session(to_instance_identity(key));
    PolicyStoreGrants policy(store);
    const RequestScope notes{Permission::StorageRead, "notes"};
    EXPECT_EQ(policy.decide(key, Permission::StorageRead, notes, 0), Decision::Ask);
    EXPECT_EQ(
        policy.decide(key, Permission::FileRead, RequestScope{Permission::FileRead, std::string(64, 'a')}, 0),
        Decision::Deny);
    // A permission the tool never declared cannot be granted either, so an approval does not widen
    // the declaration.
    EXPECT_FALSE(policy.grant(key, Permission::FileRead,
                              RequestScope{Permission::FileRead, std::string(64, 'a')}, false, 1000));
    ASSERT_TRUE(policy.grant(key, Permission::StorageRead, notes, true, 1000));
    EXPECT_EQ(policy.decide(key, Permission::StorageRead, notes, 10), Decision::GrantedSession);
    EXPECT_EQ(policy.decide(key, Permission::StorageRead, notes, 1000), Decision::Ask); // expired
    const auto before = policy.revision();
    ASSERT_TRUE(
        store.record_denial(to_instance_identity(key), Permission::StorageRead, to_capability_scope(notes)));
    EXPECT_GT(policy.revision(), before);
    // The denial wins over the session grant, which at time 10 would still be valid until 1000.
    EXPECT_EQ(policy.decide(key, Permission::StorageRead, notes, 10), Decision::Deny);
}

} // namespace
} // namespace nembra::workflows
