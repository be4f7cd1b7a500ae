// Whole runs on installed, signed tools in the sandbox: two steps whose first asks for a storage
// permission that a view thread answers through the run state it polls; a stop during that question; a
// slot that may not ask; and the records each run leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/fixture.hpp"
#include "desktop/workflow_host/helpers.hpp"
#include "desktop/workflow_host/host.hpp"
#include "library/catalogue_source.hpp"
#include "verify/primitives.hpp"

namespace nembra::desktop::workflow_host {
namespace {

namespace fs = std::filesystem;
namespace fx = desktop::testing;
using testing::node;
using testing::OfflineCatalogue;

// The session test tool (or `module`) as `id`, its action "count" declaring `permissions`. The caps tool
// queues the capability request its input names ("capability", "request", "n").
void install(const fs::path& data_dir, const std::string& id, const std::vector<std::string>& permissions,
             const std::string& module = "session") {
    nembra::testing::PackageSpec spec;
    spec.manifest["id"] = id;
    spec.manifest["version"] = "1.0.0";
    spec.manifest["name"] = id;
    // The manifest lists storage.read whatever `permissions` holds; only the action's own list
    // varies. That is why compteur-b, installed with an empty list, runs without raising a
    // question even though its manifest names the permission.
    spec.manifest["permissions"] = Json::array({"storage.read"});
    spec.contract["tool_id"] = id;
    Json action = contract::fixtures::action("count");
    // No property is marked required, so a step may bind just the ones it uses: n1 of the two-step
    // document fills "key" alone and n2 fills "from" alone.
    action["input_schema"] = Json{{"type", "object"},
                                  {"properties",
                                   {{"key", {{"type", "string"}}},
                                    {"from", {{"type", "object"}}},
                                    {"data_base64", {{"type", "string"}}},
                                    {"capability", {{"type", "string"}}},
                                    {"request", {{"type", "object"}}},
                                    {"n", {{"type", "integer"}}}}}};
    action["output_schema"] = Json{
        {"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}}}};
    action["permissions"] = permissions;
    // This replaces the whole action list, so "count" is the one action a tool offers; a reference
    // such as "compteur-b.absent" then names nothing.
    spec.contract["actions"] = Json::array({action});
    spec.module = fx::wasm_bytes(module);
    fx::install_package(data_dir, spec);
}

// What the view does every 100 ms, on a thread of its own: it copies the run state and answers each new
// question with `answer` (none: leaves it open).
class ViewPoll {
public:
    using Answer = std::function<void(RunControl&, const ConsentRequest&)>;
    // The thread starts in the constructor body rather than in the initialiser list, when the
    // mutex, the list and the stop flag it uses already exist.
    ViewPoll(RunControl& control, Answer answer) : control_(control), answer_(std::move(answer)) {
        thread_ = std::thread([this] {
            std::string last;
            while (!stop_) {
                RunSnapshot s = control_.snapshot();
                // An open question shows up again at each poll until it is settled; comparing its
                // id with the last one seen keeps it from being recorded and answered twice.
                if (s.consent && s.consent->request_id != last) {
                    last = s.consent->request_id;
                    {
                        // The question is recorded before it is answered, so a test that reads
                        // questions() after the run has gone on finds it there. The lock ends
                        // before the callback, which therefore never runs with `mutex_` held.
                        std::lock_guard lock(mutex_);
                        questions_.push_back(*s.consent);
                    }
                    answer_(control_, *s.consent);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // Raises the flag, then waits for the loop to notice it, which can take one sleep of 100 ms.
    // Without the join, destroying a running std::thread would end the process, and the loop would
    // go on using members that are gone.
    ~ViewPoll() {
        stop_ = true;
        thread_.join();
    }
    // Returns a copy made under the lock, so the caller can index it while the poll thread still
    // appends.
    std::vector<ConsentRequest> questions() {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    // Held by reference: the tests declare the RunControl before the ViewPoll, so it is destroyed
    // after the thread has been joined.
    RunControl& control_;
    Answer answer_;
    std::mutex mutex_;
    std::vector<ConsentRequest> questions_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WorkflowRunOnTools : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so installed tools, stored data and run
    // records start afresh in a new folder.
    void SetUp() override {
        install(dir_.path(), "compteur-a", {"storage.read"});
        install(dir_.path(), "compteur-b", {});
        config_ = testing::config_for(dir_.path());
        // Copies the system services into an object of its own before the catalogue is replaced,
        // which leaves the shared set as it was. The other services stay the real ones.
        auto services = std::make_shared<RunServices>(*system_run_services());
        services->catalogue =
            [](const DesktopConfig&) -> std::expected<std::unique_ptr<library::Catalogue>, std::string> {
            // Offline runs: only the revocation check is asked, and it passes.
            return std::make_unique<OfflineCatalogue>();
        };
        services_ = services;
    }
    // n1 (compteur-a, asks for storage.read "note") then n2 (compteur-b, fed from n1).
    Json two_steps() const {
        Json doc = testing::document(0);
        doc["nodes"].push_back(node("n1", "compteur-a.count", Json{{"/key", {{"value", "note"}}}}));
        doc["nodes"].push_back(
            node("n2", "compteur-b.count", Json{{"/from", {{"from_node", "n1"}, {"source_pointer", ""}}}}));
        // The edge repeats the dependency that n2's binding already has on n1.
        doc["edges"].push_back(Json{{"from", "n1"}, {"to", "n2"}});
        return doc;
    }
    // The consent slot is a parameter so that a test can pass another one than the control's own.
    // The braces evaluate from left to right, so begin_run() comes before progress().
    std::expected<RunOutcome, std::string> run(RunControl& control, const ConsentSlotHandle& consent) {
        RunJob job{config_, two_steps(), std::nullopt, control.begin_run(), control.progress(),
                   consent, services_};
        // Blocks the test thread until the run ends, which is why the question has to be answered
        // from the ViewPoll thread.
        return run_workflow_job(std::move(job));
    }
    // Text that does not parse gives a null Json in place of an error to unwrap.
    Json record() const {
        return common::parse_strict(testing::read_bytes(dir_.path() / "workflow.last-run.v1.json"))
            .value_or(Json());
    }

    testing::TempDir dir_;
    DesktopConfig config_;
    std::shared_ptr<const RunServices> services_;
};

TEST_F(WorkflowRunOnTools, TwoStepsWithAConsentAnsweredFromTheView) {
    RunControl control;
    ViewPoll view(control,
                  [](RunControl& c, const ConsentRequest& q) { c.answer(q.request_id, true, q.scope); });
    auto result = run(control, control.consent());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(run_end_texts(result).status_line, "État : Completed");
    EXPECT_EQ(result->outputs["n2"], (Json{{"a", 0}, {"b", 1}}));
    // Two steps but one question, since compteur-b's action declares no permission. The assertion
    // is fatal because the next line reads element 0.
    ASSERT_EQ(view.questions().size(), 1u);
    const ConsentRequest q = view.questions()[0];
    EXPECT_EQ((std::vector<std::string>{q.node_id, q.tool_id, q.version, q.permission}),
              (std::vector<std::string>{"n1", "compteur-a", "1.0.0", "storage.read"}));
    EXPECT_TRUE(q.free_scope);
    // The progress lines remain readable after the run, two for each step, and n2 starts only once
    // n1 has finished.
    EXPECT_EQ(control.snapshot().progress_lines,
              (std::vector<std::string>{"n1 : en cours", "n1 : terminé", "n2 : en cours", "n2 : terminé"}));
    EXPECT_EQ(control.snapshot().consent, std::nullopt);
    const Json r = record();
    EXPECT_EQ(r["status"], "Completed");
    // The saved journal must equal the one obtained by converting the returned outcome, so the
    // file and the caller tell the same story.
    EXPECT_EQ(r["journal"], nembra::workflows::outcome_to_json(*result)["journal"]);
    EXPECT_TRUE(fs::is_directory(dir_.path() / "data"));
}

// A damaged storage record of the step's tool: an allowed request sets it aside and the run tells it once
// with its status; a refused one leaves it as it is and the run fails as it would without it.
TEST_F(WorkflowRunOnTools, ADamagedStorageRecordIsSetAsideOnlyWhenTheStepIsAllowed) {
    install(dir_.path(), "memo-a", {"storage.read"}, "caps");
    // One step whose tool reads its stored "note".
    Json doc = testing::document(0);
    // "capability", "request" and "n" tell the caps tool to queue one storage.read request for the
    // key "note".
    doc["nodes"].push_back(node("n1", "memo-a.count",
                                Json{{"/key", {{"value", "note"}}},
                                     {"/capability", {{"value", "storage.read"}}},
                                     {"/request", {{"value", {{"key", "note"}}}}},
                                     {"/n", {{"value", 1}}}}));
    const fs::path folder = dir_.path() / "data" / "memo-a";
    // The file name is the SHA-256 of "local" in hex, followed by ".json". It has to be the name
    // the run opens; otherwise the damaged text would not be read and the allowed pass would find
    // nothing set aside.
    const fs::path stored = folder / (verify::sha256_hex(std::string_view("local")) + ".json");
    // Cut off inside a member name, so it cannot parse as JSON.
    const std::string damaged = "{\"format\":1,\"revis";
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "refused");
        // Each pass starts from a folder that holds the damaged file alone, so nothing left by one
        // answer can affect the other. remove_all accepts a folder that does not exist yet.
        fs::remove_all(folder);
        fs::create_directories(folder);
        testing::write_bytes(stored, damaged);
        RunControl control;
        ViewPoll view(control, [allow](RunControl& c, const ConsentRequest& q) {
            c.answer(q.request_id, allow, q.scope);
        });
        RunJob job{config_,           doc,      std::nullopt, control.begin_run(), control.progress(),
                   control.consent(), services_};
        auto result = run_workflow_job(std::move(job));
        // A refusal is still a run with an outcome: `result` holds a value in both passes, and
        // only its status differs.
        ASSERT_TRUE(result) << result.error();
        // Collects names that begin with "<hash>.json.damaged-". The original file lacks that
        // ending and is not counted, and whatever follows the dash is left open.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(stored.filename().string() + ".damaged-"))
                aside.push_back(entry.path());
        const std::string status = run_end_texts(result).status_line;
        if (!allow) {
            EXPECT_NE(result->status, nembra::workflows::WorkflowCode::Completed);
            EXPECT_EQ(status.find("stockage"), std::string::npos) << status;
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(testing::read_bytes(stored), damaged);
            continue;
        }
        EXPECT_EQ(status,
                  "État : Completed — Le stockage de l’outil était illisible : il a été mis de côté et "
                  "l’outil repart d’un stockage vide.");
        ASSERT_EQ(aside.size(), 1u);
        // Setting aside keeps the bytes: the damaged text is found unchanged under its new name.
        EXPECT_EQ(testing::read_bytes(aside.front()), damaged);
        EXPECT_EQ(record()["status"], "Completed");
        // replace_extension changes the path in place, hence the copy of `stored`; the result is
        // "<hash>.lock" beside the record.
        EXPECT_TRUE(fs::exists(fs::path(stored).replace_extension("lock")));
    }
}

// The view cancels instead of answering, so the question never gets a reply and the run has to end
// its wait through the stop alone. The stop yields an outcome with status Cancelled, not an error.
TEST_F(WorkflowRunOnTools, StopDuringAConsentQuestion) {
    RunControl control;
    ViewPoll view(control, [](RunControl& c, const ConsentRequest&) { c.cancel_latest(); });
    auto result = run(control, control.consent());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, nembra::workflows::WorkflowCode::Cancelled);
    EXPECT_EQ(record()["status"], "Cancelled");
    EXPECT_EQ(control.snapshot().consent, std::nullopt);
    // The run has already recorded its own end, so nothing is left to recover.
    EXPECT_EQ(recover_interrupted_run(config_), false);
}

TEST_F(WorkflowRunOnTools, ASlotThatMayNotAskRefusesWithoutAQuestion) {
    RunControl control;
    ViewPoll view(control, [](RunControl&, const ConsentRequest&) { ADD_FAILURE() << "asked"; });
    ConsentSlotHandle silent(false);
    auto result = run(control, silent);
    ASSERT_TRUE(result) << result.error();
    // The exact failure code is left open here; what counts is that the run did not complete and
    // that the record below carries the same status as the outcome.
    EXPECT_NE(result->status, nembra::workflows::WorkflowCode::Completed);
    EXPECT_TRUE(view.questions().empty());
    EXPECT_EQ(record()["status"], nembra::workflows::outcome_to_json(*result)["status"]);
}

// A document that does not match the installed tools gives an error without an outcome, yet the
// last-run record is still written, as Failed.
TEST_F(WorkflowRunOnTools, ADocumentThatDoesNotFitTheToolsIsRefused) {
    RunControl control;
    Json doc = two_steps();
    doc["nodes"][1]["action_ref"] = "compteur-b.absent";
    RunJob job{config_,           doc,      std::nullopt, control.begin_run(), control.progress(),
               control.consent(), services_};
    auto result = run_workflow_job(std::move(job));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Paramètres ou liaisons incompatibles");
    EXPECT_EQ(record()["status"], "Failed");
}

TEST_F(WorkflowRunOnTools, TheInputFileReachesItsStep) {
    RunControl control;
    ViewPoll view(control,
                  [](RunControl& c, const ConsentRequest& q) { c.answer(q.request_id, true, q.scope); });
    testing::write_bytes(dir_.path() / "entree.txt", "Bonjour");
    RunJob job{config_,
               two_steps(),
               WorkflowInputFile{dir_.path() / "entree.txt", "n2", true},
               control.begin_run(),
               control.progress(),
               control.consent(),
               services_};
    auto result = run_workflow_job(std::move(job));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, nembra::workflows::WorkflowCode::Completed);

    // Same file and same step, with only the approval flag changed to false.
    RunJob refused{config_,
                   two_steps(),
                   WorkflowInputFile{dir_.path() / "entree.txt", "n2", false},
                   control.begin_run(),
                   control.progress(),
                   control.consent(),
                   services_};
    // Read after the first run, so these bytes are its Completed record. A missing approval must
    // leave them alone, unlike a document that does not fit the tools, which records Failed.
    const std::string before = testing::read_bytes(dir_.path() / "workflow.last-run.v1.json");
    auto not_approved = run_workflow_job(std::move(refused));
    ASSERT_FALSE(not_approved);
    EXPECT_EQ(not_approved.error(), "Autorisez la lecture locale du fichier avant de lancer le parcours.");
    EXPECT_EQ(testing::read_bytes(dir_.path() / "workflow.last-run.v1.json"), before);
}

} // namespace
} // namespace nembra::desktop::workflow_host
