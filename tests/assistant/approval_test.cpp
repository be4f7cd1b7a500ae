// Approval of plan steps in a tool core: binding, single use, confirmation, expiry and package integrity.
#include <gtest/gtest.h>

#include <limits>

#include "assistant/approval.hpp"
#include "core/fakes.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "verify/primitives.hpp"

namespace nembra::assistant {
namespace {

using core::CoreError;
using core::MessageKind;
using namespace core::testing;

// The defaults make a step that the sample artifact's contract accepts. A case overrides the one
// argument it wants refused.
Json sum_step(Json input = Json{{"a", 1}}, std::string tool = "sum-tool", std::string action = "sum") {
    return Json{
        {"tool_id", tool}, {"action_id", action}, {"input", std::move(input)}, {"requires_consent", true}};
}

// Wrapping the vector explicitly keeps steps an array even when it is empty; plan_of({}) then
// gives a valid plan with no steps.
Json plan_of(std::vector<Json> steps) {
    return Json{{"v", 1}, {"summary", "Somme"}, {"steps", Json(std::move(steps))}};
}

// Each test drives a real core through a fake starter. Tests check a plan, change the clock, the
// instance or the approval, run a step, and read the starter's log to see whether an action
// reached the tool.
class ApprovalTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }

    // A new core with its own clock and starter.
    void reset() {
        // Replacing the harness drops the old core, clock and log together. References into the
        // old core are dangling afterwards and have to be taken again.
        h = std::make_unique<Harness>();
        // The script reaches action_step through this when a request arrives, so a test can swap
        // the reply without installing a new script.
        h->starter->set_script([this](const core::ToolRequest& r) {
            // Messages other than an action call get an empty object, which is enough for
            // initialisation to succeed without help from the test.
            if (r.kind != MessageKind::ActionInvoke)
                return Step{Step::Answer, 0, ok_reply(r, Json::object())};
            return action_step(r);
        });
    }

    // Leaves the instance started but not initialised, a state that plan checks do not bind to.
    // value() throws if the start fails.
    std::uint64_t start(core::VerifiedArtifact artifact = sample_artifact()) {
        return core::start_instance(h->core, std::move(artifact)).value();
    }
    std::uint64_t start_running(core::VerifiedArtifact artifact = sample_artifact()) {
        const std::uint64_t id = start(std::move(artifact));
        // EXPECT is needed here because the ASSERT macros return without a value and so work only
        // in void functions.
        EXPECT_TRUE(core::initialize_instance(h->core, id));
        return id;
    }
    // Returns a copy made under the log's mutex, so the caller can walk it while the starter may
    // still be adding requests.
    std::vector<core::ToolRequest> calls(std::size_t runtime = 0) {
        auto log = h->starter->log(runtime);
        std::lock_guard lock(log->mutex);
        return log->calls;
    }
    // Counts action calls alone, so the messages sent to initialise an instance do not disturb a
    // test that expects zero.
    std::size_t action_calls(std::size_t runtime = 0) {
        std::size_t n = 0;
        for (const auto& c : calls(runtime))
            n += c.kind == MessageKind::ActionInvoke;
        return n;
    }

    std::unique_ptr<Harness> h;
    // The total satisfies the sample output schema, and the echo hands the payload back so that a
    // test can see what the tool received.
    std::function<Step(const core::ToolRequest&)> action_step = [](const core::ToolRequest& r) {
        return Step{Step::Answer, 0, ok_reply(r, Json{{"total", 3}, {"echo", r.payload}})};
    };
};

TEST_F(ApprovalTest, CheckBindsEachStepToItsRunningInstance) {
    const std::uint64_t id = start_running();
    // Taken after initialisation, whose messages are already in the log. An equal count after the
    // check means that the check itself sent nothing.
    const std::size_t sent = calls().size();
    const Json plan = plan_of({sum_step(Json{{"a", 7}})});

    auto approval = check_ai_plan(h->core, plan);
    ASSERT_TRUE(approval) << approval.error().text();
    ASSERT_EQ(approval->steps.size(), 1u);
    const ApprovedStep& step = approval->steps[0];
    EXPECT_EQ(step.tool_id, "sum-tool");
    EXPECT_EQ(step.action_id, "sum");
    // The sample package holds the bytes PK. Storing their hash in the step is what later lets a
    // run notice that the package was exchanged.
    EXPECT_EQ(step.package_sha256, verify::sha256_hex(std::string_view("PK")));
    EXPECT_EQ(step.input, (Json{{"a", 7}}));
    EXPECT_EQ(step.instance_id, id);
    EXPECT_FALSE(step.used);
    // An approval lasts 300000 clock units from the moment of the check.
    EXPECT_EQ(approval->expires_at, h->clock->now.load() + 300'000);
    EXPECT_EQ(calls().size(), sent) << "the check sends nothing";
}

TEST_F(ApprovalTest, CheckRefusals) {
    struct Case {
        const char* name;
        Json plan;
        CoreError::Kind error;
    };
    start_running();
    core::VerifiedArtifact odd = sample_artifact();
    // Both ids are changed together so that a plan can find the instance as odd-tool. Since it is
    // running, the refusal in the last case comes from its schema and not from a missing instance.
    odd.manifest.id = odd.contract.tool_id = "odd-tool";
    odd.contract.actions[0].input_schema = Json{{"unevaluatedProperties", false}};
    start_running(odd);
    // The first plan lacks its summary, though its step is good. In the fourth, the middle step
    // has an empty input and the whole plan is refused: no approval is given for just the good
    // steps.
    const Case cases[] = {
        {"plan not valid", Json{{"v", 1}, {"steps", Json::array({sum_step()})}}, CoreError::InvalidInput},
        {"action not in the contract", plan_of({sum_step(Json{{"a", 1}}, "sum-tool", "product")}),
         CoreError::InvalidInput},
        {"input refused by the action's schema", plan_of({sum_step(Json{{"a", "1"}})}),
         CoreError::InvalidInput},
        {"one bad step among good ones", plan_of({sum_step(), sum_step(Json::object()), sum_step()}),
         CoreError::InvalidInput},
        {"no instance of the tool", plan_of({sum_step(Json{{"a", 1}}, "other-tool")}),
         CoreError::UnknownInstance},
        {"input schema that does not compile", plan_of({sum_step(Json{{"a", 1}}, "odd-tool")}),
         CoreError::InvalidInput},
    };
    for (const Case& c : cases) {
        auto approval = check_ai_plan(h->core, c.plan);
        ASSERT_FALSE(approval) << c.name;
        EXPECT_EQ(approval.error().kind(), c.error) << c.name;
    }
    EXPECT_EQ(action_calls(), 0u);
}

TEST_F(ApprovalTest, EmptyTableAndStartingInstancesAreUnknown) {
    // The plan is valid in itself, so with no instance in the core the error can only be about the
    // instance.
    auto empty = check_ai_plan(h->core, plan_of({sum_step()}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), CoreError::UnknownInstance);

    const std::uint64_t loaded = start(); // started, not initialised
    auto starting = check_ai_plan(h->core, plan_of({sum_step()}));
    ASSERT_FALSE(starting);
    EXPECT_EQ(starting.error().kind(), CoreError::UnknownInstance);

    // Two running instances beside the starting one: the lower-numbered running one is bound.
    const std::uint64_t first = start_running();
    start_running();
    // Two steps for one tool are both bound to the same instance; they are not spread over the two
    // running ones.
    auto approval = check_ai_plan(h->core, plan_of({sum_step(), sum_step()}));
    ASSERT_TRUE(approval);
    // Ids grow with each start. The instance that was never initialised has the lowest one and is
    // passed over all the same.
    EXPECT_GT(first, loaded);
    EXPECT_EQ(approval->steps[0].instance_id, first);
    EXPECT_EQ(approval->steps[1].instance_id, first);
}

TEST_F(ApprovalTest, EmptyPlanGivesAnApprovalWithoutSteps) {
    auto approval = check_ai_plan(h->core, plan_of({}));
    ASSERT_TRUE(approval);
    EXPECT_TRUE(approval->steps.empty());
    // Index 0 is already out of range when there are no steps, and the confirmation does not
    // change that.
    auto run = run_approved_step(h->core, *approval, 0, true);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), CoreError::InvalidInput);
    // The expiry comes first.
    h->clock->now = approval->expires_at;
    EXPECT_EQ(run_approved_step(h->core, *approval, 0, true).error().kind(), CoreError::Timeout);
}

TEST_F(ApprovalTest, ExpiryNearTheEndOfTheClock) {
    start_running();
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Here now + 300000 is exactly the largest value and still fits. One unit later, at max -
    // 299999, the sum would wrap round to 0, so the check answers with a timeout instead of an
    // approval with a wrapped expiry.
    h->clock->now = max - 300'000;
    auto last = check_ai_plan(h->core, plan_of({sum_step()}));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->expires_at, max);
    h->clock->now = max - 299'999;
    auto over = check_ai_plan(h->core, plan_of({sum_step()}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), CoreError::Timeout);
}

TEST_F(ApprovalTest, RunsAConfirmedStepOnceBeforeItsExpiry) {
    start_running();
    auto approval = check_ai_plan(h->core, plan_of({sum_step(Json{{"a", 4}})})).value();
    // The last moment at which the approval holds; at expires_at itself the run is refused.
    h->clock->now = approval.expires_at - 1;

    auto output = run_approved_step(h->core, approval, 0, true);
    ASSERT_TRUE(output) << output.error().text();
    // The echo shows the payload sent to the tool: the action id and the approved input, without
    // the tool id or the consent flag.
    EXPECT_EQ(*output, (Json{{"total", 3}, {"echo", {{"action_id", "sum"}, {"input", {{"a", 4}}}}}}));
    EXPECT_TRUE(approval.steps[0].used);
    EXPECT_EQ(action_calls(), 1u);

    // The success above used the step up. The approval has not expired, and the second attempt is
    // still refused before anything is sent.
    auto again = run_approved_step(h->core, approval, 0, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CoreError::InvalidState);
    EXPECT_EQ(action_calls(), 1u);
}

TEST_F(ApprovalTest, StepRefusalsBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        // Applied between the check and the run, so it stands for whatever may happen while the
        // user is deciding.
        std::function<void(AiApproval&, core::Core&, std::uint64_t instance)> change;
        bool confirmed;
        std::size_t index;
        CoreError::Kind error;
        // The expected value of steps[0].used after the refusal. An expired approval or a bad
        // index leaves the step unused; from the confirmation onwards a refusal uses it up, so a
        // missing instance or a changed package needs a new approval.
        bool consumed;
    };
    const Case cases[] = {
        {"clock exactly at expires_at",
         [&](AiApproval& a, core::Core&, std::uint64_t) { h->clock->now = a.expires_at; }, true, 0,
         CoreError::Timeout, false},
        {"clock past expires_at",
         [&](AiApproval& a, core::Core&, std::uint64_t) { h->clock->now = a.expires_at + 5; }, true, 0,
         CoreError::Timeout, false},
        {"index out of range", [](AiApproval&, core::Core&, std::uint64_t) {}, true, 1,
         CoreError::InvalidInput, false},
        {"step used before", [](AiApproval& a, core::Core&, std::uint64_t) { a.steps[0].used = true; }, true,
         0, CoreError::InvalidState, true},
        {"not confirmed", [](AiApproval&, core::Core&, std::uint64_t) {}, false, 0, CoreError::InvalidState,
         true},
        {"instance gone",
         [](AiApproval&, core::Core& c, std::uint64_t id) { ASSERT_TRUE(core::shutdown_instance(c, id)); },
         true, 0, CoreError::UnknownInstance, true},
        {"package bytes changed",
         [](AiApproval&, core::Core& c, std::uint64_t id) {
             // The instance shares its artifact through a pointer, so a changed copy is put in its
             // place. The run then finds the hash of PK! where the approval recorded that of PK.
             auto changed = std::make_shared<core::VerifiedArtifact>(*c.find(id)->artifact);
             changed->package.push_back('!');
             c.find(id)->artifact = changed;
         },
         true, 0, CoreError::IntegrityError, true},
        {"tool id changed",
         [](AiApproval&, core::Core& c, std::uint64_t id) {
             // The package bytes stay as they were, so the hash still matches; the tool id must be
             // compared separately for this to be refused.
             auto changed = std::make_shared<core::VerifiedArtifact>(*c.find(id)->artifact);
             changed->manifest.id = "other-tool";
             c.find(id)->artifact = changed;
         },
         true, 0, CoreError::IntegrityError, true},
    };
    for (const Case& c : cases) {
        // Earlier cases move the clock, stop instances or swap artifacts. A new core for each case
        // keeps those changes apart, and the table's lambdas see it because they reach the clock
        // through h.
        reset();
        core::Core& core = h->core;
        const std::uint64_t id = core::start_instance(core, sample_artifact()).value();
        ASSERT_TRUE(core::initialize_instance(core, id));
        AiApproval approval = check_ai_plan(core, plan_of({sum_step()})).value();
        c.change(approval, core, id);
        auto run = run_approved_step(core, approval, c.index, c.confirmed);
        ASSERT_FALSE(run) << c.name;
        EXPECT_EQ(run.error().kind(), c.error) << c.name;
        // The first step is inspected even in the case that asks for index 1, to show that a bad
        // index does not use up another step.
        EXPECT_EQ(approval.steps[0].used, c.consumed) << c.name;
        EXPECT_EQ(action_calls(), 0u) << c.name << ": nothing reaches the tool";
    }
}

TEST_F(ApprovalTest, UnconfirmedCallUsesTheStepUp) {
    start_running();
    auto approval = check_ai_plan(h->core, plan_of({sum_step()})).value();
    // Refusing the confirmation spends the step, so confirming afterwards fails with the same
    // error and the plan has to be checked again.
    EXPECT_EQ(run_approved_step(h->core, approval, 0, false).error().kind(), CoreError::InvalidState);
    EXPECT_EQ(run_approved_step(h->core, approval, 0, true).error().kind(), CoreError::InvalidState);
    EXPECT_EQ(action_calls(), 0u);
}

TEST_F(ApprovalTest, ReplyMapping) {
    struct Case {
        const char* name;
        std::function<Step(const core::ToolRequest&)> answer;
        CoreError::Kind error;
    };
    // Each reply comes back after the request was sent, unlike the refusals above. The last one
    // gives the total as the string "3" where the schema wants an integer.
    const Case cases[] = {
        {"ok without data",
         [](const core::ToolRequest& r) {
             return Step{Step::Answer, 0, ok_reply(r)};
         },
         CoreError::InvalidReply},
        {"tool refusal",
         [](const core::ToolRequest& r) {
             return Step{
                 Step::Answer, 0,
                 core::Reply{1, r.request_id, false, std::nullopt, core::HostError{"E_INPUT", "non", false}}};
         },
         CoreError::GuestError},
        {"dispatch timeout", [](const core::ToolRequest&) { return Step{Step::Never}; }, CoreError::Timeout},
        {"output refused by the output schema",
         [](const core::ToolRequest& r) {
             return Step{Step::Answer, 0, ok_reply(r, Json{{"total", "3"}})};
         },
         CoreError::InvalidOutput},
    };
    // An output schema that a reply without data passes, so the missing data is this check's to refuse.
    core::VerifiedArtifact lenient = sample_artifact();
    // total is typed but not listed as required, so leaving it out passes while a total of the
    // wrong type still fails.
    lenient.contract.actions[0].output_schema =
        Json{{"type", "object"}, {"properties", {{"total", {{"type", "integer"}}}}}};
    for (const Case& c : cases) {
        // Has to be set before the step runs; the script looks it up when the action request
        // arrives.
        action_step = c.answer;
        const std::uint64_t id = start_running(lenient);
        auto approval = check_ai_plan(h->core, plan_of({sum_step()})).value();
        // Only the instance just started can be bound: the earlier ones were released or shut down.
        approval.steps[0].instance_id = id;
        auto run = run_approved_step(h->core, approval, 0, true);
        ASSERT_FALSE(run) << c.name;
        EXPECT_EQ(run.error().kind(), c.error) << c.name;
        // A refusal by the tool keeps the tool's own error, and its code reaches the caller
        // unchanged.
        if (c.error == CoreError::GuestError) {
            ASSERT_NE(run.error().host_error(), nullptr);
            EXPECT_EQ(run.error().host_error()->code, "E_INPUT");
        }
        // Some of these failures may already have removed the instance. One that is still there is
        // shut down, so that the next case does not find it running beside its own.
        if (h->core.find(id)) {
            ASSERT_TRUE(core::shutdown_instance(h->core, id));
        }
    }
}

} // namespace
} // namespace nembra::assistant
