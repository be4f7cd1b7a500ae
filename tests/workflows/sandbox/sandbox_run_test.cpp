// A workflow of two steps run by the driver on real tools in the sandbox: the first step's tool asks for
// a file read that the user approves through the consent slot, the second takes the first one's output.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/host_hooks.hpp"
#include "core/start.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/guest_runtime.hpp"
#include "workflows/capability_bridge.hpp"
#include "workflows/run_driver.hpp"

namespace nembra::workflows {
namespace {

namespace rt = runtime::testing;

// The inline plans below spell this value out, and the recorded calls are compared with this
// constant, so both must change together.
const std::string handle(64, 'a');
// The tool queues one file.read request for the handle and replies at once.
const Json caps_input = {{"script", "enqueue"},
                         {"request",
                          {{"request_id", "00000000-0000-4000-8000-000000000001"},
                           {"capability", "file.read"},
                           {"payload", {{"handle", handle}}}}},
                         {"handle", handle}};

// Remembers granted scopes and asks about the rest, so it drives the path from question to grant
// to a second decision. Instance, expiry and the session flag are ignored, and a grant is not used
// up: the same scope keeps returning GrantedOnce.
class MemoryPolicy : public GrantPolicy {
public:
    std::uint64_t revision() const override { return 0; }
    Decision decide(const InstanceKey&, Permission permission, const RequestScope& scope,
                    std::uint64_t) override {
        // The permission is compared on its own as well, so a stored scope does not answer for a
        // decision about another permission.
        for (const auto& g : grants)
            if (g == scope && g.permission == permission) return Decision::GrantedOnce;
        return Decision::Ask;
    }
    bool grant(const InstanceKey&, Permission, const RequestScope& scope, bool, std::uint64_t) override {
        grants.push_back(scope);
        return true;
    }
    std::vector<RequestScope> grants;
};

// Refuses both the decision and the grant, so no answer from the user can turn a step's refusal
// into an approval.
class DenyingPolicy : public GrantPolicy {
public:
    std::uint64_t revision() const override { return 0; }
    Decision decide(const InstanceKey&, Permission, const RequestScope&, std::uint64_t) override {
        return Decision::Deny;
    }
    bool grant(const InstanceKey&, Permission, const RequestScope&, bool, std::uint64_t) override {
        return false;
    }
};

// Stands in for the operations and writes each call as one line, for example "file.read <handle>
// scripted-tool gesture once", where the last two words appear only if the flags are set. The call
// is recorded before fail is looked at, so failed operations count in seen too.
class RecordingCapabilities : public CapabilityRunner {
public:
    core::CapabilityOutcome run_capability(const core::CapabilityRequest& request,
                                           const InstanceKey& instance, bool gesture, bool allow_once,
                                           core::StopSignal*) override {
        std::unique_lock lock(mutex);
        seen.push_back(request.capability + " " + request.payload.value("handle", "") + " " +
                       instance.tool_id + (gesture ? " gesture" : "") + (allow_once ? " once" : ""));
        // The hook runs with the mutex held, so it must not call run_capability itself. It also
        // runs before the reply is returned, which lets a test queue the next request or stop the
        // run in the middle of an operation.
        if (during) during();
        if (fail) return std::unexpected(core::HostError{"PERMISSION", "PERMISSION", false});
        return Json{{"bytes", 3}};
    }
    std::mutex mutex;
    std::vector<std::string> seen;
    std::function<void()> during;
    bool fail = false;
};

// Answers every question (by default with its own label) until stopped, counting them.
class View {
public:
    using Answer = std::function<ConsentAnswer(const ConsentRequest&)>;
    // The thread starts polling inside the constructor. Whatever the answer function captures must
    // outlive the View, which is why the tests declare it after the sandbox.
    explicit View(std::shared_ptr<ConsentSlot> slot, Answer answer = {})
        : slot_(std::move(slot)), answer_(std::move(answer)), thread_([this] { run(); }) {}
    // Joins before the members go, since the thread still uses them; this takes at most the answer
    // in progress and one sleep of 5 ms.
    ~View() {
        stop_ = true;
        thread_.join();
    }
    int asked() const { return asked_; }

private:
    void run() {
        std::string last;
        while (!stop_) {
            // A question may still be pending after it was answered, until the run takes the
            // answer. Remembering its id keeps it from being answered and counted twice.
            if (auto q = pending_consent(*slot_); q && q->id != last) {
                last = q->id;
                ++asked_;
                {
                    std::lock_guard lock(mutex_);
                    questions_.push_back(*q);
                }
                // The question is counted and stored before the answer is given, so once a run has
                // ended because of an answer, asked() and questions() already include it.
                answer_consent(*slot_, answer_ ? answer_(*q) : ConsentAnswer{q->id, true, q->label});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

public:
    // Returns a copy under the lock because the thread may be adding a question at the same time.
    std::vector<ConsentRequest> questions() {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    std::shared_ptr<ConsentSlot> slot_;
    Answer answer_;
    std::mutex mutex_;
    std::vector<ConsentRequest> questions_;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    // Declared last, so that the slot, answer, mutex and flags it reads are constructed before the
    // thread starts.
    std::thread thread_;
};

TEST(WorkflowInSandbox, DriverRunsTwoStepsWithAnApprovedFileRead) {
    core::Core core(core::system_host_hooks(), std::make_shared<runtime::WasmGuestStarter>());
    auto module = rt::tool_bytes("scripted");
    core::VerifiedArtifact artifact = rt::make_artifact(module, {"file.read"});
    artifact.contract.actions[0].permissions = {"file.read"};
    // The copy keeps the behaviour of the first action but needs no permission, so one tool offers
    // a step that asks and one that does not.
    contract::Action plain = artifact.contract.actions[0];
    plain.id = "plain";
    plain.permissions.clear();
    artifact.contract.actions.push_back(plain);
    // Built after the contract was changed, so that the package is made from the actions and
    // permissions the test uses.
    artifact.package = rt::package_for(artifact, module);

    auto instance = core::start_instance(core, artifact);
    ASSERT_TRUE(instance) << instance.error().text();
    ActionCatalog catalog;
    ASSERT_TRUE(register_tool_actions(catalog, artifact, *instance));

    // The empty binding key and the empty source_pointer address the whole value, as in JSON
    // Pointer. The second step's input is thus the complete output of the first, and the edge puts
    // them in order.
    const Json doc = Json::parse(R"({"workflow_version":"1.0","id":"sandbox","name":"Deux étapes",
      "nodes":[{"id":"read","action_ref":"scripted-tool.run","requires_confirmation":false,
                "input_bindings":{"":{"value":{"script":"enqueue","request":{"request_id":"00000000-0000-4000-8000-000000000001","capability":"file.read","payload":{"handle":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},"handle":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}}},
               {"id":"after","action_ref":"scripted-tool.plain","requires_confirmation":false,
                "input_bindings":{"":{"from_node":"read","source_pointer":""}}}],
      "edges":[{"from":"read","to":"after"}]})");
    auto plan = validate_workflow(doc, catalog);
    ASSERT_TRUE(plan) << code_display_name(plan.error());

    auto context = std::make_shared<StepRunContext>();
    context->core = &core;
    auto capabilities = std::make_shared<RecordingCapabilities>();
    context->capabilities = capabilities;
    context->tools["scripted-tool"] = PreparedTool{*instance, core.guest_queue(*instance)};
    context->step_host->consent = std::make_shared<ConsentSlot>();
    // An absolute time five minutes ahead, not a duration. The step host and the driver get the
    // same value, so a step and the run agree on when time is up.
    const std::uint64_t deadline = core::system_now_ms() + 300000;
    context->step_host->run_deadline_ms = deadline;
    MemoryPolicy policy;
    WorkflowRunHost host(context, policy, catalog);

    View view(context->step_host->consent);
    auto outcome = run_workflow(std::move(*plan), host, deadline);
    ASSERT_TRUE(outcome) << outcome.error();

    EXPECT_EQ(outcome->status, WorkflowCode::Completed);
    // The first step's output is what the tool returned after its request was served, not its
    // immediate reply to the action. The second step makes no request, so its output is still that
    // first reply.
    EXPECT_EQ(outcome->outputs["read"], (Json{{"kind", "capability.result"}}));
    EXPECT_EQ(outcome->outputs["after"], (Json{{"kind", "action.invoke"}}));
    std::vector<std::string> statuses;
    for (const auto& e : outcome->journal)
        statuses.push_back(e.node_id + " " + std::string(code_wire_text(e.status)));
    // The wait for the user is an entry of its own before the completion. The second step declares
    // no permission and therefore never waits.
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"read AWAITING_CONSENT", "read COMPLETED", "after COMPLETED"}));
    EXPECT_EQ(view.asked(), 1);
    // One operation, with neither the gesture nor the once flag: a file read inside a step is not
    // a dialog and not a start-time request.
    EXPECT_EQ(capabilities->seen, (std::vector<std::string>{"file.read " + handle + " scripted-tool"}));
    EXPECT_EQ(context->progress, (std::vector<std::string>{"read : en cours", "read : terminé",
                                                           "after : en cours", "after : terminé"}));
    ASSERT_TRUE(core::shutdown_instance(core, *instance));
}

// One started scripted tool with actions "run" (declaring `permissions`) and "plain" (none), its catalogue
// and a run context around it.
struct Sandbox {
    // The first member is destroyed last, so the core outlives the context, which holds a plain
    // pointer to it.
    core::Core core{core::system_host_hooks(), std::make_shared<runtime::WasmGuestStarter>()};
    core::VerifiedArtifact artifact;
    std::uint64_t instance = 0;
    ActionCatalog catalog;
    std::shared_ptr<StepRunContext> context = std::make_shared<StepRunContext>();
    std::shared_ptr<RecordingCapabilities> capabilities = std::make_shared<RecordingCapabilities>();
    MemoryPolicy policy;
    std::uint64_t deadline = core::system_now_ms() + 300000;

    // Without manifest_permissions the tool declares just what its "run" action declares. Passing
    // a wider list makes a tool that may do more than the step's action, which the clipboard case
    // below needs.
    explicit Sandbox(std::vector<std::string> permissions,
                     std::vector<std::string> manifest_permissions = {}) {
        auto module = rt::tool_bytes("scripted");
        artifact =
            rt::make_artifact(module, manifest_permissions.empty() ? permissions : manifest_permissions);
        artifact.contract.actions[0].permissions = permissions;
        contract::Action plain = artifact.contract.actions[0];
        plain.id = "plain";
        plain.permissions.clear();
        artifact.contract.actions.push_back(plain);
        artifact.package = rt::package_for(artifact, module);
        auto started = core::start_instance(core, artifact);
        // A constructor cannot use ASSERT, which returns from the function. A failed start is
        // reported here and leaves instance at 0.
        EXPECT_TRUE(started);
        instance = started.value_or(0);
        EXPECT_TRUE(register_tool_actions(catalog, artifact, instance));
        context->core = &core;
        context->capabilities = capabilities;
        context->tools["scripted-tool"] = PreparedTool{instance, core.guest_queue(instance)};
        context->step_host->consent = std::make_shared<ConsentSlot>();
        context->step_host->run_deadline_ms = deadline;
    }
    ~Sandbox() {
        // The instance may already be gone at the end of a test, so the core is asked first; the
        // result is dropped since a destructor has no way to return it.
        if (core.find(instance)) (void)core::shutdown_instance(core, instance);
    }

    // Queues a capability request as if the tool had made it.
    void enqueue(std::string id_suffix, std::string capability, Json payload) {
        auto queue = std::dynamic_pointer_cast<runtime::GuestQueue>(core.guest_queue(instance));
        ASSERT_TRUE(queue);
        // The suffix must be twelve hex digits to complete the UUID. The queue's current
        // generation is passed along, read at the time of the call.
        ASSERT_TRUE(queue->enqueue(core::CapabilityRequest{"00000000-0000-4000-8000-" + id_suffix,
                                                           std::move(capability), std::move(payload)},
                                   queue->state().generation));
    }

    // Runs one attempt of step "s" directly, without the driver, and blocks until it ends while a
    // View answers from its own thread. The caller has to initialise the instance first, as the
    // driver is not there to do it. A step_deadline of 0 means the sandbox's deadline, so 0 cannot
    // be tested as a deadline.
    ActionResult step(const Json& input, std::uint64_t step_deadline = 0) {
        auto pending = serve_step_capability(context, "s", *catalog.find("scripted-tool.run"), input,
                                             step_deadline ? step_deadline : deadline);
        return rt::block_on(*pending);
    }

    // A plan that does not validate is reported and returned empty, so a run made from it has no
    // steps.
    ValidatedWorkflow plan(std::string_view text) {
        auto p = validate_workflow(Json::parse(text), catalog);
        EXPECT_TRUE(p) << (p ? "" : code_display_name(p.error()));
        return p ? std::move(*p) : ValidatedWorkflow{};
    }
};

TEST(StepCapabilityService, ServesOnlyWhatWasApproved) {
    {
        // No earlier authorisation is set, so the service must ask. The View echoes the label,
        // which for a file read carries the handle, and the approved scope then matches the
        // request.
        Sandbox box({"file.read"});
        ASSERT_TRUE(core::initialize_instance(box.core, box.instance));
        View view(box.context->step_host->consent);
        auto result = box.step(caps_input);
        ASSERT_TRUE(std::holds_alternative<Json>(result));
        EXPECT_EQ(std::get<Json>(result), (Json{{"kind", "capability.result"}}));
        EXPECT_FALSE(box.context->step_host->last); // cleared by the success
    }
    {
        // The user approved another handle than the one the tool asks for.
        Sandbox box({"file.read"});
        ASSERT_TRUE(core::initialize_instance(box.core, box.instance));
        // The approval is genuine but its text names 64 times 'b', so the scope differs from the
        // request. The attempt fails without reaching the operation, and trying again unchanged is
        // not offered.
        View view(box.context->step_host->consent, [](const ConsentRequest& q) {
            return ConsentAnswer{q.id, true, std::string(64, 'b')};
        });
        auto result = box.step(caps_input);
        ASSERT_TRUE(std::holds_alternative<ActionFailure>(result));
        EXPECT_FALSE(std::get<ActionFailure>(result).retryable);
        EXPECT_TRUE(box.capabilities->seen.empty());
        EXPECT_TRUE(box.context->step_host->last); // kept for a retry
    }
    {
        // A capability the tool declares but the step's action does not.
        Sandbox box({"file.read"}, {"file.read", "clipboard.write"});
        ASSERT_TRUE(core::initialize_instance(box.core, box.instance));
        View view(box.context->step_host->consent);
        Json input = caps_input;
        input["request"]["capability"] = "clipboard.write";
        input["request"]["payload"] = Json::object();
        EXPECT_TRUE(std::holds_alternative<ActionFailure>(box.step(input)));
        EXPECT_TRUE(box.capabilities->seen.empty());
    }
    {
        // The capability itself fails: the tool is told, the step fails.
        Sandbox box({"file.read"});
        ASSERT_TRUE(core::initialize_instance(box.core, box.instance));
        View view(box.context->step_host->consent);
        box.capabilities->fail = true;
        EXPECT_TRUE(std::holds_alternative<ActionFailure>(box.step(caps_input)));
        // Recorded once: a failed operation is not repeated within the attempt.
        EXPECT_EQ(box.capabilities->seen.size(), 1u);
    }
}

TEST(StepCapabilityService, DialogsAskAgainOutsideTheGestureWindow) {
    // Both rounds start from an authorisation that covers the dialog; only the age of the gesture
    // differs. A gesture made just now is used as it is, one 60000 ms old leads to a new question.
    for (bool recent : {true, false}) {
        Sandbox box({"file.pick"});
        ASSERT_TRUE(core::initialize_instance(box.core, box.instance));
        View view(box.context->step_host->consent);
        Json input = {{"script", "caps"}, {"n", 1}, {"cap", "file.pick"}};
        // The step's clock stands still, so the gesture window does not depend on how fast the machine is.
        const std::uint64_t now = core::system_now_ms();
        box.context->step_host->clock.now_ms = [now] { return now; };
        // Step id and input are the ones box.step passes below, so the authorisation belongs to
        // this very attempt.
        box.context->step_host->last = StepAuthorization{"s",
                                                         {RequestScope{Permission::FilePick, ""}},
                                                         input,
                                                         {{"file.pick", recent ? now : now - 60000}}};
        auto result = box.step(input);
        ASSERT_TRUE(std::holds_alternative<Json>(result)) << recent;
        EXPECT_EQ(view.questions().size(), recent ? 0u : 1u);
        if (!recent) {
            EXPECT_EQ(view.questions()[0].label, "Boîte de sélection de fichier");
            // A dialog has no resource to name beforehand, so its scope is empty and the question
            // shows a fixed label that the user cannot edit.
            EXPECT_FALSE(view.questions()[0].editable);
        }
        // The operation sees a gesture in both rounds: in the first from the stored time, in the
        // second from the answer just given.
        EXPECT_EQ(box.capabilities->seen, (std::vector<std::string>{"file.pick h scripted-tool gesture"}));
    }
}

TEST(StepCapabilityService, CancelledAndTimedOutAttempts) {
    Sandbox box({"file.read"});
    ASSERT_TRUE(core::initialize_instance(box.core, box.instance));
    // The deadline lies 1 ms in the past. No View runs in this test, so both attempts have to end
    // by themselves rather than wait for an answer. std::get throws if the result is of another
    // kind, which fails the test.
    EXPECT_EQ(std::get<WorkflowCode>(box.step(caps_input, core::system_now_ms() - 1)), WorkflowCode::Timeout);
    cancel_run(*box.context->step_host->cancel);
    EXPECT_EQ(std::get<WorkflowCode>(box.step(caps_input)), WorkflowCode::Cancelled);
}

// A step stopped while the file dialog of its tool's request is open: the attempt ends with the dialog
// still open; its late answer reaches neither the tool nor the audit log.
TEST(StepCapabilityService, StopEndsTheStepWhileTheDialogIsOpen) {
    char folder_template[] = "/tmp/nembra-workflows-XXXXXX";
    // mkdtemp writes the generated name into its argument, hence the char array instead of a
    // string literal.
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder(folder_template);
    std::mutex m;
    std::condition_variable cv;
    bool opened = false, answered = false;
    auto services = std::make_shared<capabilities::NativeServices>();
    // The open dialog blocks in here until the test sets answered, which makes "the dialog is
    // still open" a state the test controls. It then returns no path, as if the user had closed
    // it.
    services->dialogs = std::make_shared<capabilities::FunctionDialogs>(
        [&]() -> std::expected<std::optional<std::filesystem::path>, capabilities::DialogFailed> {
            std::unique_lock lock(m);
            opened = true;
            cv.notify_all();
            cv.wait(lock, [&] { return answered; });
            return std::nullopt;
        },
        [](std::string_view) { return std::optional<std::filesystem::path>(); });
    auto broker = capabilities::prepare_broker({}, folder / "tools", services);
    ASSERT_TRUE(broker);
    // Taken while no operation runs, so it counts the references that exist at rest. A higher
    // count later means that an operation still holds the services.
    const long held = services.use_count();

    Sandbox box({"file.pick"});
    ASSERT_TRUE(core::initialize_instance(box.core, box.instance));
    auto identity = core::instance_permissions(box.core, box.instance, (*broker)->policy);
    ASSERT_TRUE(identity);
    (*broker)->policy.register_session(*identity);
    // The broker decides by its own policy, apart from the step's authorisation below. Both must
    // allow the dialog, or it would never open and the wait for opened would hang.
    ASSERT_TRUE((*broker)->policy.grant(*identity,
                                        capabilities::Permission{capabilities::Permission::FilePick},
                                        capabilities::RequestScope::file_dialog(), false, box.deadline));
    box.context->capabilities = std::make_shared<BrokerCapabilities>(**broker);
    // The user approved the dialog a moment ago (the step's clock stands still).
    Json input = {{"script", "caps"}, {"n", 1}, {"cap", "file.pick"}};
    const std::uint64_t now = core::system_now_ms();
    box.context->step_host->clock.now_ms = [now] { return now; };
    box.context->step_host->last =
        StepAuthorization{"s", {RequestScope{Permission::FilePick, ""}}, input, {{"file.pick", now}}};

    auto pending =
        serve_step_capability(box.context, "s", *box.catalog.find("scripted-tool.run"), input, box.deadline);
    auto waker = std::make_shared<core::Waker>();
    // The first poll starts the work and returns although the dialog blocks, so the dialog runs on
    // another thread.
    ASSERT_FALSE(pending->poll(waker));
    {
        std::unique_lock lock(m);
        // The dialog may open some time after poll returned. Waiting for it ensures that the stop
        // arrives while it is open and not before.
        cv.wait(lock, [&] { return opened; });
    }
    cancel_run(*box.context->step_host->cancel);
    // One poll after the stop is enough for a result; the attempt does not wait for the dialog's
    // thread.
    auto result = pending->poll(waker);
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<WorkflowCode>(*result), WorkflowCode::Cancelled);
    pending.reset(); // returns with the dialog still open

    {
        // Changed under the mutex, so the dialog's thread cannot check the flag, miss the
        // notification and then sleep on.
        std::lock_guard lock(m);
        answered = true;
    }
    cv.notify_all();
    // That thread uses the mutex, the condition variable and the flags of this function, so the
    // test must not return before it is done. It also has to be over before the audit log is
    // checked, or a late entry would be missed.
    while (services.use_count() > held) // until the operation thread has gone
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE((*broker)->policy.audit.entries().empty());
    // The step was announced as running but never as finished.
    EXPECT_EQ(box.context->progress, (std::vector<std::string>{"s : en cours"}));
    // The tool was not answered: its request is still outstanding, so the same id is refused again.
    auto queue = std::dynamic_pointer_cast<runtime::GuestQueue>(box.core.guest_queue(box.instance));
    ASSERT_TRUE(queue);
    EXPECT_FALSE(queue->enqueue(
        core::CapabilityRequest{"00000000-0000-4000-8000-000000000001", "file.pick", Json{{"handle", "h"}}},
        queue->state().generation));
    std::filesystem::remove_all(folder);
}

TEST(RunDriver, StartTimeRequests) {
    struct Case {
        std::string name;
        std::string capability;
        Json payload;
        bool refuse = false;
        bool fail = false;
        bool cancel_first = false;
        // The error text the run must return; nullopt means the run is expected to complete.
        std::optional<std::string> message;
        bool stop_at_question = false;
    };
    // A stop before the start gives a message of its own. A refusal, a failed operation and a stop
    // during the question share one, so the user sees the same text for these three.
    const std::vector<Case> cases = {
        {"served", "file.read", {{"handle", handle}}, false, false, false, std::nullopt},
        {"unknown capability", "file.delete", {{"handle", handle}}, false, false, false, "Capacité inconnue"},
        {"no handle", "file.read", Json::object(), false, false, false, "Ressource invalide"},
        {"refused by the user",
         "file.read",
         {{"handle", handle}},
         true,
         false,
         false,
         "Accès initial refusé"},
        {"operation failed", "file.read", {{"handle", handle}}, false, true, false, "Accès initial refusé"},
        {"stopped", "file.read", {{"handle", handle}}, false, false, true, "Initialisation interrompue"},
        {"stopped during the question",
         "file.read",
         {{"handle", handle}},
         false,
         false,
         false,
         "Accès initial refusé",
         true},
        {"fetch admits its origin",
         "network.fetch",
         {{"url", "https://example.org/a"}},
         false,
         false,
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        Sandbox box({"file.read", "network.fetch"});
        // Queued before the run and with the instance not yet initialised, unlike in the step
        // tests. The driver therefore meets the request while it starts the tool, before any step.
        box.enqueue("000000000001", c.capability, c.payload);
        box.capabilities->fail = c.fail;
        if (c.cancel_first) cancel_run(*box.context->step_host->cancel);
        View view(box.context->step_host->consent, [&](const ConsentRequest& q) {
            // The run checks its stop before it takes the answer.
            if (c.stop_at_question) cancel_run(*box.context->step_host->cancel);
            return ConsentAnswer{q.id, !c.refuse, q.label};
        });
        WorkflowRunHost host(box.context, box.policy, box.catalog);
        auto plan = box.plan(R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],
            "nodes":[{"id":"only","action_ref":"scripted-tool.plain","requires_confirmation":false,"input_bindings":{}}]})");
        auto outcome = run_workflow(std::move(plan), host, box.deadline);
        if (c.message) {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error(), *c.message) << c.name;
            // The checks below are for completed runs only; an unknown capability, for example,
            // need not have led to a question or an operation.
            continue;
        }
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
        EXPECT_EQ(outcome->status, WorkflowCode::Completed) << c.name;
        ASSERT_EQ(view.questions().size(), 1u) << c.name;
        // No step has begun, so the question carries a fixed step id. The plan's only action
        // declares no permission, which shows that start-time requests are not judged by the
        // step's action.
        EXPECT_EQ(view.questions()[0].step_id, "initialisation");
        EXPECT_EQ(box.capabilities->seen.size(), 1u) << c.name;
        // Start-time operations run with allow_once set, in contrast to those made within a step.
        EXPECT_TRUE(box.capabilities->seen[0].ends_with(" once")) << c.name;
        if (c.capability == "network.fetch") {
            // Only the origin is admitted, that is the scheme and host without the path of the
            // requested address.
            EXPECT_TRUE(box.context->step_host->origins->contains("https://example.org"));
        }
    }
}

// The tool makes its next request only once the previous one was answered, `total` in all.
void chain_requests(Sandbox& box, std::string capability, Json payload, int total) {
    // Shared because the hook keeps counting after this function has returned. It starts at 1 for
    // the request queued on the next line.
    auto made = std::make_shared<int>(1);
    box.enqueue("000000000001", capability, payload);
    box.capabilities->during = [&box, made, capability, payload, total] {
        // With a total of 3, the first operation queues request 2, the second queues request 3 and
        // the third stops here.
        if (*made >= total) return;
        ++*made;
        // Twelve hex digits and the terminating zero. The number gives each request its own id: 2
        // becomes 000000000002 and 128 becomes 000000000080.
        char suffix[13];
        std::snprintf(suffix, sizeof suffix, "%012x", *made);
        // Called from within the operation on the previous request, so the next one is in the
        // queue before that operation's reply is returned.
        box.enqueue(suffix, capability, payload);
    };
}

TEST(RunDriver, AtMost128StartTimeRequests) {
    // The limit itself must pass and one more must end the run. With 129 the last request is
    // queued by the 128th operation but never reaches one, so both rounds record 128.
    for (int total : {128, 129}) {
        Sandbox box({"file.read"});
        chain_requests(box, "file.read", {{"handle", handle}}, total);
        View view(box.context->step_host->consent);
        WorkflowRunHost host(box.context, box.policy, box.catalog);
        auto plan = box.plan(R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],
            "nodes":[{"id":"only","action_ref":"scripted-tool.plain","requires_confirmation":false,"input_bindings":{}}]})");
        auto outcome = run_workflow(std::move(plan), host, box.deadline);
        if (total == 128) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(outcome->status, WorkflowCode::Completed);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), "Initialisation interrompue");
        }
        EXPECT_EQ(box.capabilities->seen.size(), 128u);
    }
}

TEST(StepCapabilityService, AtMost128RequestsPerActionRun) {
    for (int total : {128, 129}) {
        Sandbox box({"file.read"});
        ASSERT_TRUE(core::initialize_instance(box.core, box.instance));
        View view(box.context->step_host->consent);
        Json input = {{"script", "caps"}, {"n", 0}, {"handle", handle}}; // the chain below asks instead
        auto scope = RequestScope{Permission::FileRead, handle};
        // The scope covers the handle that all requests of the chain name, and step and input are
        // those of the attempt below.
        box.context->step_host->last = StepAuthorization{"s", {scope}, input, {{"file.read", 0}}};
        auto made = std::make_shared<int>(0);
        box.capabilities->during = [&box, made, total] {
            // Counts operations from 0, unlike chain_requests. With a total of 128 the first 127
            // calls queue one request each; together with the one queued below that makes 128.
            if (++*made >= total) return;
            char suffix[13];
            // Ids start at 0x101, above the 0xff of the first request, so no two requests in the
            // chain share an id.
            std::snprintf(suffix, sizeof suffix, "%012x", 0x100 + *made);
            box.enqueue(suffix, "file.read", {{"handle", handle}});
        };
        // Placed in the queue before the action runs, because the script itself makes no request
        // when n is 0. The first operation then sets the chain going.
        box.enqueue("0000000000ff", "file.read", {{"handle", handle}});
        auto result = box.step(input);
        // Going over the limit fails the attempt as an action failure, not as a timeout or a
        // cancellation.
        if (total == 128)
            EXPECT_TRUE(std::holds_alternative<Json>(result));
        else
            EXPECT_TRUE(std::holds_alternative<ActionFailure>(result));
        EXPECT_EQ(box.capabilities->seen.size(), 128u);
    }
}

TEST(RunDriver, HostDeadlineDuringAConsentPauseCancelsTheRun) {
    Sandbox box({"file.read"});
    View view(box.context->step_host->consent);
    WorkflowRunHost host(box.context, box.policy, box.catalog);
    auto plan = box.plan(R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],
        "nodes":[{"id":"read","action_ref":"scripted-tool.run","requires_confirmation":false,
                  "input_bindings":{"":{"value":{"script":"enqueue","request":{"request_id":"00000000-0000-4000-8000-000000000001","capability":"file.read","payload":{"handle":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},"handle":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}}}]})");
    // The loop pauses for the grant (the policy asks); the host deadline is already behind.
    auto outcome = run_workflow(std::move(plan), host, core::system_now_ms() - 1);
    ASSERT_TRUE(outcome) << outcome.error();
    // The overrun is reported as Cancelled and as a regular outcome, not as an error. The step
    // host still has its own deadline five minutes ahead, so the result comes from the one given
    // to run_workflow.
    EXPECT_EQ(outcome->status, WorkflowCode::Cancelled);
    EXPECT_TRUE(box.capabilities->seen.empty());
}

TEST(RunDriver, RevokedScopeAndRefusedAuthorization) {
    {
        Sandbox box({"file.read"});
        View view(box.context->step_host->consent);
        // The sandbox's own policy is left out here; the host gets this one instead. The View
        // would approve any question, so the refusal can only come from the policy.
        DenyingPolicy deny;
        WorkflowRunHost host(box.context, deny, box.catalog);
        auto plan = box.plan(R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],
            "nodes":[{"id":"read","action_ref":"scripted-tool.run","requires_confirmation":false,
                      "input_bindings":{"":{"value":{"script":"enqueue","request":{"request_id":"00000000-0000-4000-8000-000000000001","capability":"file.read","payload":{"handle":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},"handle":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}}}]})");
        auto outcome = run_workflow(std::move(plan), host, box.deadline);
        ASSERT_TRUE(outcome) << outcome.error();
        // A refusal during a step is a status of the finished run, whereas a refusal while the
        // tool starts makes run_workflow return an error text.
        EXPECT_EQ(outcome->status, WorkflowCode::PermissionDenied);
    }
}

} // namespace
} // namespace nembra::workflows

namespace nembra::workflows {
namespace {

// Builds the request as JSON text, which the callers parse again to place it in a step's input.
// The id must be the twelve digits that complete the UUID, different for each request.
std::string storage_request(std::string capability, std::string id, Json payload) {
    return Json{{"request_id", "00000000-0000-4000-8000-" + id},
                {"capability", std::move(capability)},
                {"payload", std::move(payload)}}
        .dump();
}

// The capability module's policy store and broker behind the run: the user's approvals become once-grants
// that the executor spends on the tools' storage requests.
TEST(WorkflowInSandbox, StorageStepsThroughThePolicyStoreAndBroker) {
    char folder_template[] = "/tmp/nembra-workflows-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder(folder_template);
    // No native services are passed: storage requests open no dialog.
    auto broker = capabilities::prepare_broker({}, folder / "tools", nullptr);
    ASSERT_TRUE(broker);

    core::Core core(core::system_host_hooks(), std::make_shared<runtime::WasmGuestStarter>());
    auto module = rt::tool_bytes("scripted");
    core::VerifiedArtifact artifact = rt::make_artifact(module, {"storage.read", "storage.write"});
    // One permission for each action, write for "run" and read for its copy, so each step has to
    // be approved separately.
    artifact.contract.actions[0].permissions = {"storage.write"};
    contract::Action read = artifact.contract.actions[0];
    read.id = "read";
    read.permissions = {"storage.read"};
    artifact.contract.actions.push_back(read);
    artifact.package = rt::package_for(artifact, module);
    auto instance = core::start_instance(core, artifact);
    ASSERT_TRUE(instance);
    auto identity = core::instance_permissions(core, *instance, (*broker)->policy);
    ASSERT_TRUE(identity);
    (*broker)->policy.register_session(*identity);
    ActionCatalog catalog;
    ASSERT_TRUE(register_tool_actions(catalog, artifact, *instance));

    // The load step takes nothing from the save step; only the edge makes sure that the key is
    // written before it is read. The null inputs are placeholders, replaced below before the
    // document is validated.
    Json doc = Json::parse(
        R"({"workflow_version":"1.0","id":"storage","name":"Écrire puis lire","edges":[{"from":"save","to":"load"}],
      "nodes":[{"id":"save","action_ref":"scripted-tool.run","requires_confirmation":false,"input_bindings":{"":{"value":null}}},
               {"id":"load","action_ref":"scripted-tool.read","requires_confirmation":false,"input_bindings":{"":{"value":null}}}]})");
    doc["nodes"][0]["input_bindings"][""]["value"] = {
        {"script", "enqueue"},
        {"key", "notes"},
        {"request", Json::parse(storage_request("storage.write", "000000000001",
                                                {{"key", "notes"}, {"value", "bonjour"}}))}};
    doc["nodes"][1]["input_bindings"][""]["value"] = {
        {"script", "enqueue"},
        {"key", "notes"},
        {"request", Json::parse(storage_request("storage.read", "000000000002", {{"key", "notes"}}))}};
    auto plan = validate_workflow(doc, catalog);
    ASSERT_TRUE(plan) << code_display_name(plan.error());

    auto context = std::make_shared<StepRunContext>();
    context->core = &core;
    context->capabilities = std::make_shared<BrokerCapabilities>(**broker);
    context->tools["scripted-tool"] = PreparedTool{*instance, core.guest_queue(*instance)};
    context->step_host->consent = std::make_shared<ConsentSlot>();
    // Starts from the origins the broker already allows, so the run's own set and the broker's
    // agree at the beginning.
    context->step_host->origins = std::make_shared<NetworkOrigins>((*broker)->context.allowed_origins);
    const std::uint64_t deadline = core::system_now_ms() + 300000;
    context->step_host->run_deadline_ms = deadline;
    // Wraps the very store the broker consults. An approval given to the run is thus recorded
    // where the operation later looks for it and spends it.
    PolicyStoreGrants policy((*broker)->policy);
    WorkflowRunHost host(context, policy, catalog);

    View view(context->step_host->consent);
    auto outcome = run_workflow(std::move(*plan), host, deadline);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, WorkflowCode::Completed) << outcome_to_json(*outcome).dump();
    // Approving the write does not cover the read, although both name the same key.
    EXPECT_EQ(view.asked(), 2);
    std::vector<std::string> statuses;
    for (const auto& e : outcome->journal)
        statuses.push_back(e.node_id + " " + std::string(code_wire_text(e.status)));
    EXPECT_EQ(statuses, (std::vector<std::string>{"save AWAITING_CONSENT", "save COMPLETED",
                                                  "load AWAITING_CONSENT", "load COMPLETED"}));
    // Both once-grants were spent by the operations.
    EXPECT_TRUE((*broker)->policy.grants().empty());
    // Adds one for each entry that succeeded, so the total of 2 stands for one write and one read.
    int succeeded = 0;
    for (const auto& entry : (*broker)->policy.audit.entries())
        succeeded += entry.outcome == capabilities::AuditOutcome::Succeeded;
    EXPECT_EQ(succeeded, 2);

    // The instance is shut down before the folder that holds the broker's data is removed.
    ASSERT_TRUE(core::shutdown_instance(core, *instance));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace nembra::workflows
