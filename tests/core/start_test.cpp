/*
 * Starts and initialises instances on a core whose clock and runtime are faked by Harness, and
 * pins the numbers drawn, the states reached and what is released on failure. An instance is
 * Loaded after start_instance and Running after initialize_instance, which sends Init and then
 * Render. Instances and their requests draw from the same next_id, so the expected ids follow from
 * how many draws came before. An Init or Render that fails takes the instance out of the core.
 */
#include "core/start.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/operations.hpp"
#include "core/permissions.hpp"
#include "fakes.hpp"

namespace nembra::core {
namespace {

using testing::Harness;
using testing::Step;

// Parses names with the core's own permission_code and keeps each declared set under its identity,
// so a test can read back what was recorded and for whom.
class FakePolicy final : public DeclaredPermissions {
public:
    std::optional<std::uint8_t> parse_permission(std::string_view name) const override {
        return permission_code(name);
    }
    void set_declared_permissions(const InstanceIdentity& identity, std::set<std::uint8_t> codes) override {
        declared[identity] = std::move(codes);
    }
    std::map<InstanceIdentity, std::set<std::uint8_t>> declared;
};

TEST(StartInstance, FirstInstanceOfAFreshCoreAndItsControlRequests) {
    Harness h;
    auto number = start_instance(h.core, testing::sample_artifact());
    ASSERT_TRUE(number) << number.error().text();
    EXPECT_EQ(*number, 1u);
    EXPECT_EQ(h.core.find(1)->state, InstanceState::Loaded);
    EXPECT_EQ(h.starter->last_artifact->manifest.id, "sum-tool");
    EXPECT_NE(h.core.guest_queue(1), nullptr);

    auto reply = initialize_instance(h.core, 1);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->data->at("kind"), "render");
    EXPECT_EQ(h.core.find(1)->state, InstanceState::Running);
    // Held by reference, so the count checked after the refused second initialisation would show
    // any request sent by it.
    const auto& calls = h.starter->log()->calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, MessageKind::Init);
    // The instance itself took number 1, so its Init is 2 and its Render 3.
    EXPECT_EQ(calls[0].request_id, "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(calls[0].payload, Json::object());
    EXPECT_EQ(calls[1].kind, MessageKind::Render);
    EXPECT_EQ(calls[1].request_id, "00000000-0000-4000-8000-000000000003");

    // A second initialisation is refused without sending anything.
    EXPECT_EQ(initialize_instance(h.core, 1).error().kind(), CoreError::InvalidState);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(initialize_instance(h.core, 9).error().kind(), CoreError::UnknownInstance);
}

TEST(StartInstance, AbiVersionMustBeExactly1_0) {
    // The version is compared as a whole: a longer form, a trailing space and a bare major number
    // are all refused.
    for (const char* abi : {"1.0.0", "1.0 ", "1", "2.0", ""}) {
        Harness h;
        auto artifact = testing::sample_artifact();
        artifact.manifest.abi_version = abi;
        EXPECT_EQ(start_instance(h.core, std::move(artifact)).error().kind(), CoreError::UnsupportedAbi)
            << abi;
        // The check comes before any side effect: no number is drawn and the runtime is not asked
        // to start.
        EXPECT_EQ(h.core.next_id, 0u);
        EXPECT_EQ(h.starter->starts, 0);
    }
}

TEST(StartInstance, CounterExhaustionForInstancesAndTheirRequests) {
    Harness h;
    // One below the last number the counter can give. The next start takes 281'474'976'710'655,
    // and each draw after it fails, for instances and requests alike.
    h.core.next_id = 281'474'976'710'654ULL;
    auto last = start_instance(h.core, testing::sample_artifact());
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 281'474'976'710'655ULL);
    EXPECT_EQ(start_instance(h.core, testing::sample_artifact()).error().kind(), CoreError::CounterExhausted);
    EXPECT_EQ(initialize_instance(h.core, *last).error().kind(), CoreError::CounterExhausted);
    // Having no number left for Init is no guest failure, so the instance is kept, still Loaded,
    // and nothing has been sent to it.
    EXPECT_EQ(h.core.find(*last)->state, InstanceState::Loaded);
    EXPECT_TRUE(h.starter->log()->calls.empty());
}

TEST(StartInstance, StartFailuresUseTheNumberAndEnterNothing) {
    {
        Harness h;
        h.starter->start_takes_ms = 30'000; // completes exactly at the deadline
        EXPECT_EQ(start_instance(h.core, testing::sample_artifact()).error().kind(), CoreError::Timeout);
        EXPECT_TRUE(h.core.instances.empty());
        // The number is spent even though the start failed, so it is not given to a later
        // instance.
        EXPECT_EQ(h.core.next_id, 1u);
        EXPECT_EQ(h.starter->log()->destroyed, 1); // the late runtime was torn down
    }
    {
        Harness h;
        h.starter->start_never = true;
        EXPECT_EQ(start_instance(h.core, testing::sample_artifact()).error().kind(), CoreError::Timeout);
        // The wait ends after the full limit of 30'000 ms and no later, counted on the fake clock
        // from its first value of 1'000'000.
        EXPECT_EQ(h.clock->now, 1'000'000u + 30'000);
        EXPECT_TRUE(h.core.instances.empty());
    }
    for (auto kind : {CoreError::IntegrityError, CoreError::UnsupportedAbi, CoreError::GuestCrash}) {
        Harness h;
        h.starter->start_error = kind;
        EXPECT_EQ(start_instance(h.core, testing::sample_artifact()).error().kind(), kind);
        EXPECT_TRUE(h.core.instances.empty());
        EXPECT_EQ(h.core.next_id, 1u);
    }
    {
        Harness h;
        // Adding the limit of 30'000 to this time gives the maximum plus one, which does not fit
        // in 64 bits. The start must report Timeout instead of wrapping round to a deadline in the
        // past, and it does so before the runtime is called.
        h.clock->now = std::numeric_limits<std::uint64_t>::max() - 29'999;
        EXPECT_EQ(start_instance(h.core, testing::sample_artifact()).error().kind(), CoreError::Timeout);
        EXPECT_EQ(h.core.next_id, 1u);
        EXPECT_EQ(h.starter->starts, 0);
    }
}

TEST(InitializeInstance, RefusalOfInitReleasesTheInstanceWithTheGuestError) {
    Harness h;
    h.starter->set_script([](const ToolRequest& r) {
        return Step{
            Step::Answer, 0,
            Reply{1, r.request_id, false, std::nullopt, HostError{"NOT_READY", "wait \"a bit\"", true}}};
    });
    ASSERT_TRUE(start_instance(h.core, testing::sample_artifact()));
    auto failed = initialize_instance(h.core, 1);
    ASSERT_FALSE(failed);
    // The guest's code, message and retryable flag come through unchanged.
    EXPECT_EQ(failed.error(), CoreError::guest_error({"NOT_READY", "wait \"a bit\"", true}));
    EXPECT_EQ(h.starter->log()->calls.size(), 1u); // render never sent
    EXPECT_EQ(h.starter->log()->shutdowns, 1);
    EXPECT_TRUE(h.core.instances.empty());
    EXPECT_EQ(invoke_action(h.core, 1, "sum", Json{{"a", 1}}).error().kind(), CoreError::UnknownInstance);
}

TEST(InitializeInstance, RenderFailuresReleaseAsFailed) {
    struct Case {
        const char* name;
        testing::Script script;
        CoreError::Kind expected;
    };
    // Builds a script that answers Init properly and gives render_step for any other request, so
    // each case fails at the second request and not at the first.
    auto on_render = [](Step render_step) {
        return [render_step](const ToolRequest& r) {
            if (r.kind == MessageKind::Init) return Step{Step::Answer, 0, testing::ok_reply(r)};
            Step s = render_step;
            // The step is built before the request exists, so an empty id marks one to be filled
            // in here. Without it the reply would not carry its request's id, and the case could
            // fail for that and not for its missing error. A crash step holds no reply and is left
            // alone.
            if (s.result && s.result->request_id.empty()) s.result->request_id = r.request_id;
            return s;
        };
    };
    const Case cases[] = {
        {"refusal without error",
         on_render(Step{Step::Answer, 0, Reply{1, "", false, std::nullopt, std::nullopt}}),
         CoreError::InvalidReply},
        {"crash", on_render(Step{Step::Answer, 0, std::unexpected(CoreError::GuestCrash)}),
         CoreError::GuestCrash},
        {"slow", on_render(Step{Step::Never}), CoreError::Timeout},
    };
    for (const auto& c : cases) {
        Harness h;
        h.starter->set_script(c.script);
        ASSERT_TRUE(start_instance(h.core, testing::sample_artifact()));
        auto failed = initialize_instance(h.core, 1);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().kind(), c.expected) << c.name;
        EXPECT_TRUE(h.core.instances.empty()) << c.name;
        EXPECT_EQ(h.starter->log()->shutdowns, 1) << c.name;
    }
}

TEST(InitializeInstance, FailedReleaseAfterFailureIsCleanupFailure) {
    Harness h;
    h.starter->shutdown_error = CoreError::GuestCrash;
    // No request is ever answered, so Init runs into its timeout, and the shutdown that follows
    // fails too. The final error has to keep both causes.
    h.starter->set_script([](const ToolRequest&) { return Step{Step::Never}; });
    ASSERT_TRUE(start_instance(h.core, testing::sample_artifact()));
    auto failed = initialize_instance(h.core, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "CleanupFailure { cause: Timeout, cleanup: GuestCrash }");
    // A failed shutdown does not keep the instance: it leaves the core and its runtime is
    // destroyed.
    EXPECT_TRUE(h.core.instances.empty());
    EXPECT_EQ(h.starter->log()->destroyed, 1);
}

TEST(InstancePermissions, RecordsTheDeclaredSetUnderTheIdentity) {
    Harness h;
    FakePolicy policy;
    EXPECT_EQ(instance_permissions(h.core, 1, policy).error().kind(), CoreError::UnknownInstance);
    ASSERT_TRUE(start_instance(h.core, testing::sample_artifact()));
    auto identity = instance_permissions(h.core, 1, policy);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (InstanceIdentity{"sum-tool", "1.2.3", 1}));
    EXPECT_EQ(policy.declared.at(*identity), (std::set<std::uint8_t>{1, 4}));

    auto unknown = testing::sample_artifact();
    // Names are case-sensitive, and one unknown name refuses the whole set, although "file.read"
    // alone is valid. The policy then still holds only the first instance's entry.
    unknown.manifest.permissions = {"file.read", "File.Read"};
    auto second = start_instance(h.core, std::move(unknown));
    ASSERT_TRUE(second);
    EXPECT_EQ(instance_permissions(h.core, *second, policy).error().kind(), CoreError::InvalidInput);
    EXPECT_EQ(policy.declared.size(), 1u);
}

} // namespace
} // namespace nembra::core
