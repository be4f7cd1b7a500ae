// The tool session view on the headless host, running a real signed tool in the sandbox: start, UI
// events, consent answers and the pump's table, the invalid-tree text, close and unmount.
#include "desktop/tool/tool_session.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capabilities/texts.hpp"
#include "core/protocol.hpp"
#include "desktop/fixture.hpp"
#include "desktop/texts.hpp"
#include "support/headless_host.hpp"
#include "verify/primitives.hpp"

namespace nembra::desktop {
namespace {

using namespace std::chrono_literals;
using view::DomNode;

// Drives a ToolSession on a headless host with a tool that is really installed in a temporary
// folder. SetUp installs it and takes the default services, with an empty command line and the
// error lines kept in errors_. A test changes tool_, services_ or guard_ first, then renders
// props(), which reads them. Settling runs the work that is ready, while a capability request also
// needs pump_cycle() to move the clock. Results are read from the page, from started_ and from
// errors_.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::make_temp_dir("nembra-session");
        tool_ = testing::install_tool(dir_, "session-demo", "Démo de session");
        services_ = default_session_services();
        // The session can take its package, trust and configuration paths from the command line,
        // so the test runner's own arguments must not reach it.
        services_->command_line = [] { return std::vector<std::string>{}; };
        services_->error_line = [this](std::string_view line) { errors_.emplace_back(line); };
    }
    // Unmounts and settles before deleting the folder, so a session still open shuts down while
    // its package and storage files exist. After a test that unmounted by itself this is a second
    // unmount.
    void TearDown() override {
        host_.unmount();
        host_.settle();
        std::filesystem::remove_all(dir_);
    }

    // Takes the members as they are at the time of the call: a new tool_ or a replaced services_
    // must be set before it. The result holds the guard too, so resetting guard_ alone does not
    // release it.
    ToolSessionProps props(bool embedded = true) {
        ToolSessionProps p;
        p.package_path = tool_.package_path.string();
        p.trust_path = tool_.trust_path.string();
        p.embedded = embedded;
        p.storage_root = (dir_ / "tools").string();
        p.launch_guard = guard_;
        // An empty optional reports a start that succeeded; a text is the reason of one that
        // failed.
        p.on_started = view::Callback<std::optional<std::string>>(
            [this](std::optional<std::string> o) { started_.push_back(o); });
        p.services = services_;
        return p;
    }

    std::string output() const {
        return host_.by_tag("output") ? host_.by_tag("output")->text_content() : "<none>";
    }
    // The whole text must match, and the first such button wins. Null means there is none, which
    // tests also use to check that a form has gone.
    const DomNode* button(std::string_view label) const {
        for (const DomNode* b : host_.find_all_by_tag("button"))
            if (b->text_content() == label) return b;
        return nullptr;
    }
    std::string text_of_class(std::string_view cls) const {
        std::string all;
        for (const DomNode* n : host_.find_all_by_class(cls))
            all += n->text_content() + "|";
        return all;
    }
    bool shows(std::string_view text) const {
        return host_.document() && host_.document()->text_content().find(text) != std::string::npos;
    }
    // Runs the pump's timer and whatever it starts.
    void pump_cycle() {
        // Settling alone leaves a tool's capability request waiting; it is taken up only once the
        // clock has moved by kPumpPeriod.
        host_.loop().advance(kPumpPeriod);
        host_.settle();
    }
    // Settles after the click, so the event has run its course on return. Events that must
    // overtake each other go through fire() or dispatch() instead. A failed ASSERT leaves this
    // helper only, and the test goes on with its next line.
    void click(std::string_view label) {
        const DomNode* b = button(label);
        ASSERT_NE(b, nullptr) << label << "\n" << host_.document()->outer_html();
        ASSERT_TRUE(host_.click(*b));
        host_.settle();
    }

    std::filesystem::path dir_;
    testing::InstalledTool tool_;
    std::shared_ptr<SessionServices> services_;
    // Only its lifetime matters, not the 1 in it: tests keep a weak_ptr, reset this member and
    // watch when the session lets go of the last reference.
    std::shared_ptr<void> guard_ = std::make_shared<int>(1);
    std::vector<std::optional<std::string>> started_;
    std::vector<std::string> errors_;
    // Declared last and so destroyed first, while the lists that the session's callbacks write to
    // through this still exist.
    view::HeadlessHost host_;
};

TEST_F(SessionTest, EmbeddedStartDrawsTheToolAndEventsReachIt) {
    host_.render<ToolSession>(props());
    host_.settle();
    EXPECT_EQ(output(), "Prêt");
    EXPECT_EQ(*host_.by_tag("output")->attribute("data-result"), "ready");
    // The callback must come once per start, so the number of reports is checked as well as the
    // result.
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0], std::nullopt);
    EXPECT_TRUE(shows("Compteur : 0"));
    EXPECT_EQ(host_.find_all_by_tag("input").size(), 1u) << "embedded: no open form, no action form";

    click("Ajouter");
    EXPECT_TRUE(shows("Compteur : 1"));
    EXPECT_EQ(output(), "Prêt");
    EXPECT_EQ(*host_.by_tag("output")->attribute("data-result"), "ready");
}

// What the tool is sent as UI events, in order: "<type> <key>" and the value when it has one.
class EventLog {
public:
    // The lock lets a runtime add lines while the test takes them, whichever thread the call is
    // made on.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Reads and empties the log under one lock, so no line is lost between the two or returned
        // twice.
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Wraps a running tool and notes each UI event before passing the call on unchanged. The log
// therefore holds what the session really sent, in the order of its calls, and not what the user
// did: a dropped click leaves no line.
class RecordingRuntime : public core::GuestRuntime {
public:
    RecordingRuntime(std::unique_ptr<core::GuestRuntime> inner, std::shared_ptr<EventLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    std::unique_ptr<core::Pending<core::GuestCallResult>> call_guest(core::EncodedRequest request,
                                                                     std::uint64_t deadline_ms) override {
        // This may refer into request, so everything needed from it is read before request is
        // moved into the inner call below.
        const core::ToolRequest& sent = request.request();
        if (sent.kind == core::MessageKind::UiEvent) {
            std::string line = sent.payload["event_type"].get<std::string>() + " " +
                               sent.payload["node_key"].get<std::string>();
            // The value is written as JSON, and left out when null: typing a gives input texte="a"
            // with the quotes, unticking a box gives change trim=false, and a click gives just
            // click formater.
            if (!sent.payload["value"].is_null())
                line += "=" + common::write_compact(sent.payload["value"]).value_or("?");
            log_->add(std::move(line));
        }
        return inner_->call_guest(std::move(request), deadline_ms);
    }
    std::expected<void, core::CoreError> shutdown() override { return inner_->shutdown(); }
    // Hands out the inner runtime's queue, so the wrapper does not add a second one beside it.
    std::shared_ptr<core::GuestQueue> guest_queue() const override { return inner_->guest_queue(); }

private:
    std::unique_ptr<core::GuestRuntime> inner_;
    std::shared_ptr<EventLog> log_;
};

// Puts a RecordingRuntime around whatever the inner starter produces. As a start is a pending
// result, the wrapping cannot happen in start_runtime itself and is done when the result arrives.
class RecordingStarter : public core::GuestStarter {
public:
    RecordingStarter(std::shared_ptr<core::GuestStarter> inner, std::shared_ptr<EventLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    std::unique_ptr<core::Pending<core::StartResult>>
    start_runtime(std::shared_ptr<const core::VerifiedArtifact> artifact) override {
        struct Start : core::Pending<core::StartResult> {
            std::unique_ptr<core::Pending<core::StartResult>> inner;
            std::shared_ptr<EventLog> log;
            // Passes on "not ready yet" and a failed start as they are; only a runtime that did
            // start is wrapped. The caller's waker goes to the inner start, which is the one that
            // knows when to wake it.
            std::optional<core::StartResult> poll(const std::shared_ptr<core::Waker>& waker) override {
                auto started = inner->poll(waker);
                if (started && *started)
                    *started = std::make_unique<RecordingRuntime>(std::move(**started), log);
                return started;
            }
        };
        auto start = std::make_unique<Start>();
        start->inner = inner_->start_runtime(std::move(artifact));
        start->log = log_;
        return start;
    }

private:
    std::shared_ptr<core::GuestStarter> inner_;
    std::shared_ptr<EventLog> log_;
};

// Events the user makes faster than the tool takes them in (each row's events are all made while the
// first is still running, unless a row lets it finish): every key and value change reaches the tool in
// order; a click made while an earlier click waits or runs is dropped, one made after it finished is not.
TEST_F(SessionTest, KeysAndChangesAllReachTheToolInOrderAndASecondClickOnTheWayIsDropped) {
    auto log = std::make_shared<EventLog>();
    // Must be in place before the render, which starts the tool; the starter it wraps is the one
    // the services held until now.
    services_->starter = std::make_shared<RecordingStarter>(services_->starter, log);
    auto formatter =
        testing::install_demo_tool(dir_, NEMBRA_TOOLS_SOURCE, "formateur-texte", "formateur-texte");
    ToolSessionProps p = props();
    p.package_path = formatter.package_path.string();
    p.trust_path = formatter.trust_path.string();
    host_.render<ToolSession>(p);
    host_.settle();

    // One user action. A click keeps the null value, which is also what the log leaves out.
    struct Step {
        std::string control; // an aria-label, a button's text, or "" to let everything finish
        std::string type;
        common::Json value = nullptr;
    };
    // An empty control name is no control of the page: the loop below settles instead of
    // dispatching.
    const Step finish{"", ""};
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> sent;
    } cases[] = {
        {"keys and changes",
         {{"Texte", "input", "a"},
          {"Texte", "input", "ab"},
          {"Texte", "input", "abc"},
          {"Supprimer les espaces en fin de ligne", "change", false},
          {"Casse", "change", "majuscules"},
          {"Texte", "input", "abcd"}},
         {"input texte=\"a\"", "input texte=\"ab\"", "input texte=\"abc\"", "change trim=false",
          "change casse=\"majuscules\"", "input texte=\"abcd\""}},
        {"double click", {{"Formater", "click"}, {"Formater", "click"}}, {"click formater"}},
        {"a click behind a key, clicked twice, keys after it",
         {{"Texte", "input", "x"}, {"Formater", "click"}, {"Formater", "click"}, {"Texte", "input", "xy"}},
         {"input texte=\"x\"", "click formater", "input texte=\"xy\""}},
        {"a click while one runs, with keys between",
         {{"Formater", "click"}, {"Texte", "input", "q"}, {"Formater", "click"}, {"Texte", "input", "qr"}},
         {"click formater", "input texte=\"q\"", "input texte=\"qr\""}},
        {"a click after the first finished",
         {{"Formater", "click"}, finish, {"Formater", "click"}},
         {"click formater", "click formater"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.settle();
        // The cases share one session, so lines left by the case before are thrown away once its
        // work has finished.
        log->take();
        for (const Step& step : c.steps) {
            if (step.control.empty()) {
                host_.settle();
                continue;
            }
            // Buttons are found by their text, fields by their aria-label. The search is made
            // again for each step, as a settle in between may have redrawn the page.
            const DomNode* target = button(step.control);
            if (!target)
                for (std::string_view tag : {"input", "textarea", "select"})
                    for (const DomNode* n : host_.find_all_by_tag(tag))
                        if (n->attribute("aria-label") && *n->attribute("aria-label") == step.control)
                            target = n;
            ASSERT_NE(target, nullptr) << step.control << "\n" << host_.document()->outer_html();
            ASSERT_FALSE(target->attribute("disabled")) << step.control << " is disabled";
            // Straight to the root: the loop does not run, so the first event's call is still on its way.
            ASSERT_TRUE(host_.root().dispatch(common::Json{
                {"binding", target->listeners.at(step.type)}, {"type", step.type}, {"value", step.value}}));
        }
        host_.settle();
        // In the case with keys between two clicks, four events are dispatched but three lines are
        // expected: the first click still runs when the second comes, so that one is dropped,
        // while both keys are kept.
        EXPECT_EQ(log->take(), c.sent);
        // A dropped click is no error for the user: the status is the same as after events that
        // all ran.
        EXPECT_EQ(output(), "Prêt");
    }
}

// Typing is not an operation the window shows: no draw greys and restores the buttons on every key (two
// redraws of the window per key, which typing cannot outrun without a GPU). A close clicked right behind
// the keys still waits for them, then closes.
TEST_F(SessionTest, TypingLeavesTheButtonsAloneAndACloseWaitsForTheKeysBeforeIt) {
    host_.render<ToolSession>(props());
    host_.settle();
    const DomNode* field = host_.by_tag("input");
    ASSERT_NE(field, nullptr);
    // From here on the redraws queue up until deliver_patch() hands them over one at a time, so
    // the page can be checked after each and not just at the end.
    host_.hold_patches();
    ASSERT_TRUE(host_.fire(*field, "input", "a"));
    ASSERT_TRUE(host_.fire(*field, "input", "ab"));
    const DomNode* close = button("Fermer");
    ASSERT_NE(close, nullptr);
    // Nothing has settled since the two keys, so this is the button as the user would find it with
    // both calls still on their way.
    EXPECT_FALSE(close->properties.at("disabled").get<bool>());
    host_.settle();
    int patches = 0;
    // Settling after a patch may produce another, so the loop runs until none is left. The button
    // is looked up again each time, in case the patch replaced its node.
    while (host_.deliver_patch()) {
        host_.settle();
        ++patches;
        EXPECT_FALSE(button("Fermer")->properties.at("disabled").get<bool>()) << "patch " << patches;
    }
    host_.release_patches();
    EXPECT_TRUE(shows("Texte : ab"));

    ASSERT_TRUE(host_.fire(*field, "input", "abc"));
    // No settle between the key and this click: the close has to queue behind a call that has not
    // finished.
    ASSERT_TRUE(host_.fire(*button("Fermer"), "click"));
    host_.settle();
    EXPECT_EQ(output(), text::closed) << "the close ran after the key, on the running tool";
    EXPECT_TRUE(errors_.empty());
}

// The calculator's first number typed key by key and "× Multiplier" clicked at once, while the tool's
// calls and the page's draws lag behind: the click computes with every key, and no draw of an older
// tree takes keys back from the field.
TEST_F(SessionTest, AClickRightAfterTypingUsesEveryKeyAndTheFieldKeepsThem) {
    auto calculator = testing::install_demo_tool(dir_, NEMBRA_TOOLS_SOURCE, "calculatrice", "calculatrice");
    ToolSessionProps p = props();
    p.package_path = calculator.package_path.string();
    p.trust_path = calculator.trust_path.string();
    host_.render<ToolSession>(p);
    host_.settle();
    const DomNode* first = nullptr;
    for (const DomNode* input : host_.find_all_by_tag("input"))
        if (input->attribute("aria-label") && *input->attribute("aria-label") == "Premier nombre")
            first = input;
    ASSERT_NE(first, nullptr) << host_.document()->outer_html();
    host_.hold_patches();
    // Each event carries the whole content of the field, as a browser sends it, not just the new
    // character.
    for (std::string typed : {"1", "12", "125"})
        ASSERT_TRUE(host_.fire(*first, "input", typed));
    const DomNode* multiply = button("× Multiplier");
    ASSERT_NE(multiply, nullptr);
    ASSERT_TRUE(host_.fire(*multiply, "click"));
    host_.settle();
    while (host_.deliver_patch()) {
        host_.settle();
        // The tool answers each key with a tree of its own, and the one drawn for "1" arrives when
        // the field already holds "125". Applying its value would take back two digits.
        EXPECT_EQ(first->properties.at("value"), "125");
    }
    host_.release_patches();
    // The test types the first number only, so 48 is the tool's own second operand. A click
    // computed too early would show 1 or 12 in front of it.
    EXPECT_TRUE(shows("125 × 48 = ")) << host_.document()->outer_html();
}

TEST_F(SessionTest, ConsentChoicesReachTheTool) {
    host_.render<ToolSession>(props());
    host_.settle();

    // Refused: the tool gets PERMISSION; the same resource is then refused without asking.
    click("Lire");
    pump_cycle();
    ASSERT_NE(host_.by_role("dialog"), nullptr);
    EXPECT_TRUE(shows("Portée : storage:note"));
    EXPECT_TRUE(shows("storage.read"));
    click("Refuser");
    EXPECT_EQ(output(), "PERMISSION");
    EXPECT_TRUE(shows("Capacité : PERMISSION"));
    click("Lire");
    pump_cycle();
    // Checked after a pump cycle, because before one no dialog would be open even if the session
    // were about to ask again.
    EXPECT_EQ(host_.by_role("dialog"), nullptr);
    EXPECT_EQ(output(), "PERMISSION");
}

TEST_F(SessionTest, OnceAsksAgainAndSessionGrantSettlesAtOnce) {
    host_.render<ToolSession>(props());
    host_.settle();
    click("Lire");
    pump_cycle();
    click("Autoriser une fois");
    // No further pump cycle is needed: the settle inside click() carries the answer to the tool
    // and its new status back to the page.
    EXPECT_EQ(output(), "Autorisation traitée");
    EXPECT_TRUE(shows("Capacité : accordée"));

    click("Lire");
    pump_cycle();
    ASSERT_NE(host_.by_role("dialog"), nullptr) << "a grant for once is used up";
    click("Autoriser pour la session");
    EXPECT_EQ(output(), "Autorisation traitée");

    click("Casser"); // any event: the status goes back to Prêt
    EXPECT_EQ(host_.by_role("dialog"), nullptr);
}

// A storage record damaged on disk would refuse the tool its storage for good: the tool's first allowed
// storage request sets it aside beside the store (its bytes kept), the tool reads an empty store, and the
// user is told once. A refused request leaves the file as it is, and a read makes no lock file.
TEST_F(SessionTest, ADamagedStorageRecordIsSetAsideAtItsFirstAllowedUseAndToldOnce) {
    const auto folder = dir_ / "tools" / "session-demo";
    // The file name is the SHA-256 of the text "local" in hex; the lock file has the same stem
    // with another extension.
    const auto record = folder / (verify::sha256_hex(std::string_view("local")) + ".json");
    const auto lock = std::filesystem::path(record).replace_extension("lock");
    std::filesystem::create_directories(folder);
    // JSON cut off in the middle of a key, as a write that stopped halfway would leave it. It is
    // written before the render, so the session finds it there.
    std::ofstream(record, std::ios::binary) << "{\"format\":1,\"revis";
    // Matches on the start of the name only: the record's full name, then ".damaged-", then any
    // ending.
    auto set_aside = [&] {
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(record.filename().string() + ".damaged-"))
                aside.push_back(entry.path());
        return aside;
    };
    host_.render<ToolSession>(props());
    host_.settle();

    click("Lire");
    pump_cycle();
    click("Refuser");
    EXPECT_EQ(output(), "PERMISSION");
    // The request was refused, so the store must not have been touched: no copy set aside, the
    // record still there and no lock file.
    EXPECT_TRUE(set_aside().empty());
    EXPECT_TRUE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(lock));

    host_.unmount(); // a new session: the refusal is forgotten
    host_.settle();
    // The storage root is the same as before, so the new session meets the same damaged record.
    host_.render<ToolSession>(props());
    host_.settle();
    click("Lire");
    pump_cycle();
    click("Autoriser pour la session");
    // This text takes the place of the usual one for this request, although the access itself was
    // granted, as the next line checks.
    EXPECT_EQ(output(), capabilities::text::kStorageSetAside);
    EXPECT_TRUE(shows("Capacité : accordée"));
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(aside.front(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"format\":1,\"revis");

    click("Lire");
    pump_cycle();
    // The grant still holds and the store is now readable, so the ordinary text is back: the
    // notice is not repeated.
    EXPECT_EQ(output(), "Autorisation traitée");
}

TEST_F(SessionTest, SessionGrantIsUsedWithoutDialogAndTwoRequestsWaitTheirTurn) {
    host_.render<ToolSession>(props());
    host_.settle();
    click("Lire");
    pump_cycle();
    click("Autoriser pour la session");
    click("Lire");
    click("Lire");
    // Both clicks have been settled, but the clock has not reached the next pump period, so both
    // requests still wait and the status is that of the last event.
    EXPECT_EQ(output(), "Prêt");
    pump_cycle();
    EXPECT_EQ(host_.by_role("dialog"), nullptr);
    EXPECT_EQ(output(), "Autorisation traitée");
    pump_cycle();
    EXPECT_EQ(output(), "Autorisation traitée");
}

TEST_F(SessionTest, InvalidTreeShowsTheErrorTextAndTheSessionGoesOn) {
    host_.render<ToolSession>(props());
    host_.settle();
    click("Casser");
    // The broken tree is reported where the tool is drawn, not in the session's status, which
    // stays ready.
    EXPECT_EQ(output(), "Prêt");
    const DomNode* error = host_.by_class("nembra-error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text_content(), "Interface de l’outil invalide.");
    EXPECT_EQ(error->role(), "alert");
}

TEST_F(SessionTest, CloseShutsTheToolDownAndUnmountReleasesTheGuard) {
    std::weak_ptr<void> guard = guard_;
    host_.render<ToolSession>(props());
    // Reset only after the render, when the view has taken its own references. From then on the
    // weak_ptr expires exactly when the session side has dropped them all.
    guard_.reset();
    host_.settle();
    click("Fermer");
    EXPECT_EQ(output(), "Fermé");
    EXPECT_FALSE(shows("Compteur"));
    // Once closed the button stays on the page but disabled, so a second close cannot be asked
    // for.
    EXPECT_TRUE(button("Fermer")->properties.at("disabled").get<bool>());
    EXPECT_FALSE(guard.expired()) << "closing keeps the launch";
    host_.unmount();
    host_.settle();
    EXPECT_TRUE(guard.expired());
}

// The same release without a close before it: here the unmount itself has to shut down a tool that
// is still running.
TEST_F(SessionTest, UnmountWhileRunningShutsDownAndReleases) {
    std::weak_ptr<void> guard = guard_;
    host_.render<ToolSession>(props());
    guard_.reset();
    host_.settle();
    ASSERT_EQ(output(), "Prêt");
    host_.unmount();
    host_.settle();
    EXPECT_TRUE(guard.expired());
}

TEST_F(SessionTest, ClosingWithTheFileDialogOpenDoesNotWaitForIt) {
    // Replaces the tool from SetUp with one that also declares file.pick, as the default one
    // declares storage.read only.
    tool_ = testing::install_tool(dir_, "session-pick", "Choix", "session", "1.0.0",
                                  {"storage.read", "file.pick"});
    // The dialog stays open until the test answers it.
    struct Dialog {
        // The mutex guards the fields below. opened tells the test that the pool's thread is
        // inside the dialog, and answered lets that thread leave it.
        std::mutex m;
        std::condition_variable cv;
        bool opened = false, answered = false;
        int shown = 0;
    };
    auto dialog = std::make_shared<Dialog>();
    // A copy, so only the dialogs differ from the default services. The lambda holds the Dialog by
    // shared_ptr, which keeps it alive for an answer that comes late.
    auto native = std::make_shared<capabilities::NativeServices>(*services_->native);
    native->dialogs = std::make_shared<capabilities::FunctionDialogs>(
        [dialog]() -> std::expected<std::optional<std::filesystem::path>, capabilities::DialogFailed> {
            std::unique_lock lock(dialog->m);
            ++dialog->shown;
            dialog->opened = true;
            dialog->cv.notify_all();
            // Waiting gives the lock back, which lets the test take it to read opened and later to
            // set answered.
            dialog->cv.wait(lock, [&] { return dialog->answered; });
            return std::nullopt;
        },
        [](std::string_view) { return std::optional<std::filesystem::path>(); });
    services_->native = native;
    std::weak_ptr<void> guard = guard_;
    host_.render<ToolSession>(props());
    guard_.reset();
    host_.settle();
    click("Choisir");
    pump_cycle();
    ASSERT_NE(host_.by_role("dialog"), nullptr);
    // The answer runs the operation on the pool; the test does not settle, as the dialog holds it.
    const DomNode* allow = button("Autoriser une fois");
    ASSERT_NE(allow, nullptr);
    ASSERT_TRUE(host_.click(*allow));
    {
        std::unique_lock lock(dialog->m);
        // Makes sure that the unmount below really happens with the dialog open. The flag covers a
        // dialog that opened before this wait began.
        dialog->cv.wait(lock, [&] { return dialog->opened; });
    }

    host_.unmount();
    host_.settle(); // the shutdown does not wait for the dialog
    EXPECT_TRUE(guard.expired());
    EXPECT_TRUE(errors_.empty());

    {
        std::lock_guard lock(dialog->m);
        // Set under the lock and only then announced, so the waiting thread cannot miss it between
        // its check and its sleep.
        dialog->answered = true;
    }
    dialog->cv.notify_all();
    // Whatever the late answer does, it has no instance or policy left to reach.
    while (native.use_count() > 2) // the test's and the services'
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dialog->shown, 1);
}

// Holds the package verification until the test opens the gate.
class GatedVerifier final : public core::PackageVerifier {
public:
    explicit GatedVerifier(std::shared_ptr<core::PackageVerifier> inner) : inner_(std::move(inner)) {}
    std::expected<core::VerifiedArtifact, std::string>
    verify_installed_package(const std::filesystem::path& package, const std::filesystem::path& trust,
                             const std::optional<std::string>& sha256) override {
        // A promise gives out its future only once, so one gate serves one verification; a second
        // call would throw.
        opened_.get_future().wait();
        return inner_->verify_installed_package(package, trust, sha256);
    }
    // May come before the verifier starts to wait, as the promise remembers it. Calling it twice
    // throws.
    void open() { opened_.set_value(); }

private:
    std::shared_ptr<core::PackageVerifier> inner_;
    std::promise<void> opened_;
};

TEST_F(SessionTest, FailedStartReportsOnceAndReleasesTheGuard) {
    std::weak_ptr<void> guard = guard_;
    // Readable JSON that names no key, so the start fails at the verification and not at a missing
    // file.
    testing::write_file(tool_.trust_path, "{}");
    auto gate = std::make_shared<GatedVerifier>(services_->verifier);
    services_->verifier = gate;
    host_.render<ToolSession>(props());
    guard_.reset();
    // The closed gate holds the start back, so its failure cannot already have released a
    // reference when this count is taken.
    const long held_before = guard.use_count(); // the placed properties, the component's and the host's
    gate->open();
    host_.settle();
    ASSERT_EQ(started_.size(), 1u);
    ASSERT_TRUE(started_[0].has_value());
    // The caller is given the same text as the user sees on the page.
    EXPECT_EQ(output(), *started_[0]);
    EXPECT_EQ(guard.use_count(), held_before - 1) << "the session host dropped its hold";
    EXPECT_TRUE(button("Fermer")->properties.at("disabled").get<bool>());
}

TEST_F(SessionTest, StandAlonePageStartsFromTheFormAndRunsActions) {
    host_.render<ToolSession>(props(false));
    host_.settle();
    // Unlike the embedded view, this page starts nothing on its own: the form must be sent and the
    // question about sensitive access answered.
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(output(), "");
    ASSERT_NE(host_.by_text("Nembra Desktop — expérimental"), nullptr);
    click("Ouvrir");
    click("Continuer sans accès sensibles");
    EXPECT_EQ(output(), "Prêt");
    const DomNode* action = nullptr;
    for (const DomNode* i : host_.find_all_by_tag("input"))
        if (i->attribute("id") && *i->attribute("id") == "action") action = i;
    ASSERT_NE(action, nullptr);
    // The field is already filled with the tool's only action, so the test does not type a name.
    EXPECT_EQ(action->properties.at("value"), "count");

    const struct {
        std::string input;
        std::string message;
    } cases[] = {{"{}x", "JSON invalide"}, {" {} ", R"({"a":0,"b":1})"}, {"42", "InvalidInput"}};
    // "{}x" fails as JSON because of the text after the object. " {} " is accepted in spite of its
    // spaces and gives the tool's result. "42" is valid JSON, but the action's input schema asks
    // for an object, so it is InvalidInput.
    for (const auto& c : cases) {
        const DomNode* textarea = host_.by_tag("textarea");
        ASSERT_TRUE(host_.fire(*textarea, "input", c.input));
        host_.settle();
        click("Exécuter l’action");
        EXPECT_EQ(output(), c.message) << c.input;
    }
    click("Fermer");
    EXPECT_EQ(output(), "Fermé");
    EXPECT_EQ(button("Exécuter l’action"), nullptr) << "the action form is gone once closed";
}

TEST_F(SessionTest, HostConfigurationFileFromTheCommandLine) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {{R"({"network_origins": []})", ""},
                 {R"({"network_origins": [1]})", "Configuration hôte invalide"},
                 {R"({"network_origins": []} x)", "Configuration hôte invalide"}};
    // The empty list of origins is accepted and leaves the status empty. A number in the list and
    // text after the object are both refused with the same message.
    for (const auto& c : cases) {
        auto config = dir_ / "host.json";
        testing::write_file(config, c.text);
        // Refers to this pass's config, which is one reason why the session is unmounted and
        // settled before the pass ends.
        services_->command_line = [&] {
            return std::vector<std::string>{tool_.package_path.string(), tool_.trust_path.string(),
                                            config.string()};
        };
        ToolSessionProps p = props(false);
        // Clears the path that props() filled in, so the value found in the first field can only
        // come from the command line.
        p.package_path.reset();
        host_.render<ToolSession>(p);
        host_.settle();
        EXPECT_EQ(output(), c.message) << c.text;
        // Holds for the refused configurations too: the form keeps the package path from the
        // command line.
        EXPECT_EQ(host_.by_tag("input")->properties.at("value"), tool_.package_path.string());
        host_.unmount();
        host_.settle();
    }
}

} // namespace
} // namespace nembra::desktop
