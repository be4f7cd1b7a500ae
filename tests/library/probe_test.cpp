// The probe's decision rules, with a guest whose answers the test scripts.
#include "library/probe.hpp"

#include "core/fakes.hpp"
#include "library/fixture.hpp"

namespace nembra::library {
namespace {

using namespace testing;
namespace ct = core::testing;

// A queue that holds one capability request when `asked` is set.
class OneRequestQueue final : public core::GuestQueue {
public:
    explicit OneRequestQueue(bool asked) : asked_(asked) {}
    std::optional<core::CapabilityRequest> pop_capability_request() override {
        if (!asked_) return std::nullopt;
        // Cleared before the request is returned, so a caller that pops until nullopt ends after
        // one request.
        asked_ = false;
        return core::CapabilityRequest{"00000000-0000-4000-8000-000000000001", "storage.read",
                                       common::Json::object()};
    }
    // Nothing to do: a popped request is not kept here.
    void remove_pending_request(std::string_view) override {}

private:
    bool asked_;
};

// Passes calls and shutdown on to the wrapped runtime and replaces only its queue, so the guest's
// answers and its pending request can be scripted independently.
class QueueRuntime final : public core::GuestRuntime {
public:
    QueueRuntime(std::unique_ptr<core::GuestRuntime> inner, bool asked)
        : inner_(std::move(inner)), queue_(std::make_shared<OneRequestQueue>(asked)) {}
    std::unique_ptr<core::Pending<core::GuestCallResult>> call_guest(core::EncodedRequest r,
                                                                     std::uint64_t d) override {
        return inner_->call_guest(std::move(r), d);
    }
    std::expected<void, core::CoreError> shutdown() override { return inner_->shutdown(); }
    // Hands out the same queue each time, so a request popped through one handle is gone for the
    // others.
    std::shared_ptr<core::GuestQueue> guest_queue() const override { return queue_; }

private:
    std::unique_ptr<core::GuestRuntime> inner_;
    std::shared_ptr<core::GuestQueue> queue_;
};

// Starts the fake guest and, when the start succeeds, puts the scripted queue around it. Tests set
// `fake` and `asked` before the start, as `asked` is read at that moment.
class ScriptedStarter final : public core::GuestStarter {
public:
    // Must stay declared before `fake`, which is initialised from it.
    std::shared_ptr<ct::FakeClock> clock = std::make_shared<ct::FakeClock>();
    ct::FakeStarter fake{clock, ct::echo_script()};
    bool asked = false;

    std::unique_ptr<core::Pending<core::StartResult>>
    start_runtime(std::shared_ptr<const core::VerifiedArtifact> a) override {
        auto pending = fake.start_runtime(std::move(a));
        // Polled once here, because the runtime can only be wrapped when it is already available.
        // The optional says whether the start has finished, and the value inside says whether it
        // succeeded.
        auto result = pending->poll(std::make_shared<core::Waker>());
        if (result && *result)
            return std::make_unique<core::Ready<core::StartResult>>(
                std::make_unique<QueueRuntime>(std::move(**result), asked));
        // A finished start that failed has been taken out of `pending` by the poll, so its error
        // is handed on in a new ready result.
        if (result) return std::make_unique<core::Ready<core::StartResult>>(std::move(*result));
        return pending;
    }
};

class ProbeRules : public LibraryTest {
protected:
    // Installs the tool, lets `setup` script the starter, then runs the probe. Success becomes
    // "OK" and a refusal its own text, so each row of the table is one string comparison.
    std::string probe(const std::function<void(ScriptedStarter&)>& setup) {
        auto installed = install(make_tool("text-tools", "1.0.0"));
        EXPECT_TRUE(installed);
        auto starter = std::make_shared<ScriptedStarter>();
        setup(*starter);
        last = starter;
        auto r = probe_version_start(*installed, starter);
        return r ? "OK" : r.error();
    }
    // Kept after the probe returns, so a test can read the log of the guest calls.
    std::shared_ptr<ScriptedStarter> last;
};

TEST_F(ProbeRules, DecisionTable) {
    EXPECT_EQ(probe([](ScriptedStarter&) {}), "OK");
    EXPECT_EQ(probe([](ScriptedStarter& s) { s.fake.start_error = core::CoreError::UnsupportedAbi; }),
              "Démarrage refusé : UnsupportedAbi");
    // A refused start leaves no runtime, so neither init nor shutdown is sent.
    EXPECT_EQ(last->fake.log()->calls.size(), 0u);
    // An error reply to init: shutdown still runs, and does not change the text.
    EXPECT_EQ(probe([](ScriptedStarter& s) {
                  // Only init gets the error reply; the other messages keep the echo script. The
                  // reply repeats the request id, and its code, message and retryable flag
                  // reappear in the expected text.
                  s.fake.set_script([](const core::ToolRequest& r) {
                      if (r.kind != core::MessageKind::Init) return ct::echo_script()(r);
                      return ct::Step{ct::Step::Answer, 0,
                                      core::Reply{1, r.request_id, false, std::nullopt,
                                                  core::HostError{"BROKEN", "cassé", false}}};
                  });
              }),
              "Initialisation refusée : GuestError(HostError { code: \"BROKEN\", message: \"cassé\", "
              "retryable: false })");
    EXPECT_EQ(last->fake.log()->shutdowns, 1);
    // Init succeeds here, so the queued request alone causes the refusal.
    EXPECT_EQ(probe([](ScriptedStarter& s) { s.asked = true; }),
              "Cette version demande une migration ou un accès sensible au démarrage ; l’ancienne version "
              "est conservée.");
    // Both failures are present, a queued request and a crash at shutdown, and the shutdown text
    // is the one reported.
    EXPECT_EQ(probe([](ScriptedStarter& s) {
                  s.asked = true;
                  s.fake.set_script([](const core::ToolRequest& r) {
                      if (r.kind != core::MessageKind::Shutdown) return ct::echo_script()(r);
                      return ct::Step{ct::Step::Answer, 0, std::unexpected(core::CoreError::GuestCrash)};
                  });
              }),
              "Arrêt de validation impossible.");
}

} // namespace
} // namespace nembra::library

namespace nembra::library {
namespace {

using namespace testing;

class ProbeRealTool : public LibraryTest {};

// A real guest that queues a storage.read while it handles init (the notes tool reading at its start).
TEST_F(ProbeRealTool, AToolThatReadsStorageAtStartFailsTheProbe) {
    // The permission is declared, so the request made during init reaches the queue and the probe
    // refuses the version. No starter is passed, unlike in the table above, so the built guest
    // itself runs.
    auto declared =
        install(make_tool("notes", "1.0.0", {"storage.read", "storage.write"}, "", "notes_at_start"));
    ASSERT_TRUE(declared) << declared.error();
    EXPECT_EQ(
        probe_version_start(*declared).error(),
        "Cette version demande une migration ou un accès sensible au démarrage ; l’ancienne version est "
        "conservée.");
    // Undeclared, the request is refused by the host import: nothing is queued and the probe passes.
    auto undeclared = install(make_tool("notes-bis", "1.0.0", {}, "", "notes_at_start"));
    ASSERT_TRUE(undeclared) << undeclared.error();
    EXPECT_TRUE(probe_version_start(*undeclared));
}

} // namespace
} // namespace nembra::library
