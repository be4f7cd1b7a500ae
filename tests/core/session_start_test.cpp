/*
 * Runs start_tool_session on a fake session and a harness core, and pins the order of its steps,
 * the text given for each failure and the state left behind. FakeSession plays the session, the
 * package verifier and the permission policy at once and logs into one events list, so the order
 * across the three roles can be compared as a whole. Its fields choose the outcome of a step and
 * have to be set before the start.
 */
#include "core/session_start.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "core/operations.hpp"
#include "fakes.hpp"

namespace nembra::core {
namespace {

using testing::Harness;
using testing::Step;

struct FakeSession final : ToolSession, PackageVerifier, DeclaredPermissions {
    Core* core = nullptr;
    std::vector<std::string> events;
    std::optional<std::uint64_t> current;
    // Begins as an old tree, so finding "render" in it later proves that the start replaced it.
    std::optional<Json> ui_tree = Json{{"old", true}};
    bool thread_starts = true;
    enum { Verified, Refused, Throws } verify = Verified;
    CapabilitySetup setup = CapabilitySetup::Ready;
    VerifiedArtifact artifact = testing::sample_artifact();
    // Keeps the arguments of the last verification, stored before the outcome is chosen, so they
    // are there after a refusal too.
    SessionStartRequest seen;

    void stop() override {
        events.push_back("stop");
        // The result is dropped, so current is cleared whether or not the shutdown worked. With no
        // current instance the call is only logged, which is why "stop" heads the events of a
        // first start.
        if (current) (void)shutdown_instance(*core, *current);
        current.reset();
    }
    PackageVerifier& verifier() override { return *this; }
    bool start_native_io_thread(std::function<void()> body) override {
        events.push_back("thread");
        // A refused thread is still logged, and its body is dropped without having run.
        if (!thread_starts) return false;
        // Nothing joins this thread, so the fake cannot tell when the body has ended.
        std::thread(std::move(body)).detach();
        return true;
    }
    std::expected<VerifiedArtifact, std::string>
    verify_installed_package(const std::filesystem::path& package, const std::filesystem::path& trust,
                             const std::optional<std::string>& expected) override {
        seen = {package, trust, expected};
        // The exception's own text must not reach the user: the "no result" case expects the same
        // general text as a refused thread.
        if (verify == Throws) throw std::runtime_error("disk on fire");
        if (verify == Refused) return std::unexpected(std::string("Signature invalide."));
        return artifact;
    }
    CapabilitySetup prepare_capabilities() override {
        events.push_back("prepare");
        return setup;
    }
    DeclaredPermissions& prepared_policy() override { return *this; }
    std::optional<std::uint8_t> parse_permission(std::string_view name) const override {
        if (name == "file.read") return 1;
        if (name == "storage.write") return 4;
        // Any other name is unknown. The "permission" case relies on this with "camera" and
        // expects InvalidInput.
        return std::nullopt;
    }
    void set_declared_permissions(const InstanceIdentity& identity, std::set<std::uint8_t> codes) override {
        events.push_back("declare " + identity.tool_id + " " + std::to_string(identity.instance) + " " +
                         std::to_string(codes.size()));
    }
    void adopt_capabilities(const InstanceIdentity& identity) override {
        events.push_back("adopt " + std::to_string(identity.instance));
    }
    void set_current_instance(std::optional<std::uint64_t> instance) override {
        current = instance;
        // No instance is logged as 0, which cannot be mistaken for a real one because a fresh core
        // numbers its first instance 1.
        events.push_back("current " + std::to_string(instance.value_or(0)));
    }
    void set_ui_tree(std::optional<Json> tree) override { ui_tree = std::move(tree); }
};

struct SessionStart : ::testing::Test {
    Harness h;
    FakeSession session;
    SessionStartRequest request{"/data/installed/sum-tool/1.2.3/package.zip", "/data/trust.json", "ab12"};
    void SetUp() override { session.core = &h.core; }
    std::expected<std::vector<std::string>, std::string> start() {
        return start_tool_session(h.core, session, request);
    }
};

TEST_F(SessionStart, RunsTheStepsInOrderAndGivesTheActionIds) {
    auto actions = start();
    ASSERT_TRUE(actions) << actions.error();
    EXPECT_EQ(*actions, std::vector<std::string>{"sum"});
    // Verification is missing from this list because the fake records it in seen. "declare
    // sum-tool 1 2" reads as tool id, instance 1 and two permission codes.
    EXPECT_EQ(session.events, (std::vector<std::string>{"stop", "thread", "prepare", "current 1",
                                                        "declare sum-tool 1 2", "adopt 1"}));
    EXPECT_EQ(session.seen.package_path, request.package_path);
    EXPECT_EQ(session.seen.expected_trust_sha256, request.expected_trust_sha256);
    EXPECT_EQ(session.ui_tree->at("kind"), "render");
    EXPECT_EQ(h.core.find(1)->state, InstanceState::Running);

    // A second start stops the first instance before anything else.
    ASSERT_TRUE(start());
    // Instances and requests share one counter: 1 went to the first instance, 2 and 3 to its Init
    // and Render, and one more was drawn before the second instance, which is therefore 5.
    EXPECT_EQ(h.starter->log(0)->shutdowns, 1);
    EXPECT_EQ(session.current, std::optional<std::uint64_t>(5));
}

TEST_F(SessionStart, FailuresGiveTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(FakeSession&, Harness&)> arrange;
        std::string text;
        // True when the failure comes after the core has drawn an instance number. The ABI check
        // comes before that point, the runtime's start and the permissions after it.
        bool number_drawn;
    };
    const Case cases[] = {
        {"thread refused", [](FakeSession& s, Harness&) { s.thread_starts = false; }, "Lecture indisponible",
         false},
        {"no result", [](FakeSession& s, Harness&) { s.verify = FakeSession::Throws; },
         "Lecture indisponible", false},
        {"verifier text", [](FakeSession& s, Harness&) { s.verify = FakeSession::Refused; },
         "Signature invalide.", false},
        {"network", [](FakeSession& s, Harness&) { s.setup = ToolSession::CapabilitySetup::NetworkRefused; },
         "Configuration réseau refusée", false},
        {"storage",
         [](FakeSession& s, Harness&) { s.setup = ToolSession::CapabilitySetup::StorageUnavailable; },
         "Stockage local indisponible", false},
        {"abi", [](FakeSession& s, Harness&) { s.artifact.manifest.abi_version = "2.0"; }, "UnsupportedAbi",
         false},
        {"runtime", [](FakeSession&, Harness& h) { h.starter->start_error = CoreError::IntegrityError; },
         "IntegrityError", true},
        {"permission", [](FakeSession& s, Harness&) { s.artifact.manifest.permissions = {"camera"}; },
         "InvalidInput", true},
    };
    for (const auto& c : cases) {
        // A new core and fake for each case hide the fixture's own, so next_id begins at 0 and no
        // arranged failure carries over.
        Harness h;
        FakeSession s;
        s.core = &h.core;
        c.arrange(s, h);
        auto result = start_tool_session(h.core, s, request);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.text) << c.name;
        EXPECT_EQ(h.core.next_id != 0, c.number_drawn) << c.name;
    }
}

TEST_F(SessionStart, FailedInitialisationStopsTheSessionAndShowsTheErrorForm) {
    h.starter->set_script([](const ToolRequest& r) {
        return Step{Step::Answer, 0,
                    Reply{1, r.request_id, false, std::nullopt, HostError{"BOOT", "échec \"init\"", false}}};
    });
    auto result = start();
    ASSERT_FALSE(result);
    // Quotes inside the message are escaped in this form, while the accented letter stays as it
    // is.
    EXPECT_EQ(result.error(),
              R"(GuestError(HostError { code: "BOOT", message: "échec \"init\"", retryable: false }))");
    // "thread" is logged after the opening stop, so a "stop" at the end must be a second call,
    // made because the initialisation failed.
    EXPECT_EQ(session.events.back(), "stop");
    EXPECT_FALSE(session.current);
    EXPECT_TRUE(h.core.instances.empty());
}

} // namespace
} // namespace nembra::core
