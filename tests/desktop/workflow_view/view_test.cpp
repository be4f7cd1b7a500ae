// The Workflows tab on the headless host: its elements and what each state disables, the run from the
// button to the status line (the run itself is a fake that the test holds), the stop and the tab's end,
// the 100 ms poll of progress lines and consent questions and what it redraws, the consent dialog, the
// input file that only the host knows the path of, and the local and account copies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop/workflow_view/view.hpp"
#include "support/gate.hpp"
#include "support/headless_host.hpp"
#include "workflows/step_authorization.hpp"

namespace nembra::desktop::workflow_view {
namespace {

using namespace std::chrono_literals;

// The definition typed by the cases that need a text that parses. The run, save and push checks
// look for its id "wf", and its accented name lets the local save show that non-ASCII text
// survives parsing.
constexpr std::string_view kDocument =
    R"({"workflow_version":"1.0","id":"wf","name":"Deux étapes","nodes":[],"edges":[]})";
constexpr std::string_view kBanner =
    "Le parcours précédent a été interrompu à la fermeture. Aucun redémarrage automatique.";

using test::Gate;

// An outcome with an empty result object and no step records. The default run body returns it, and
// the status line then reads "État : Completed".
RunOutcome completed() {
    return RunOutcome{nembra::workflows::WorkflowCode::Completed, Json::object(), {}};
}

// Fixture around one mounted view and its fake services. A test sets the fields that the fakes
// return, calls open(), types a definition, ticks the approval and clicks. settle() then lets the
// job finish, while a closed gate keeps it pending so that the busy state can be looked at.
struct WorkflowTab : ::testing::Test {
    // Taken by the run and push fakes when they write last_job and pushes, and by job() when it
    // copies last_job. The pushes are read without it, after settle().
    std::mutex mutex;
    int recover_calls = 0;
    // True means that a broken-off run was found and makes the banner appear; false and an error
    // both leave the status line empty.
    std::expected<bool, std::string> recover_result = false;
    std::optional<RunJob> last_job; // the handles of the latest run (document, file, cancel, log, slot)
    // Called after the gate has been passed, so a test can replace it while a run is held there,
    // as the stop case does.
    std::function<std::expected<RunOutcome, std::string>(RunJob&)> run_body = [](RunJob&) {
        return std::expected<RunOutcome, std::string>(completed());
    };
    // Set by the run fake before it reaches the gate, so it tells "started" and not "finished".
    // Nothing clears it between runs: a test that checks a second run must set it back to false
    // first.
    std::atomic<bool> run_started{false};
    // Holds the run and the account list jobs. The push, the local save and the local load do not
    // pass through it.
    Gate gate;
    std::vector<Json> saved;
    // The default is a failure, so a test that wants a successful load has to put a document here.
    std::expected<Json, std::string> load_result = std::unexpected(std::string("Fichier local illisible."));
    AccountListOutcome list_result;
    std::string push_result = "Parcours sauvegardé dans votre compte.";
    std::vector<std::string> pushes;
    // Makes the run and the account list end with an exception instead of a result. The push fake
    // does not look at it.
    bool throw_in_jobs = false;

    DesktopConfig config;
    std::unique_ptr<view::HeadlessHost> host;

    // Builds the fakes that the view calls. They capture the fixture by pointer and read its
    // fields at the time of each call, so a test can change a result after open(), but no job may
    // outlive the fixture.
    std::shared_ptr<const WorkflowServices> services() {
        auto s = std::make_shared<WorkflowServices>();
        s->recover = [this](const DesktopConfig&) {
            ++recover_calls;
            return recover_result;
        };
        s->run = [this](RunJob job) {
            {
                // The lock ends before the gate. A test calls job() while the run is held there;
                // if the fake still had the mutex, that call would wait for a run which only the
                // same test can release.
                std::lock_guard lock(mutex);
                last_job = job;
            }
            // Set after last_job is stored, so once wait_run_started() returns, job() gives the
            // handles of this run and not of the one before.
            run_started = true;
            gate.pass();
            // Thrown after the gate, so a test can still see the busy state before the job ends
            // abnormally.
            if (throw_in_jobs) throw std::runtime_error("job failed");
            return run_body(job);
        };
        s->save_local = [this](const DesktopConfig&, const Json& d) -> std::expected<void, std::string> {
            // Needs no lock, since the view calls this within the click: the tests read saved
            // right after it, without settle().
            saved.push_back(d);
            return {};
        };
        s->load_local = [this](const DesktopConfig&) { return load_result; };
        s->list_account = [this](const DesktopConfig&) {
            gate.pass();
            if (throw_in_jobs) throw std::runtime_error("job failed");
            return list_result;
        };
        s->push_account = [this](const DesktopConfig&, const Json& d, const AccountSync& sync) {
            std::lock_guard lock(mutex);
            // Puts the document and the list's result that came with it in one string: id "wf",
            // revision 7 and owner "user-1" give "wf@7/user-1".
            pushes.push_back(d.at("id").get<std::string>() + "@" + std::to_string(sync.revision) + "/" +
                             sync.owner);
            return push_result;
        };
        return s;
    }

    // The fakes ignore the configuration they are given, so the data folder does not have to
    // exist.
    void SetUp() override {
        config.api_origin = "https://api.example";
        config.environment = "production";
        config.data_dir = "/nonexistent";
    }
    // The gate comes first: a failed ASSERT leaves the test early, possibly with the gate closed
    // and a job waiting behind it. The host then goes while the fields used by the fakes are still
    // alive.
    void TearDown() override {
        gate.release();
        host.reset();
    }

    // Each call replaces the host and mounts a new view, so the tests that loop over cases start
    // each one with an empty form. The fixture's own fields keep their values from case to case.
    // The settle() at the end lets the work started by mounting finish, so status() can be checked
    // at once.
    void open() {
        host = std::make_unique<view::HeadlessHost>();
        // The view's nodes go straight into the store's content area.
        host->mount(view::Element::html("div")
                        .attr("class", "content")
                        .child(view::component<WorkflowView>({config, services()})));
        host->settle();
    }
    // Returns a copy, but its cancel handle, progress list and consent slot are the ones the view
    // holds, so a later stop shows up in a copy taken earlier. A run must have reached the fake
    // before, otherwise last_job is empty.
    RunJob job() {
        std::lock_guard lock(mutex);
        return *last_job;
    }

    // The label must match the whole text of the button. The result is null when none does, and
    // most callers dereference it directly.
    const view::DomNode* button(std::string_view label) const {
        for (const auto* b : host->find_all_by_tag("button"))
            if (b->text_content() == label) return b;
        return nullptr;
    }
    // Looks through inputs and text areas only, which covers the ids used in these tests.
    const view::DomNode* by_id(std::string_view id) const {
        for (const auto* tag : {"input", "textarea"})
            for (const auto* n : host->find_all_by_tag(tag))
                if (auto a = n->attribute("id"); a && *a == id) return n;
        return nullptr;
    }
    // The checkbox inside the label whose text is `text`.
    const view::DomNode* checkbox(std::string_view text) const {
        // The text compared is that of the whole label. The box itself adds none, so the leading
        // space in the texts below is the one drawn between the box and the words.
        for (const auto* l : host->find_all_by_tag("label"))
            if (l->text_content() == text)
                for (const auto* c : l->children)
                    if (c->tag == "input") return c;
        return nullptr;
    }
    const view::DomNode* approval() const {
        return checkbox(
            " J’ai vérifié les étapes et leurs paramètres et j’approuve leur exécution locale. Chaque "
            "accès sensible demandera une autorisation distincte.");
    }
    const view::DomNode* file_approval() const {
        return checkbox(" J’autorise la lecture locale de ce fichier pour cette exécution.");
    }
    // Only a property that is present and equal to true counts; an absent one reads as false. A
    // missing element is recorded as a failure and the test goes on, so an expected false cannot
    // pass silently for an element that was not found.
    static bool prop(const view::DomNode* n, const char* name) {
        if (!n) {
            ADD_FAILURE() << "no such element";
            return false;
        }
        auto it = n->properties.find(name);
        return it != n->properties.end() && it->second == Json(true);
    }
    static bool disabled(const view::DomNode* n) { return prop(n, "disabled"); }
    std::string status() const { return host->by_role("status")->text_content(); }
    // Collects the list items of the whole document, which works as long as the progress list is
    // the only one that draws any.
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto* li : host->find_all_by_tag("li"))
            out.push_back(li->text_content());
        return out;
    }
    const view::DomNode* dialog() const { return host->by_role("alertdialog"); }

    // Sends the full new text as one input event, replacing what was there. An ASSERT inside a
    // helper returns from the helper only, so after a failure here the test itself continues.
    void type_definition(std::string_view text) {
        ASSERT_TRUE(host->fire(*by_id("desktop-workflow-json"), "input", std::string(text)));
    }
    void approve() { ASSERT_TRUE(host->fire(*approval(), "change", true)); }
    // Moves the host's loop forward by one interval, so that the view polls without any real
    // waiting.
    void poll() { host->loop().advance(kPollInterval); }
    // Waits (real time, generous) for the run job to reach the fake.
    void wait_run_started() {
        // The job does not run on the loop that poll() advances, so only real time helps here. The
        // limit turns a run that never starts into a failed assertion instead of a hang.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!run_started && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(run_started.load());
    }
};

TEST_F(WorkflowTab, DrawsItsElementsInOrderWithEmptyStatusAndList) {
    open();
    const view::DomNode* root = host->document();
    ASSERT_NE(root, nullptr);
    std::vector<std::string> tags;
    for (const auto* c : root->children)
        if (!c->is_text()) tags.push_back(c->tag); // the view's nodes end with an empty text mark
    // Eighteen elements, and the indices 0 to 17 used below are positions in this list: the text
    // mark comes last and shifts none of them. Without a question there is no dialog; when there
    // is one it takes index 5 and moves the rest down.
    EXPECT_EQ(tags, (std::vector<std::string>{"h1", "p", "label", "textarea", "label", "label", "input",
                                              "label", "input", "label", "button", "button", "button",
                                              "button", "button", "button", "p", "ul"}));
    EXPECT_EQ(root->children[0]->text_content(), "Vos workflows");
    EXPECT_TRUE(root->children[1]->has_class("muted"));
    EXPECT_EQ(root->children[1]->text_content(),
              "Importez le JSON exporté depuis le Web. Les outils doivent être installés et signés. Les "
              "résultats restent sur cet appareil.");
    EXPECT_EQ(*root->children[2]->attribute("for"), "desktop-workflow-json");
    EXPECT_EQ(root->children[2]->text_content(), "Définition du parcours");
    EXPECT_EQ(*root->children[3]->attribute("maxlength"), "1048576");
    EXPECT_EQ(root->children[5]->text_content(), "Fichier local pour cette exécution");
    const view::DomNode* file = root->children[6];
    EXPECT_EQ(*file->attribute("type"), "file");
    EXPECT_EQ(*file->attribute("id"), "workflow-local-file");
    EXPECT_EQ(file->attribute("multiple"), nullptr);
    EXPECT_EQ(file->attribute("accept"), nullptr);
    // Browsers do not let a page fill in the value of a file input, so the view must draw none,
    // unlike for the text fields.
    EXPECT_EQ(file->properties.count("value"), 0u);
    EXPECT_EQ(root->children[7]->text_content(), "Identifiant de l’étape recevant le fichier");
    EXPECT_EQ(*root->children[8]->attribute("id"), "workflow-file-node");
    std::vector<std::string> labels;
    for (std::size_t i = 10; i < 16; ++i)
        labels.push_back(root->children[i]->text_content());
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "Sauvegarder sur cet appareil", "Charger la sauvegarde locale",
                          "Charger mes parcours du compte", "Sauvegarder ce parcours dans mon compte",
                          "Exécuter le parcours", "Arrêter le parcours"}));
    EXPECT_EQ(root->children[16]->role(), "status");
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(root->children[17]->children.empty());
    EXPECT_EQ(host->by_text("Résultats locaux"), nullptr);
    // Idle: editing and the first three buttons enabled; account save, run and stop disabled.
    EXPECT_FALSE(disabled(by_id("desktop-workflow-json")));
    EXPECT_FALSE(disabled(button("Charger mes parcours du compte")));
    EXPECT_TRUE(disabled(button("Sauvegarder ce parcours dans mon compte")));
    EXPECT_TRUE(disabled(button("Exécuter le parcours")));
    EXPECT_TRUE(disabled(button("Arrêter le parcours")));
}

TEST_F(WorkflowTab, RecoveryBannerOnlyWhenARunWasRecoveredAndAskedOncePerMounting) {
    struct Case {
        std::expected<bool, std::string> result;
        std::string status;
    } cases[] = {
        {true, std::string(kBanner)}, {false, ""}, {std::unexpected(std::string("Journal invalide")), ""}};
    for (const auto& c : cases) {
        // Every case mounts a new view, so the count starts again and the check below is per
        // mounting.
        recover_calls = 0;
        recover_result = c.result;
        open();
        EXPECT_EQ(status(), c.status);
        // The typing and the two polls give the view reasons to redraw; none of them may ask for
        // the recovery again. The text is not valid JSON, which does not matter since nothing is
        // run.
        type_definition("{");
        poll();
        poll();
        EXPECT_EQ(recover_calls, 1);
    }
}

TEST_F(WorkflowTab, RunButtonFollowsTheApprovalOfTheTextAsItStands) {
    open();
    approve();
    EXPECT_TRUE(disabled(button("Exécuter le parcours"))); // empty definition
    type_definition(kDocument);
    EXPECT_FALSE(prop(approval(), "checked")); // typing unticks
    EXPECT_TRUE(disabled(button("Exécuter le parcours")));
    approve();
    EXPECT_TRUE(prop(approval(), "checked"));
    EXPECT_FALSE(disabled(button("Exécuter le parcours")));
    // One space at the end leaves the JSON's meaning as it was and still takes the approval away:
    // it belongs to the exact text, not to the parsed document.
    type_definition(std::string(kDocument) + " ");
    EXPECT_TRUE(disabled(button("Exécuter le parcours")));
}

TEST_F(WorkflowTab, RunFromButtonToStatusLineAndResults) {
    // Four ways for a run to end: completed, cancelled with partial results, refused with a
    // message that is shown word for word, and an exception, which gets a fixed text. Results are
    // drawn for the first two, where the run returned an outcome.
    struct Case {
        std::function<std::expected<RunOutcome, std::string>(RunJob&)> body;
        bool throws;
        std::string status;
        bool results;
    } cases[] = {
        {[](RunJob&) { return std::expected<RunOutcome, std::string>(completed()); }, false,
         "État : Completed", true},
        {[](RunJob&) {
             // A cancelled run is still an outcome and not an error: the status names its code,
             // and the value left by the finished step "n1" is drawn.
             return std::expected<RunOutcome, std::string>(
                 RunOutcome{nembra::workflows::WorkflowCode::Cancelled,
                            Json{{"n1", {{"v", 1}}}},
                            {{"n1", nembra::workflows::WorkflowCode::Completed, 1, 5, true}}});
         },
         false, "État : Cancelled", true},
        {[](RunJob&) {
             return std::expected<RunOutcome, std::string>(std::unexpected(std::string("Paquet refusé")));
         },
         false, "Paquet refusé", false},
        {nullptr, true, "Exécution interrompue.", false},
    };
    for (const auto& c : cases) {
        run_started = false;
        throw_in_jobs = c.throws;
        // The throwing case has no body. The fake throws before it gets to run_body, so the one
        // left over from the preceding case is not called.
        if (c.body) run_body = c.body;
        open();
        type_definition(kDocument);
        approve();
        // Closed before the click, so the job cannot end while the busy state is being checked.
        gate.close();
        ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
        // At once: busy, the running text, everything but the stop button disabled.
        EXPECT_EQ(status(), "Exécution locale…");
        // The two sides are equal when the stop button is enabled and each other button is
        // disabled.
        for (const auto* b : host->find_all_by_tag("button"))
            EXPECT_EQ(disabled(b), b->text_content() != "Arrêter le parcours") << b->text_content();
        EXPECT_TRUE(disabled(by_id("desktop-workflow-json")));
        EXPECT_TRUE(disabled(by_id("workflow-local-file")));
        EXPECT_TRUE(disabled(approval()));
        gate.release();
        host->settle();
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(host->by_text("Résultats locaux") != nullptr, c.results);
        if (c.results) {
            // The expected text comes from calling the case's body a second time. That works
            // because these bodies return the same outcome on each call and change nothing in the
            // job.
            EXPECT_EQ(host->by_tag("pre")->text_content(),
                      nembra::workflows::outcome_to_json(*c.body(*last_job)).dump(2));
        }
        // The approval survives the run: the same text can be run again without a new tick.
        EXPECT_FALSE(disabled(button("Exécuter le parcours")));
        EXPECT_TRUE(disabled(button("Arrêter le parcours")));
        // The run received the document as parsed, and no input file.
        EXPECT_EQ(job().document.at("id"), "wf");
        EXPECT_FALSE(job().input_file.has_value());
    }
}

// The text is parsed before anything is cleared or started. A run that does start empties the
// results at once; this one must leave those of the earlier run on the page.
TEST_F(WorkflowTab, NotJsonStartsNothingAndKeepsTheResults) {
    open();
    type_definition(kDocument);
    approve();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    host->settle();
    ASSERT_NE(host->by_text("Résultats locaux"), nullptr);
    // Cleared after the first run, so that a false value further down proves that the second click
    // never reached the fake.
    run_started = false;
    type_definition("{\"id\":");
    approve();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    host->settle();
    EXPECT_EQ(status(), "JSON invalide.");
    EXPECT_FALSE(run_started.load());
    EXPECT_NE(host->by_text("Résultats locaux"), nullptr);
    // The stop button follows busy, so this shows that the failed parse did not leave the view in
    // that state.
    EXPECT_TRUE(disabled(button("Arrêter le parcours")));
}

TEST_F(WorkflowTab, SecondClickWhileARunStartsIsIgnored) {
    std::atomic<int> runs{0};
    run_body = [&](RunJob&) {
        ++runs;
        return std::expected<RunOutcome, std::string>(completed());
    };
    open();
    type_definition(kDocument);
    approve();
    gate.close();
    const auto* run = button("Exécuter le parcours");
    ASSERT_TRUE(run);
    // Both clicks left the page before it drew the disabled button.
    const std::uint64_t binding = run->listeners.at("click");
    // The event is built by hand with the binding number read before the first click. The second
    // one therefore stands for a click already on its way when the button was redrawn as disabled.
    const Json click = {{"binding", binding}, {"type", "click"}, {"value", nullptr}};
    // This first event must be accepted. What the second one returns is left open; what counts is
    // that the run body is entered once.
    ASSERT_TRUE(host->root().dispatch(click));
    (void)host->root().dispatch(click);
    gate.release();
    host->settle();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(status(), "État : Completed");
}

TEST_F(WorkflowTab, RepeatedKeyKeepsItsLastValue) {
    open();
    // The id appears twice, first as "first" and then as "wf". Both the run and the local save
    // must receive "wf".
    type_definition(R"({"id":"first","workflow_version":"1.0","id":"wf","name":"n","nodes":[],"edges":[]})");
    approve();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    host->settle();
    EXPECT_EQ(status(), "État : Completed");
    EXPECT_EQ(job().document.at("id"), "wf");
    ASSERT_TRUE(host->click(*button("Sauvegarder sur cet appareil")));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].at("id"), "wf");
}

TEST_F(WorkflowTab, StopCancelsTheLatestRunAndBusyStaysUntilItEnds) {
    open();
    type_definition(kDocument);
    approve();
    gate.close();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    wait_run_started();
    // Taken before the stop, while its cancel handle is still clear; the same handle is then seen
    // to change during the click.
    RunJob running = job();
    EXPECT_FALSE(running.cancel->is_cancelled());
    ASSERT_TRUE(host->click(*button("Arrêter le parcours")));
    EXPECT_TRUE(running.cancel->is_cancelled());
    EXPECT_EQ(status(), "Arrêt demandé. Les effets déjà réalisés restent présents.");
    // Asking for a stop does not end the run. The job is still held at the gate, so the view stays
    // busy and the button can be pressed again.
    EXPECT_FALSE(disabled(button("Arrêter le parcours")));
    // Replaced while the job waits at the gate, so it ends as a stopped run would. Its message
    // then takes the place of the "Arrêt demandé" text.
    run_body = [](RunJob&) {
        return std::expected<RunOutcome, std::string>(std::unexpected(std::string("Parcours arrêté.")));
    };
    gate.release();
    host->settle();
    EXPECT_EQ(status(), "Parcours arrêté.");
    EXPECT_TRUE(disabled(button("Arrêter le parcours")));
}

TEST_F(WorkflowTab, LeavingTheTabCancelsTheLatestRun) {
    open();
    type_definition(kDocument);
    approve();
    gate.close();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    wait_run_started();
    RunJob running = job();
    // The gate is still closed, so the view has to cancel the run without waiting for it to end.
    host->unmount();
    EXPECT_TRUE(running.cancel->is_cancelled());
    // The job ends after its view has gone, and settle() lets that late result arrive with nothing
    // left to draw it.
    gate.release();
    host->settle();
}

TEST_F(WorkflowTab, PollCopiesProgressLinesAndRedrawsOnlyOnChange) {
    open();
    type_definition(kDocument);
    approve();
    gate.close();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    wait_run_started();
    RunJob running = job();
    // Written from the test into the list shared with the view, in the place of the running job.
    running.progress->append("Étape 1 : en cours");
    EXPECT_TRUE(progress().empty()); // not before the next poll
    poll();
    EXPECT_EQ(progress(), std::vector<std::string>{"Étape 1 : en cours"});
    // Counts the drawing batches sent so far. Two polls with the same lines must leave the number
    // as it is; the next new line must be drawn again.
    const auto batches = host->batches().size();
    poll();
    poll();
    EXPECT_EQ(host->batches().size(), batches); // nothing changed: no redraw
    running.progress->append("Étape 1 : terminé");
    poll();
    EXPECT_EQ(progress(), (std::vector<std::string>{"Étape 1 : en cours", "Étape 1 : terminé"}));
    gate.release();
    host->settle();
    // A new run empties the list at once.
    gate.close();
    run_started = false;
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    // Checked while the new run is held, so the old lines and results were removed by the click
    // and not by the run's end.
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(host->by_text("Résultats locaux"), nullptr);
    gate.release();
    host->settle();
}

// Puts a question into the run's slot as the step consent does.
void ask(const RunJob& job, workflow_host::ConsentRequest q) {
    // The slot is shared with the view, whose poll and answer buttons use it too, so the helpers
    // here touch it under its own mutex.
    auto& slot = *job.consent.slot();
    std::lock_guard lock(slot.mutex);
    // Filled by position: the order of the fields must stay that of the workflows type.
    slot.request = nembra::workflows::ConsentRequest{q.request_id, q.node_id, q.tool_id,   q.version,
                                                     q.permission, q.scope,   q.free_scope};
    // A stored answer makes the view discard further clicks, so a new question has to start
    // without one.
    slot.answer.reset();
}
// Empties the slot, which takes the dialog off the page at the next poll.
void withdraw(const RunJob& job) {
    auto& slot = *job.consent.slot();
    std::lock_guard lock(slot.mutex);
    slot.request.reset();
    slot.answer.reset();
}
// Returns a copy made under the lock; it is empty as long as the current question has no answer.
std::optional<nembra::workflows::ConsentAnswer> answer_of(const RunJob& job) {
    auto& slot = *job.consent.slot();
    std::lock_guard lock(slot.mutex);
    return slot.answer;
}

TEST_F(WorkflowTab, ConsentDialogShowsTheQuestionWithItsLabelAndResource) {
    // The heading depends on the exact permission name. The last case has a space at its end,
    // matches none of the known names and gets the general heading, without the note on addresses.
    struct Case {
        std::string permission;
        bool free_scope;
        std::string heading;
        bool address_note;
    } cases[] = {
        {"network.fetch", true, "Accéder à une adresse Internet", true},
        {"file.save", false, "Enregistrer un fichier", false},
        {"storage.read", true, "Lire le stockage local", false},
        {"storage.write", true, "Modifier le stockage local", false},
        {"file.read", true, "Lire un fichier", false},
        {"file.pick", false, "Choisir un fichier", false},
        {"clipboard.write", false, "Écrire dans le presse-papiers", false},
        {"network.fetch ", false, "Accès demandé", false},
    };
    open();
    type_definition(kDocument);
    approve();
    gate.close();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    wait_run_started();
    RunJob running = job();
    int n = 0;
    for (const auto& c : cases) {
        // Eight questions with the ids "1" to "8" follow each other in one held run. None is
        // withdrawn in between, so each poll has to replace the content of the dialog already
        // shown.
        ask(running, {std::to_string(++n), "etape-2", "notes", "1.0.0", c.permission, "https://example.org/a",
                      c.free_scope});
        poll();
        const view::DomNode* d = dialog();
        ASSERT_NE(d, nullptr) << c.permission;
        EXPECT_EQ(*d->attribute("aria-label"), "Autorisation du parcours");
        EXPECT_TRUE(d->has_class("empty"));
        EXPECT_EQ(d->children[0]->tag, "h2");
        EXPECT_EQ(d->children[0]->text_content(), c.heading);
        EXPECT_EQ(d->children[1]->text_content(), "Outil : notes · 1.0.0 — étape etape-2");
        EXPECT_EQ(d->children[2]->text_content(), "Ressource concernée");
        const view::DomNode* field = by_id("workflow-permission-resource");
        EXPECT_EQ(field->properties.at("value"), "https://example.org/a");
        // The resource can be edited only when the question leaves its scope free; otherwise the
        // field is shown read-only.
        EXPECT_EQ(field->attribute("readonly") != nullptr, !c.free_scope) << c.permission;
        EXPECT_EQ(host->by_text(
                      "L’autorisation porte sur l’origine de cette adresse ; les adresses privées restent "
                      "interdites.") != nullptr,
                  c.address_note);
        EXPECT_NE(host->by_text("Autorisation pour cette exécution uniquement. Refuser arrête le parcours."),
                  nullptr);
        // The dialog sits after the approval label and before the file input; its buttons never follow busy.
        EXPECT_EQ(host->document()->children[5], d);
        for (const auto* b : d->children)
            if (b->tag == "button") {
                EXPECT_FALSE(disabled(b));
            }
    }
    withdraw(running);
    poll();
    EXPECT_EQ(dialog(), nullptr);
    gate.release();
    host->settle();
}

TEST_F(WorkflowTab, ConsentAnswersCarryTheShownIdAndTheTypedResource) {
    open();
    type_definition(kDocument);
    approve();
    gate.close();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    wait_run_started();
    RunJob running = job();
    // The scope is free here, so the field accepts the typing that follows.
    ask(running, {"q1", "a", "notes", "1.0.0", "network.fetch", "https://example.org/a", true});
    poll();
    ASSERT_TRUE(
        host->fire(*by_id("workflow-permission-resource"), "input", std::string("https://example.org/b")));
    poll(); // the same question polled again keeps the typed resource
    EXPECT_EQ(by_id("workflow-permission-resource")->properties.at("value"), "https://example.org/b");
    ASSERT_TRUE(host->click(*button("Autoriser cet accès")));
    auto answer = answer_of(running);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, "q1");
    EXPECT_TRUE(answer->allow);
    EXPECT_EQ(answer->value, "https://example.org/b");
    // A second click is discarded while the first answer is stored.
    ASSERT_TRUE(host->click(*button("Refuser cet accès")));
    EXPECT_TRUE(answer_of(running)->allow);
    // A new question puts its own resource back; refusing sends it.
    ask(running, {"q2", "b", "notes", "1.0.0", "storage.write", "notes/1", true});
    poll();
    EXPECT_EQ(by_id("workflow-permission-resource")->properties.at("value"), "notes/1");
    // ask() cleared the first answer, so this click is taken. A refusal carries the id and the
    // resource just as an approval does.
    ASSERT_TRUE(host->click(*button("Refuser cet accès")));
    answer = answer_of(running);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, "q2");
    EXPECT_FALSE(answer->allow);
    EXPECT_EQ(answer->value, "notes/1");
    gate.release();
    host->settle();
}

// The run side's real wait: the stop button ends it with Cancelled and the dialog goes at the next poll.
TEST_F(WorkflowTab, StopDuringAQuestionEndsTheStepsWait) {
    run_body = [](RunJob& job) -> std::expected<RunOutcome, std::string> {
        // The deadline is 600,000 ms, ten minutes from now, far beyond the length of the test, so
        // the wait is meant to end through the cancel handle. Any other ending returns "autre",
        // which the status check would show.
        auto waited = nembra::workflows::await_step_consent(
            job.consent.slot().get(), nembra::workflows::system_step_clock(), "etape-1", "notes", "1.0.0",
            "storage.read", "notes/1", true, *job.cancel,
            nembra::workflows::system_step_clock().now_ms() + 600'000);
        if (!waited && waited.error() == nembra::workflows::WorkflowCode::Cancelled)
            return std::unexpected(std::string("Parcours arrêté."));
        return std::unexpected(std::string("autre"));
    };
    open();
    type_definition(kDocument);
    approve();
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    // The job puts its question in real time, while the view sees it only at a poll. The loop
    // therefore sleeps a little and polls in turn until the dialog is there.
    while (!dialog()) {
        std::this_thread::sleep_for(5ms);
        poll();
    }
    EXPECT_EQ(dialog()->children[0]->text_content(), "Lire le stockage local");
    ASSERT_TRUE(host->click(*button("Arrêter le parcours")));
    // No gate is closed in this test: the stop itself lets the body return, and settle() then
    // brings its message to the status line.
    host->settle();
    EXPECT_EQ(status(), "Parcours arrêté.");
    poll();
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(WorkflowTab, InputFileOnlyWithAChosenFileAndItsApprovalResetByEdits) {
    open();
    type_definition(kDocument);
    approve();
    ASSERT_TRUE(host->fire(*by_id("workflow-file-node"), "input", std::string("etape-1")));
    // The box can be ticked before there is a file. The tick alone must not make the run receive
    // one.
    ASSERT_TRUE(host->fire(*file_approval(), "change", true));
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    host->settle();
    EXPECT_FALSE(job().input_file.has_value()); // no file chosen, whatever the step and the box say

    const std::filesystem::path chosen = "/home/someone/Documents/rapport.txt";
    ASSERT_TRUE(host->choose_files(*by_id("workflow-local-file"), {chosen}));
    // The earlier tick was not given for this file, so choosing one takes it away.
    EXPECT_FALSE(prop(file_approval(), "checked"));
    ASSERT_TRUE(host->fire(*file_approval(), "change", true));
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    host->settle();
    ASSERT_TRUE(job().input_file.has_value());
    // Path, receiving step and approval, in that order. The path comes from the host's side of the
    // choice.
    EXPECT_EQ(*job().input_file, (WorkflowInputFile{chosen, "etape-1", true}));
    // The page never saw the path: only the name behind its fake folder.
    for (const auto& batch : host->batches())
        EXPECT_EQ(batch.dump().find("/home/someone"), std::string::npos);

    ASSERT_TRUE(host->fire(*by_id("workflow-file-node"), "input", std::string("etape-2")));
    EXPECT_FALSE(prop(file_approval(), "checked"));
    // Changing the step costs the file approval but not that of the run, so the click still starts
    // one. The file is passed with false as its approval, and the view does not hold the run back
    // for it.
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    host->settle();
    EXPECT_EQ(*job().input_file, (WorkflowInputFile{chosen, "etape-2", false}));

    // A page that names a file the host did not choose, and an emptied choice, give no file.
    ASSERT_TRUE(host->fire(*by_id("workflow-local-file"), "change", std::string("C:\\fakepath\\autre.txt")));
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    host->settle();
    EXPECT_FALSE(job().input_file.has_value());
    ASSERT_TRUE(host->choose_files(*by_id("workflow-local-file"), {chosen}));
    // An empty choice replaces the earlier one, so the file chosen just before must be forgotten.
    ASSERT_TRUE(host->choose_files(*by_id("workflow-local-file"), {}));
    ASSERT_TRUE(host->click(*button("Exécuter le parcours")));
    host->settle();
    EXPECT_FALSE(job().input_file.has_value());
}

TEST_F(WorkflowTab, LocalSaveAndLoad) {
    open();
    ASSERT_TRUE(host->click(*button("Sauvegarder sur cet appareil")));
    // The local save's text has no period, unlike those of the run and of the account save. The
    // form is still empty here, which does not parse.
    EXPECT_EQ(status(), "JSON invalide");
    EXPECT_TRUE(saved.empty());
    type_definition(kDocument);
    ASSERT_TRUE(host->click(*button("Sauvegarder sur cet appareil")));
    EXPECT_EQ(status(), "Sauvegarde locale terminée.");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].at("name"), "Deux étapes");

    approve();
    ASSERT_TRUE(host->click(*button("Charger la sauvegarde locale")));
    EXPECT_EQ(status(), "Fichier local illisible.");
    EXPECT_TRUE(prop(approval(), "checked")); // a failed load changes nothing else
    EXPECT_EQ(by_id("desktop-workflow-json")->properties.at("value"), std::string(kDocument));

    // The keys are given as name, then id, and the text area must show them as id, then name,
    // indented by two spaces.
    load_result = Json{{"name", "B"}, {"id", "wf"}};
    ASSERT_TRUE(host->click(*button("Charger la sauvegarde locale")));
    EXPECT_EQ(status(), "Copie locale chargée. Vérifiez avant d’exécuter.");
    EXPECT_EQ(by_id("desktop-workflow-json")->properties.at("value"),
              "{\n  \"id\": \"wf\",\n  \"name\": \"B\"\n}");
    // The loaded text is a new one, so the approval given for the text before it no longer holds.
    EXPECT_FALSE(prop(approval(), "checked"));
}

TEST_F(WorkflowTab, AccountListEnablesOnePushAndAnyPushNeedsAFreshList) {
    open();
    // A failed list keeps the push disabled.
    list_result = AccountListOutcome{std::nullopt, "Connectez votre compte d’abord.", ""};
    gate.close();
    ASSERT_TRUE(host->click(*button("Charger mes parcours du compte")));
    // The account list makes the view busy in the same way as a run, with the stop button as the
    // only one left enabled.
    for (const auto* b : host->find_all_by_tag("button"))
        EXPECT_EQ(disabled(b), b->text_content() != "Arrêter le parcours") << b->text_content();
    gate.release();
    host->settle();
    EXPECT_EQ(status(), "Connectez votre compte d’abord.");
    EXPECT_TRUE(disabled(button("Sauvegarder ce parcours dans mon compte")));
    // The account request's expiry code reads as a sentence.
    list_result = AccountListOutcome{std::nullopt, "SESSION_EXPIRED", ""};
    ASSERT_TRUE(host->click(*button("Charger mes parcours du compte")));
    host->settle();
    EXPECT_EQ(status(), "Session expirée. Reconnectez-vous.");

    // The view keeps the revision and owner of this list and hands them to the next push.
    list_result = AccountListOutcome{AccountSync{7, "user-1"},
                                     "Liste chargée. Vous pouvez sauvegarder ce parcours ; "
                                     "aucun résultat n’est envoyé.",
                                     "{\n  \"revision\": 7\n}"};
    ASSERT_TRUE(host->click(*button("Charger mes parcours du compte")));
    host->settle();
    EXPECT_EQ(host->by_tag("pre")->text_content(), "{\n  \"revision\": 7\n}");
    EXPECT_FALSE(disabled(button("Sauvegarder ce parcours dans mon compte")));

    // The form is still empty, so parsing fails before anything is sent. The list is not used up,
    // and the button stays enabled.
    ASSERT_TRUE(host->click(*button("Sauvegarder ce parcours dans mon compte")));
    EXPECT_EQ(status(), "JSON invalide."); // the account save's text has a period
    EXPECT_FALSE(disabled(button("Sauvegarder ce parcours dans mon compte")));

    type_definition(kDocument);
    push_result = "Les données ont changé sur un autre appareil. Actualisez avant de réessayer.";
    ASSERT_TRUE(host->click(*button("Sauvegarder ce parcours dans mon compte")));
    host->settle();
    EXPECT_EQ(status(), push_result);
    EXPECT_EQ(pushes, std::vector<std::string>{"wf@7/user-1"});
    // The push was refused, and its list is spent all the same: another push needs a new list,
    // which brings the current revision.
    EXPECT_TRUE(disabled(button("Sauvegarder ce parcours dans mon compte")));

    // An abnormal end of either job has its own text.
    throw_in_jobs = true;
    ASSERT_TRUE(host->click(*button("Charger mes parcours du compte")));
    host->settle();
    EXPECT_EQ(status(), "Synchronisation indisponible.");
}

TEST_F(WorkflowTab, StopDuringAnAccountTaskCancelsTheUnusedHandle) {
    open();
    gate.close();
    ASSERT_TRUE(host->click(*button("Charger mes parcours du compte")));
    ASSERT_FALSE(disabled(button("Arrêter le parcours")));
    // No run has taken place, so last_job is empty and the click has no step to interrupt. It must
    // still be accepted and show the same text as during a run.
    ASSERT_TRUE(host->click(*button("Arrêter le parcours")));
    EXPECT_EQ(status(), "Arrêt demandé. Les effets déjà réalisés restent présents.");
    gate.release();
    host->settle();
}

} // namespace
} // namespace nembra::desktop::workflow_view
