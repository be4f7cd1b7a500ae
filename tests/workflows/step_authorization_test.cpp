#include <gtest/gtest.h>

#include <deque>

#include "helpers.hpp"
#include "workflows/step_authorization.hpp"

namespace nembra::workflows {
namespace {

using testing::make_action;

class CountingRandom : public platform::RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out)
            b = static_cast<std::uint8_t>(next_++);
    }

private:
    unsigned next_ = 0;
};

// The view, played inside the run's sleeps: each sleep advances the clock and answers the pending
// question from a script (allow + value, or a refusal); nullopt in the script leaves the question open.
struct View {
    std::uint64_t clock = 1000;
    CountingRandom random;
    std::shared_ptr<ConsentSlot> slot = std::make_shared<ConsentSlot>();
    std::deque<std::optional<std::pair<bool, std::string>>> script;
    std::vector<ConsentRequest> asked;
    std::function<void()> on_sleep;

    StepClock step_clock() {
        return StepClock{
            [this] { return clock; },
            [this](std::uint64_t ms) {
                clock += ms;
                if (on_sleep) on_sleep();
                auto question = pending_consent(*slot);
                if (!question || script.empty()) return;
                if (asked.empty() || asked.back().id != question->id) asked.push_back(*question);
                auto next = script.front();
                script.pop_front();
                if (next) answer_consent(*slot, ConsentAnswer{question->id, next->first, next->second});
            },
            &random};
    }
};

struct Authorizer {
    View view;
    StepHost host;
    Authorizer() {
        host.consent = view.slot;
        host.run_deadline_ms = 1'000'000;
        host.clock = view.step_clock();
    }
    std::vector<std::string> asked_capabilities() const {
        std::vector<std::string> out;
        for (const auto& q : view.asked)
            out.push_back(q.capability);
        return out;
    }
};

ValidatedAction action_with(std::vector<std::string> permissions) {
    return ValidatedAction{make_action("a", "{}", "{}", std::move(permissions)), "tool", "2.0.0", 5, ""};
}

const Json input = {{"handle", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                    {"key", "k1"},
                    {"url", "https://example.org/path?q=1"}};

TEST(AwaitStepConsent, Answers) {
    struct Case {
        std::string name;
        std::optional<std::pair<bool, std::string>> answer;
        bool editable;
        std::optional<WorkflowCode> code;
    };
    const std::vector<Case> cases = {
        {"allowed with the label", std::pair{true, std::string("label")}, false, std::nullopt},
        {"refused", std::pair{false, std::string("label")}, false, WorkflowCode::PermissionDenied},
        {"other value, not editable", std::pair{true, std::string("other")}, false,
         WorkflowCode::PermissionDenied},
        {"other value, editable", std::pair{true, std::string("other")}, true, std::nullopt},
        {"4096 bytes", std::pair{true, std::string(4096, 'v')}, true, std::nullopt},
        {"4097 bytes", std::pair{true, std::string(4097, 'v')}, true, WorkflowCode::PermissionDenied},
    };
    for (const auto& c : cases) {
        View view;
        view.script = {std::nullopt, c.answer};
        RunCancel cancel;
        auto r = await_step_consent(view.slot.get(), view.step_clock(), "step", "tool", "1.0", "file.read",
                                    "label", c.editable, cancel, 1'000'000);
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.code) << c.name;
        if (r) {
            EXPECT_EQ(r->value, c.answer->second);
            EXPECT_EQ(r->at_ms, 1040u) << c.name; // found at the third poll
        }
        EXPECT_FALSE(pending_consent(*view.slot)) << c.name;
        ASSERT_EQ(view.asked.size(), 1u);
        EXPECT_EQ(view.asked[0].id, "000102030405060708090a0b0c0d0e0f");
        EXPECT_EQ(view.asked[0].editable, c.editable);
    }
}

TEST(AwaitStepConsent, RefusalsWithoutAnAnswer) {
    RunCancel cancel;
    View view;
    EXPECT_EQ(
        await_step_consent(nullptr, view.step_clock(), "s", "t", "v", "c", "l", false, cancel, 5000).error(),
        WorkflowCode::PermissionDenied);
    view.slot->request = ConsentRequest{"other"};
    EXPECT_EQ(
        await_step_consent(view.slot.get(), view.step_clock(), "s", "t", "v", "c", "l", false, cancel, 5000)
            .error(),
        WorkflowCode::PermissionDenied);
    EXPECT_EQ(view.slot->request->id, "other"); // another caller's question is left alone
    view.slot->request.reset();

    // A stale answer to another question refuses this one.
    view.slot->answer = ConsentAnswer{"stale", true, "l"};
    EXPECT_EQ(
        await_step_consent(view.slot.get(), view.step_clock(), "s", "t", "v", "c", "l", false, cancel, 5000)
            .error(),
        WorkflowCode::PermissionDenied);

    // Nobody answers: the deadline ends the wait, within one poll.
    View quiet;
    auto timed_out = await_step_consent(quiet.slot.get(), quiet.step_clock(), "s", "t", "v", "c", "l", false,
                                        cancel, 1100);
    EXPECT_EQ(timed_out.error(), WorkflowCode::Timeout);
    EXPECT_LT(quiet.clock, 1100u + consent_poll_ms);
    EXPECT_FALSE(pending_consent(*quiet.slot));

    RunCancel stopped;
    View cancelled;
    cancelled.on_sleep = [&] { cancel_run(stopped); };
    EXPECT_EQ(await_step_consent(cancelled.slot.get(), cancelled.step_clock(), "s", "t", "v", "c", "l", false,
                                 stopped, 1'000'000)
                  .error(),
              WorkflowCode::Cancelled);
}

TEST(AuthorizeStepPermissions, NoPermissionsAsksNobodyAndIsStored) {
    Authorizer a;
    auto r = authorize_step_permissions(a.host, "n", action_with({}), input);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->scopes.empty());
    EXPECT_TRUE(r->approvals.empty());
    EXPECT_TRUE(a.view.asked.empty());
    EXPECT_TRUE(a.host.last);
}

TEST(AuthorizeStepPermissions, AsksResourcePermissionsFirstAndRemembers) {
    Authorizer a;
    a.view.script = {std::pair{true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                     std::pair{true, "https://example.org/path?q=1"}, std::pair{true, "Presse-papiers"},
                     std::pair{true, "Boîte de sélection de fichier"}};
    auto action = action_with({"clipboard.write", "file.read", "file.pick", "network.fetch"});
    auto r = authorize_step_permissions(a.host, "n", action, input);
    ASSERT_TRUE(r) << code_display_name(r.error());
    EXPECT_EQ(a.asked_capabilities(),
              (std::vector<std::string>{"file.read", "network.fetch", "clipboard.write", "file.pick"}));
    EXPECT_EQ(a.view.asked[0].label, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(a.view.asked[0].step_id, "n");
    EXPECT_EQ(a.view.asked[0].tool_id, "tool");
    EXPECT_EQ(a.view.asked[0].version, "2.0.0");
    EXPECT_TRUE(a.view.asked[0].editable);
    EXPECT_FALSE(a.view.asked[2].editable);
    ASSERT_EQ(r->scopes.size(), 4u);
    EXPECT_EQ(r->scopes[1], (RequestScope{Permission::NetworkFetch, "https://example.org/path?q=1"}));
    EXPECT_TRUE(a.host.origins->contains("https://example.org"));
    EXPECT_EQ(r->approvals.size(), 4u);

    // Same node, equal input: no question.
    auto again = authorize_step_permissions(a.host, "n", action, input);
    ASSERT_TRUE(again);
    EXPECT_EQ(a.view.asked.size(), 4u);
    // 1 and 1.0 differ.
    Json with_int = input, with_float = input;
    with_int["n"] = 1;
    with_float["n"] = 1.0;
    a.view.script = {std::pair{true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}};
    ASSERT_TRUE(authorize_step_permissions(a.host, "m", action_with({"file.read"}), with_int));
    a.view.script = {std::pair{true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}};
    ASSERT_TRUE(authorize_step_permissions(a.host, "m", action_with({"file.read"}), with_float));
    EXPECT_EQ(a.view.asked.size(), 6u);
}

TEST(AuthorizeStepPermissions, Refusals) {
    struct Case {
        std::string name;
        std::vector<std::string> permissions;
        std::deque<std::optional<std::pair<bool, std::string>>> script;
        std::size_t asked;
        std::optional<WorkflowCode> code;
        std::string scope_resource = {};
    };
    const std::vector<Case> cases = {
        {"unknown after file.read",
         {"file.read", "file.delete"},
         {std::pair{true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
         1,
         WorkflowCode::PermissionDenied},
        {"unknown before file.read", {"file.delete", "file.read"}, {}, 0, WorkflowCode::PermissionDenied},
        {"unknown among dialogs",
         {"file.pick", "clipboard.write", "file.delete"},
         {},
         0,
         WorkflowCode::PermissionDenied},
        {"http fetch",
         {"network.fetch"},
         {std::pair{true, "http://example.org/"}},
         1,
         WorkflowCode::PermissionDenied},
        {"clipboard label changed",
         {"clipboard.write"},
         {std::pair{true, "autre"}},
         1,
         WorkflowCode::PermissionDenied},
        {"storage key edited", {"storage.read"}, {std::pair{true, "edited"}}, 1, std::nullopt, "edited"},
        {"empty handle", {"file.read"}, {std::pair{true, ""}}, 1, WorkflowCode::PermissionDenied},
        {"refused",
         {"file.read"},
         {std::pair{false, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
         1,
         WorkflowCode::PermissionDenied},
    };
    for (const auto& c : cases) {
        Authorizer a;
        a.view.script = c.script;
        auto r = authorize_step_permissions(a.host, "n", action_with(c.permissions), input);
        EXPECT_EQ(a.view.asked.size(), c.asked) << c.name;
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.code) << c.name;
        if (r) {
            EXPECT_EQ(r->scopes.at(0).resource, c.scope_resource) << c.name;
        } else {
            EXPECT_FALSE(a.host.last) << c.name;
        }
    }
}

TEST(AuthorizeStepPermissions, CancelledWhileAskingKeepsAdmittedOrigins) {
    Authorizer a;
    a.view.script = {std::pair{true, "https://api.example.org/v1"}, std::nullopt};
    a.view.on_sleep = [&] {
        if (a.view.asked.size() == 2) cancel_run(*a.host.cancel);
    };
    auto r = authorize_step_permissions(a.host, "n",
                                        action_with({"network.fetch", "file.read", "storage.write"}), input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WorkflowCode::Cancelled);
    EXPECT_FALSE(a.host.last);
    EXPECT_TRUE(a.host.origins->contains("https://api.example.org"));
}

TEST(AuthorizeStepPermissions, DeadlineWhileAsking) {
    Authorizer a;
    a.host.run_deadline_ms = a.view.clock + 100;
    auto r = authorize_step(a.host, "n", action_with({"file.read"}), input);
    EXPECT_EQ(r.error(), WorkflowCode::Timeout);
}

TEST(NetworkOrigins, OnlyExactSerializedOrigins) {
    NetworkOrigins origins;
    EXPECT_TRUE(origins.allow("https://example.org"));
    EXPECT_TRUE(origins.allow("http://example.org:8080"));
    EXPECT_FALSE(origins.allow("https://example.org/"));
    EXPECT_FALSE(origins.allow("https://EXAMPLE.org"));
    EXPECT_FALSE(origins.allow("https://example.org:443"));
    EXPECT_FALSE(origins.allow("ftp://example.org"));
}

} // namespace
} // namespace nembra::workflows
