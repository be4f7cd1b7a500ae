// A run's preparation and its last-run record: the checks before the tools, the record's final status,
// the run lock held by another process, and the recovery of a run whose process was killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/workflow_host/helpers.hpp"
#include "desktop/workflow_host/host.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "library/catalogue_source.hpp"
#include "platform/files.hpp"
#include "workflows/codes.hpp"

// Runs whole workflows through start_workflow_run in a private data folder and checks both the
// text returned and the record file left behind. The catalogue factory is replaced by one that
// fails with a known text or gives an offline catalogue, so a test can tell how far a run got.
// Recovery is tested on records written by hand, and on one left by a child process that is killed
// midway. The child talks over two pipes: its "running" line says the lock is held and the record
// written, and closing its input lets it finish.
extern char** environ;

namespace nembra::desktop::workflow_host {
namespace {

using namespace testing;

const std::string kBusy = "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.";

// A document of exactly `bytes` compact bytes.
Json document_of_size(std::size_t bytes) {
    // The document is first measured with an empty text, then filled up with letters that take one
    // byte each in compact JSON. `bytes` must be at least the size of that empty form, as the
    // subtraction is unsigned.
    Json doc = with_literal("/text", "");
    doc["nodes"][0]["input_bindings"]["/text"]["value"] = std::string(bytes - compact_size(doc), 'a');
    return doc;
}

// Unlike document(), where the nodes share one tool, each node here names its own, so the number
// of nodes is also the number of tools.
Json tools_document(std::size_t tools) {
    Json doc = document(0);
    for (std::size_t i = 0; i < tools; ++i)
        doc["nodes"].push_back(node("n" + std::to_string(i), "outil-" + std::to_string(i) + ".run"));
    return doc;
}

class RunRecordTest : public ::testing::Test {
protected:
    // Only the catalogue factory is set here. With `cancelled`, the stop is requested before the
    // run starts, so it is already in place at the first point where the run looks for one.
    std::expected<RunOutcome, std::string> run(const Json& doc, bool cancelled = false) {
        auto cancel = std::make_shared<RunCancel>();
        if (cancelled) nembra::workflows::cancel_run(*cancel);
        RunServices services;
        // The lambda reads the fixture's switch when the run calls it, so a test can change
        // `catalogue_fails_` between two runs.
        services.catalogue =
            [this](const DesktopConfig&) -> std::expected<std::unique_ptr<library::Catalogue>, std::string> {
            if (catalogue_fails_) return std::unexpected(std::string("Catalogue de test"));
            // The checks before the tools never reach the catalogue.
            return std::make_unique<OfflineCatalogue>("Liste de révocation de test");
        };
        return start_workflow_run(config_, doc, true, cancel, std::make_shared<RunProgressLog>(),
                                  ConsentSlotHandle(), services);
    }
    // A record that is absent or does not parse comes back as null, so the status comparisons then
    // fail instead of the read throwing.
    Json record() { return common::parse_strict(read_bytes(record_path())).value_or(Json()); }
    fs::path record_path() const { return dir_.path() / "workflow.last-run.v1.json"; }

    TempDir dir_;
    // Members are initialised in the order they are declared, so this has to stay below `dir_`,
    // whose path it reads.
    DesktopConfig config_ = config_for(dir_.path());
    bool catalogue_fails_ = true;
};

TEST_F(RunRecordTest, ChecksBeforeTheToolsAndTheRecordTheyLeave) {
    Json invalid = document();
    invalid["nodes"][0].erase("action_ref");
    struct Case {
        const char* name;
        Json doc;
        bool catalogue_fails;
        bool cancelled;
        std::string expected;
        std::string status;
    };
    const std::string passed = "Catalogue de test"; // the checks passed and the catalogue was built
    // The limits are tested on both sides: 1,048,576 bytes pass and one more is refused, as with
    // 50 and 51 nodes and 100 and 101 edges. A row whose factory succeeds lets the run go on to
    // the tools themselves.
    const std::vector<Case> cases = {
        {"1,048,576 compact bytes", document_of_size(1'048'576), true, false, passed, "Failed"},
        {"1,048,577 compact bytes", document_of_size(1'048'577), true, false, std::string(text::too_large),
         "Failed"},
        {"not a workflow", invalid, true, false, std::string(text::invalid_workflow), "Failed"},
        {"50 nodes and 100 edges", document(50, 100), true, false, passed, "Failed"},
        {"51 nodes", document(51), true, false, std::string(text::limit_exceeded), "Failed"},
        {"101 edges", document(1, 101), true, false, std::string(text::limit_exceeded), "Failed"},
        {"no node", document(0), true, false, std::string(text::add_a_step), "Failed"},
        {"nine tools", tools_document(9), false, false, std::string(text::eight_tools), "Failed"},
        {"eight tools, stopped before the first", tools_document(8), false, true,
         std::string(text::run_stopped), "Cancelled"},
        {"a.x, a.y and a count as one tool among eight",
         [] {
             // Seven tools plus "a" make eight. Counting "a.x", "a.y" and "a" separately would
             // make ten and give the eight-tools text, so the expected "Outil non installé." shows
             // that the count was passed. The added nodes get the ids a7, a8 and a9, from the
             // array's size before each push.
             Json doc = tools_document(7);
             for (auto ref : {"a.x", "a.y", "a"})
                 doc["nodes"].push_back(node(std::string("a") + std::to_string(doc["nodes"].size()), ref));
             return doc;
         }(),
         false, false, "Outil non installé.", "Failed"},
        {"a failure while stopped is recorded as cancelled", document(51), true, true,
         std::string(text::limit_exceeded), "Cancelled"},
    };
    for (const auto& c : cases) {
        catalogue_fails_ = c.catalogue_fails;
        auto result = run(c.doc, c.cancelled);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        const std::string bytes = read_bytes(record_path());
        // The journal is empty because these runs end before any step. The members stand in sorted
        // order here, while a recovered record begins with its run id, as the recovery test shows.
        EXPECT_TRUE(bytes.starts_with("{\"journal\":[],\"run_id\":\"")) << c.name << ": " << bytes;
        const Json r = record();
        EXPECT_EQ(r["status"], c.status) << c.name;
        EXPECT_EQ(r["run_id"].get<std::string>().size(), 32u) << c.name;
    }
}

TEST(RunEndTextsTest, StatusLineAndResults) {
    using Result = std::optional<std::expected<RunOutcome, std::string>>;
    using nembra::workflows::WorkflowCode;
    const RunOutcome completed{WorkflowCode::Completed, Json::object(), {}};
    // A run that did not complete still shows its results: the output and the journal event of n1
    // have to appear in the text.
    const RunOutcome denied{WorkflowCode::PermissionDenied,
                            Json{{"n1", {{"v", 1}}}},
                            {{"n1", WorkflowCode::Completed, 1, 5, false}}};
    // The byte 0xff is not valid UTF-8, so this outcome has no JSON text. The status line must
    // still be given, with the results left empty.
    const RunOutcome bad_text{WorkflowCode::Completed, Json{{"x", "\xff"}}, {}};
    struct Case {
        Result result;
        std::string status;
        std::string results;
    };
    // The first row is a run that ended without any result, the second one that ended with an
    // error, whose text becomes the status line unchanged.
    const std::vector<Case> cases = {
        {std::nullopt, "Exécution interrompue.", ""},
        {std::expected<RunOutcome, std::string>(std::unexpected(std::string("Paquet refusé"))),
         "Paquet refusé", ""},
        {completed, "État : Completed", nembra::workflows::outcome_to_json(completed).dump(2)},
        {denied, "État : PermissionDenied", nembra::workflows::outcome_to_json(denied).dump(2)},
        {bad_text, "État : Completed", ""},
    };
    for (const auto& c : cases) {
        const RunEndTexts texts = run_end_texts(c.result);
        EXPECT_EQ(texts.status_line, c.status);
        EXPECT_EQ(texts.results_text, c.results);
    }
}

TEST_F(RunRecordTest, RecoveryOfARecordLeftRunning) {
    const std::string id(32, 'a');
    const std::string event =
        R"({"node_id":"n0","status":"COMPLETED","attempt":1,"at_ms":5,"may_have_effects":false})";
    // Joins n copies of the same event with commas, putting one before each copy but the first, so
    // events(2) is "[event,event]".
    auto events = [&](std::size_t n) {
        std::string list = "[";
        for (std::size_t i = 0; i < n; ++i)
            list += (i ? "," : "") + event;
        return list + "]";
    };
    struct Case {
        const char* name;
        std::optional<std::string> file; // none: no record
        std::expected<bool, std::string> expected;
        std::optional<std::string> after; // none: unchanged
    };
    const std::string journal = events(1);
    // Only the exact status "running" is recovered; "Running" and "running " are left alone. The
    // journal may hold 256 events, and with 257 the record is refused. The recovered text differs
    // from the sorted input in its member order too, so the comparison of bytes covers the layout.
    // A refused record must stay as it was.
    const std::vector<Case> cases = {
        {"no record", std::nullopt, false, std::nullopt},
        {"left running (sorted members)",
         R"({"journal":)" + journal + R"(,"run_id":")" + id + R"(","status":"running"})", true,
         R"({"run_id":")" + id + R"(","status":"Cancelled","journal":)" + journal + "}"},
        {"256 events", R"({"run_id":")" + id + R"(","status":"running","journal":)" + events(256) + "}", true,
         R"({"run_id":")" + id + R"(","status":"Cancelled","journal":)" + events(256) + "}"},
        {"completed", R"({"journal":[],"run_id":")" + id + R"(","status":"Completed"})", false, std::nullopt},
        {"Running", R"({"journal":[],"run_id":")" + id + R"(","status":"Running"})", false, std::nullopt},
        {"trailing space", R"({"journal":[],"run_id":")" + id + R"(","status":"running "})", false,
         std::nullopt},
        {"257 events", R"({"run_id":")" + id + R"(","status":"running","journal":)" + events(257) + "}",
         std::unexpected(std::string(text::journal_invalid)), std::nullopt},
        {"65-byte run id", R"({"journal":[],"run_id":")" + std::string(65, 'a') + R"(","status":"running"})",
         std::unexpected(std::string(text::journal_invalid)), std::nullopt},
        {"extra member", R"({"journal":[],"run_id":"a","status":"running","x":1})",
         std::unexpected(std::string(text::journal_invalid)), std::nullopt},
        {"event with an extra member",
         R"({"journal":[{"node_id":"n","status":"s","attempt":1,"at_ms":1,"may_have_effects":false,"x":1}],"run_id":"a","status":"running"})",
         std::unexpected(std::string(text::journal_invalid)), std::nullopt},
        {"text after the object", R"({"journal":[],"run_id":"a","status":"running"} x)",
         std::unexpected(std::string(text::journal_invalid)), std::nullopt},
    };
    for (const auto& c : cases) {
        // The record of the case before has to go first, or the "no record" case would find it.
        fs::remove(record_path());
        if (c.file) write_bytes(record_path(), *c.file);
        EXPECT_EQ(recover_interrupted_run(config_), c.expected) << c.name;
        if (c.file)
            EXPECT_EQ(read_bytes(record_path()), c.after.value_or(*c.file)) << c.name;
        else
            EXPECT_FALSE(fs::exists(record_path())) << c.name;
        // Once only: the next mounting finds nothing to do.
        if (c.expected && *c.expected) {
            // The outer condition first asks whether a value rather than an error was expected,
            // then whether that value was true, so this runs only after a real recovery.
            EXPECT_EQ(recover_interrupted_run(config_), false) << c.name;
        }
    }
}

// The child process of run_child.cpp: a run holding the lock, paused in the middle.
class RunningChild {
public:
    // If a pipe or the spawn fails, `pid_` stays or becomes -1 and nothing is thrown. The test
    // notices through line(), which then does not return "running".
    explicit RunningChild(const fs::path& data_dir) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
        // writing end of its own input, closing ours would never show it an end of file and it
        // would wait for ever.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {NEMBRA_WORKFLOW_CHILD, data_dir.string()};
        // The pointers lead into the strings of `args`, which must neither change nor go away
        // before the spawn. The list ends with a null pointer, as the call requires.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates on descriptors 0 and 1 do not inherit close-on-exec, so these two stay
        // open in the new program.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The child has its own copies now, so the parent gives up the two ends it does not use.
        // Keeping the writing end of the output open would hide the child's exit from a reader.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Ends the child even when an assertion left the test early. After an earlier wait() `pid_` is
    // -1, so no signal goes to a process number that may have been reused.
    ~RunningChild() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    // The next line the child writes; empty when none comes within a minute.
    std::string line() {
        std::string text;
        char c = 0;
        // The minute is counted afresh for each byte. Reading one byte at a time leaves whatever
        // follows the newline in the pipe for the next call.
        pollfd p{stdout_, POLLIN, 0};
        while (::poll(&p, 1, 60'000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }
    // The child's read then returns 0, its loop ends and its run goes on to fail. Setting -1 keeps
    // the destructor from closing the same descriptor twice.
    void close_input() {
        ::close(stdin_);
        stdin_ = -1;
    }
    // Needs a child that has started, which the test makes sure of by reading "running" first.
    void kill() { ::kill(pid_, SIGKILL); }
    // Returns the raw status, to be read with macros such as WIFSIGNALED; 0 is a normal exit with
    // code 0. The child is reaped once, and a further call returns 0 at once.
    int wait() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
};

TEST_F(RunRecordTest, ASecondProcessHoldingTheLockGetsTheLockTextAndTheRecordIsUntouched) {
    RunningChild child(dir_.path());
    // Reading the record before this line arrives would race with the child, which may not have
    // written it yet.
    ASSERT_EQ(child.line(), "running");
    const std::string running = read_bytes(record_path());
    ASSERT_EQ(record()["status"], "running");

    // The factory in this process is set to fail with its own text, so getting the busy text shows
    // that the lock is tried before the catalogue is built.
    auto second = run(document());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kBusy);
    EXPECT_EQ(read_bytes(record_path()), running);
    // A view mounted meanwhile never marks a live run as interrupted.
    EXPECT_EQ(recover_interrupted_run(config_), false);
    EXPECT_EQ(read_bytes(record_path()), running);

    child.close_input();
    EXPECT_EQ(child.line(), "Catalogue fermé");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(record()["status"], "Failed");
    // The same run id shows that the child finished its own record and did not start another.
    EXPECT_EQ(record()["run_id"], common::parse_strict(running).value()["run_id"]);
}

TEST_F(RunRecordTest, ARunKilledMidwayIsRecoveredOnceAsCancelled) {
    RunningChild child(dir_.path());
    ASSERT_EQ(child.line(), "running");
    const Json running = record();
    // SIGKILL cannot be caught, so the child gets no chance to write a final status and the record
    // still says "running".
    child.kill();
    // Waiting here matters beyond the check: once the child is reaped its descriptors are closed,
    // so recovery does not meet a process that is still going away.
    EXPECT_TRUE(WIFSIGNALED(child.wait()));

    EXPECT_EQ(recover_interrupted_run(config_), true);
    // The run id is kept and the journal is empty, as the child was paused before any step.
    EXPECT_EQ(read_bytes(record_path()), R"({"run_id":")" + running["run_id"].get<std::string>() +
                                             R"(","status":"Cancelled","journal":[]})");
    EXPECT_EQ(recover_interrupted_run(config_), false);
    // The lock died with the process: a new run takes it.
    EXPECT_EQ(run(document()).error(), "Catalogue de test");
}

} // namespace
} // namespace nembra::desktop::workflow_host
