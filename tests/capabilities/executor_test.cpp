// The executor with fake dialogs, clipboard and clock: recorded answers, decisions, limits, audit
// entries, picked files and handles, validity after the operation, and dropping a waiting execution.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "capabilities/executor.hpp"
#include "capabilities/temp_dir.hpp"

namespace nembra::capabilities {
namespace {

using testing::TempDir;

const InstanceKey kA{"text-tools", "1.0.0", 1};
// A well-formed UUID, used by run() unless a test passes its own id; a malformed one is rejected
// with INVALID_INPUT.
const std::string kId = "00000000-0000-4000-8000-000000000001";

// Counts each dialog shown and records the proposed name, so a test can prove that a request
// failed before any dialog opened. An empty pick or save acts as a cancelled dialog.
struct FakeDialogs : FileDialogs {
    std::optional<Path> pick;
    std::optional<Path> save;
    std::function<void()> during; // runs while the dialog is "open"
    int shown = 0;
    std::string proposed;
    std::expected<std::optional<Path>, DialogFailed> pick_file() override {
        ++shown;
        if (during) during();
        return pick;
    }
    std::expected<std::optional<Path>, DialogFailed> save_file(std::string_view name) override {
        ++shown;
        proposed = name;
        if (during) during();
        return save;
    }
};

// The text is stored before the hook runs, so whatever the hook changes happens after the write
// has taken effect. Tests of late expiry depend on that order.
struct FakeClipboard : Clipboard {
    std::string text;
    int writes = 0;
    std::function<void()> during;
    bool set_text(std::string_view t) override {
        text = t;
        ++writes;
        if (during) during();
        return true;
    }
};

// Gives each test a fresh broker with a temporary storage root, every permission the tests need
// and a clock that moves only when told to. Expiry can then be tested to the millisecond without
// sleeping.
struct ExecutorFixture : ::testing::Test {
    TempDir dir;
    CapabilityBroker broker;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    // Shared with the now_ms callback, which keeps it alive as long as the services do. It is
    // atomic because it can be advanced from a hook while an operation is in progress.
    std::shared_ptr<std::atomic<std::uint64_t>> clock =
        std::make_shared<std::atomic<std::uint64_t>>(1'000'000);

    void SetUp() override {
        broker.context.services->dialogs = dialogs;
        broker.context.services->clipboard = clipboard;
        broker.context.services->now_ms = [c = clock] { return c->load(); };
        broker.context.storage->root = *ensure_plain_dir(dir.path() / "tools");
        broker.policy.set_declared_permissions(kA, {0, 1, 2, 3, 4, 5, 6});
        broker.policy.register_session(kA);
    }

    // Leaving out the consent means the user gave no fresh answer, so the call can succeed only
    // through a grant that already exists.
    core::CapabilityOutcome run(std::string capability, Json payload, ConsentAnswer consent = std::nullopt,
                                std::string id = kId) {
        return run_capability_blocking(
            CapabilityRequest{std::move(id), std::move(capability), std::move(payload)}, consent, broker, kA,
            false);
    }
    std::string code(const core::CapabilityOutcome& o) { return o ? std::string("OK") : o.error().code; }
    // Needs at least one audit entry, since back() on an empty log is undefined. Tests that expect
    // no entry use audits() instead.
    AuditOutcome last_audit() { return broker.policy.audit.entries().back().outcome; }
    std::size_t audits() { return broker.policy.audit.entries().size(); }
};

TEST_F(ExecutorFixture, RefusalIsRememberedWithoutAPrompt) {
    EXPECT_EQ(code(run("storage.read", {{"key", "a"}}, ConsentChoice::refuse())), "PERMISSION");
    EXPECT_EQ(last_audit(), AuditOutcome::Refused);
    // Asks the policy directly, to show that the refusal was stored for this key and did not just
    // end that one request.
    EXPECT_EQ(broker.policy.decide(kA, Permission::StorageRead, RequestScope::storage_key("a"), 0),
              Decision::Deny);
    EXPECT_EQ(code(run("storage.read", {{"key", "a"}})), "PERMISSION");
    // Both attempts are logged: the refusal itself and the later request it blocked.
    EXPECT_EQ(audits(), 2u);
}

// An unknown capability, a handle that is not a string and an undeclared permission all stop
// before the decision. Although each call carries an "allow", none leaves an audit entry or a
// grant behind.
TEST_F(ExecutorFixture, FailuresBeforeThePayloadLeaveNoAudit) {
    EXPECT_EQ(code(run("storage.erase", {{"key", "a"}}, ConsentChoice::allow_once())), "PERMISSION");
    EXPECT_EQ(code(run("file.read", {{"handle", 1}}, ConsentChoice::allow_once())), "INVALID_HANDLE");
    // Narrows the declared set so that storage.write is no longer in it. The user's answer cannot
    // add a permission the tool did not declare.
    broker.policy.set_declared_permissions(kA, {3});
    EXPECT_EQ(code(run("storage.write", {{"key", "a"}}, ConsentChoice::allow_once())), "PERMISSION");
    EXPECT_EQ(audits(), 0u);
    EXPECT_TRUE(broker.policy.grants().empty());
}

TEST_F(ExecutorFixture, OnceAndSessionGrants) {
    EXPECT_TRUE(run("storage.write", {{"key", "a"}, {"value", 1}}, ConsentChoice::allow_once()));
    // The single-use grant went with the first write, so the same key without an answer is back to
    // needing consent.
    EXPECT_EQ(code(run("storage.write", {{"key", "a"}, {"value", 2}})), "PERMISSION");
    EXPECT_EQ(last_audit(), AuditOutcome::NeedsConsent);
    EXPECT_TRUE(run("storage.write", {{"key", "a"}, {"value", 3}}, ConsentChoice::allow_for_session()));
    // The session grant was given at 1,000,000. At 1,299,999 it still works, and one millisecond
    // later, at 1,300,000, it does not: the end of the lifetime is excluded, and using the grant
    // in between does not extend it.
    clock->fetch_add(299'999);
    EXPECT_TRUE(run("storage.write", {{"key", "a"}, {"value", 4}}));
    // The grant covers key "a" only, so key "b" is refused while that grant is still valid.
    EXPECT_EQ(code(run("storage.write", {{"key", "b"}, {"value", 4}})), "PERMISSION");
    clock->fetch_add(1);
    EXPECT_EQ(code(run("storage.write", {{"key", "a"}, {"value", 5}})), "PERMISSION");
    auto read = run("storage.read", {{"key", "a"}}, ConsentChoice::allow_once());
    ASSERT_TRUE(read);
    // Reads back 4, the last write that was allowed; the refused write of 5 left the stored value
    // alone.
    EXPECT_EQ(*read, (Json{{"value", 4}}));
    EXPECT_EQ(last_audit(), AuditOutcome::Succeeded);
}

TEST_F(ExecutorFixture, ClipboardNeedsTheAnswersActivation) {
    EXPECT_TRUE(run("clipboard.write", {{"text", "bonjour"}}, ConsentChoice::allow_for_session()));
    EXPECT_EQ(clipboard->text, "bonjour");
    // A session grant exists, but without a fresh "allow" there is no activation.
    EXPECT_EQ(code(run("clipboard.write", {{"text", "encore"}})), "PERMISSION");
    EXPECT_EQ(clipboard->writes, 1);
    // The activation that came with the "allow" must not remain after its write, or a later call
    // could use it without the user.
    EXPECT_EQ(broker.policy.activation_count(), 0u);
}

TEST_F(ExecutorFixture, PayloadAndResultLimits) {
    Json big{{"key", "a"}, {"value", ""}};
    // With an empty value the compact JSON is 22 bytes, and each 'x' adds exactly one because it
    // needs no escaping. Filling with kResultLimit + 1 - 22 characters gives a payload one byte
    // over the limit, as the next line confirms.
    big["value"] = std::string(kResultLimit + 1 - common::write_compact(big)->size(), 'x');
    ASSERT_EQ(common::write_compact(big)->size(), kResultLimit + 1);
    EXPECT_EQ(code(run("storage.write", big, ConsentChoice::allow_once())), "QUOTA");
    EXPECT_EQ(last_audit(), AuditOutcome::Failed);

    // The limit for file.save is measured on the whole JSON payload: the content here decodes to
    // three bytes, and the extra "pad" field alone brings the payload to kMaxFileBytes, then one
    // byte past it.
    Json save{{"data_base64", "AAAA"}, {"pad", ""}};
    std::size_t base = common::write_compact(save)->size();
    save["pad"] = std::string(kMaxFileBytes - base, 'p');
    dialogs->save = dir.path() / "saved.bin";
    EXPECT_TRUE(run("file.save", save, ConsentChoice::allow_once()));
    save["pad"] = std::string(kMaxFileBytes - base + 1, 'p');
    EXPECT_EQ(code(run("file.save", save, ConsentChoice::allow_once())), "QUOTA");

    // A result of exactly 1 MiB passes, one byte more is QUOTA ({"value":...} adds 10 bytes). Values that
    // large come from another host sharing the tool's storage: a tool's own write payload is bounded.
    auto store = *ToolStore::make("local", kA.tool_id, *broker.context.storage);
    // The two quotes and kResultLimit - 12 letters make a value of kResultLimit - 10 bytes. The 10
    // bytes of {"value":} around it bring the result to exactly kResultLimit.
    ASSERT_TRUE(store_write(store, "r", "\"" + std::string(kResultLimit - 12, 'v') + "\""));
    EXPECT_TRUE(run("storage.read", {{"key", "r"}}, ConsentChoice::allow_once()));
    ASSERT_TRUE(store_write(store, "r", "\"" + std::string(kResultLimit - 11, 'v') + "\""));
    EXPECT_EQ(code(run("storage.read", {{"key", "r"}}, ConsentChoice::allow_once())), "QUOTA");
}

// The bad id is logged as Failed and not as Refused: the user's "allow" was accepted, and it was
// the operation that could not go ahead.
TEST_F(ExecutorFixture, RequestIdMustBeAUuidEvenWhenGranted) {
    EXPECT_EQ(code(run("storage.read", {{"key", "a"}}, ConsentChoice::allow_for_session(), "abc")),
              "INVALID_INPUT");
    EXPECT_EQ(last_audit(), AuditOutcome::Failed);
}

TEST_F(ExecutorFixture, PickedFileBecomesAHandleForReads) {
    dialogs->pick = dir.write("notes.txt", "hello");
    auto picked = run("file.pick", Json::object(), ConsentChoice::allow_once());
    ASSERT_TRUE(picked) << picked.error().code;
    EXPECT_FALSE(picked->contains("backend"));
    std::string handle = (*picked)["handle"];
    // The handle is 64 lowercase hexadecimal digits, which is 32 bytes; the tool receives this and
    // the file's name and size.
    EXPECT_EQ(handle.size(), 64u);
    EXPECT_EQ(handle.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ((*picked)["name"], "notes.txt");
    EXPECT_EQ((*picked)["size"], 5);
    auto chunk = run("file.read", {{"handle", handle}}, ConsentChoice::allow_once());
    ASSERT_TRUE(chunk);
    // No offset or length is given, so the read starts at 0 and covers all five bytes of "hello".
    EXPECT_EQ((*chunk)["data_base64"], "aGVsbG8=");
    EXPECT_EQ(code(run("file.read", {{"handle", handle}})), "PERMISSION"); // once means once
    EXPECT_EQ(code(run("file.read", {{"handle", handle}, {"offset", -1}}, ConsentChoice::allow_once())),
              "INVALID_INPUT");
    // This handle has the right shape but was never issued, so the lookup is what rejects it. A
    // negative offset on a real handle is INVALID_INPUT instead.
    EXPECT_EQ(code(run("file.read", {{"handle", std::string(64, 'b')}}, ConsentChoice::allow_once())),
              "INVALID_HANDLE");

    dialogs->pick.reset();
    std::size_t handles = broker.handles.size();
    // The tool gets CANCELLED but the audit says Succeeded: the permitted operation did run, and
    // the user simply chose nothing. The handle count stays the same, as there is no file to
    // register.
    EXPECT_EQ(code(run("file.pick", Json::object(), ConsentChoice::allow_once())), "CANCELLED");
    EXPECT_EQ(last_audit(), AuditOutcome::Succeeded);
    EXPECT_EQ(broker.handles.size(), handles);
}

TEST_F(ExecutorFixture, SaveChecksTheNameBeforeAnyDialog) {
    // Path separators, a colon and control characters are all rejected. The last name is U+0085, a
    // control character that takes two bytes in UTF-8, so a check of single bytes below 0x20 would
    // miss it.
    for (auto name : {"a/b", "a\\b", "a:b", "a\tb", "\xc2\x85"}) {
        EXPECT_EQ(
            code(run("file.save", {{"data_base64", "AA=="}, {"name", name}}, ConsentChoice::allow_once())),
            "INVALID_INPUT");
    }
    EXPECT_EQ(code(run("file.save", {{"data_base64", "AA=="}, {"name", std::string(257, 'n')}},
                       ConsentChoice::allow_once())),
              "INVALID_INPUT");
    // "AA" lacks its base64 padding. The content is decoded before the dialog too, so the user is
    // not asked where to save something that cannot be written.
    EXPECT_EQ(code(run("file.save", {{"data_base64", "AA"}}, ConsentChoice::allow_once())), "INVALID_INPUT");
    EXPECT_EQ(dialogs->shown, 0);
    // A name that is not a string is no error: the dialog opens and proposes "download.bin". The
    // code is CANCELLED because no save path has been set yet.
    EXPECT_EQ(code(run("file.save", {{"data_base64", "AA=="}, {"name", 3}}, ConsentChoice::allow_once())),
              "CANCELLED");
    EXPECT_EQ(dialogs->proposed, "download.bin");
    dialogs->save = dir.path() / "out.bin";
    // An empty string is a valid name and reaches the dialog unchanged; the default does not
    // replace it.
    EXPECT_TRUE(run("file.save", {{"data_base64", "aGk="}, {"name", ""}}, ConsentChoice::allow_once()));
    EXPECT_EQ(dialogs->proposed, "");
    EXPECT_EQ(testing::read_all(dir.path() / "out.bin"), "hi");
}

// The grant is valid when the dialog opens and has expired when it closes. Permission is checked
// again after the dialog, so the chosen file is neither returned nor kept among the open files.
TEST_F(ExecutorFixture, GrantExpiringDuringAPickDropsItsResult) {
    dialogs->pick = dir.write("f", "x");
    dialogs->during = [&] { clock->fetch_add(kGrantLifetimeMs); };
    EXPECT_EQ(code(run("file.pick", Json::object(), ConsentChoice::allow_once())), "PERMISSION");
    EXPECT_TRUE(broker.context.open_files->entries.empty());
}

// Same expiry as for the pick, with the opposite outcome: the clipboard has already changed when
// the grant runs out, and reporting PERMISSION would tell the tool that nothing happened.
TEST_F(ExecutorFixture, ClipboardWriteThatHappenedIsReportedDone) {
    clipboard->during = [&] { clock->fetch_add(kGrantLifetimeMs); };
    EXPECT_TRUE(run("clipboard.write", {{"text", "fait"}}, ConsentChoice::allow_once()));
    EXPECT_EQ(clipboard->text, "fait");
}

TEST_F(ExecutorFixture, RevokingWhileTheSaveDialogIsOpenWritesNothing) {
    dialogs->save = dir.path() / "never.bin";
    // Raising the generation during the dialog acts as a revocation. It has to be noticed between
    // the user's choice of a path and the write, or the file would exist.
    dialogs->during = [&] { broker.context.generation->fetch_add(1); };
    EXPECT_EQ(code(run("file.save", {{"data_base64", "AA=="}}, ConsentChoice::allow_once())), "PERMISSION");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.bin"));
}

TEST_F(ExecutorFixture, StorageSecretAndOperations) {
    EXPECT_EQ(code(run("storage.write", {{"key", "s"}, {"secret", true}, {"value", 1}},
                       ConsentChoice::allow_once())),
              "PERMISSION");
    // Only the boolean true is treated as a request for secret storage. The string "yes" is not,
    // so this is an ordinary write.
    EXPECT_TRUE(
        run("storage.write", {{"key", "s"}, {"secret", "yes"}, {"value", 1}}, ConsentChoice::allow_once()));
    // The operation name is matched without regard to case, and a delete needs no value. The read
    // after it gives null, which is also the result for a key that is absent.
    EXPECT_TRUE(run("storage.write", {{"key", "s"}, {"operation", "DELETE"}}, ConsentChoice::allow_once()));
    EXPECT_EQ(*run("storage.read", {{"key", "s"}}, ConsentChoice::allow_once()), (Json{{"value", nullptr}}));
    // Deleting a key that is already gone succeeds, so a tool can repeat a delete.
    EXPECT_TRUE(run("storage.write", {{"key", "s"}, {"operation", "delete"}}, ConsentChoice::allow_once()));
    // The text has its own limit of 1,048,000 bytes. The JSON around it adds 11, so this payload
    // of 1,048,012 bytes is still below kResultLimit, and it is the text limit that refuses it.
    EXPECT_EQ(
        code(run("clipboard.write", {{"text", std::string(1'048'001, 'c')}}, ConsentChoice::allow_once())),
        "QUOTA");
    EXPECT_TRUE(run("clipboard.write", {{"text", std::string(1'048'000, 'c')}}, ConsentChoice::allow_once()));
    EXPECT_EQ(code(run("clipboard.write", {{"text", 3}}, ConsentChoice::allow_once())), "INVALID_INPUT");
}

// The dialog stays open until the test lets it close, so the execution is abandoned while it waits: by
// dropping it, or by stopping the blocking wait around it. Either way nothing is logged, and the late
// answer opens nothing.
TEST_F(ExecutorFixture, AbandoningTheExecutionCancelsTheOperation) {
    for (bool stop_the_wait : {false, true}) {
        std::mutex m;
        std::condition_variable cv;
        bool opened = false, closing = false;
        dialogs->pick = dir.write("f", "x");
        // The hook captures this iteration's locals by reference and runs on the operation's
        // thread. That thread must therefore be finished before the iteration ends, which the wait
        // on use_count() below ensures.
        dialogs->during = [&] {
            std::unique_lock lock(m);
            opened = true;
            cv.notify_all();
            cv.wait(lock, [&] { return closing; });
        };
        // Abandoning the operation before the dialog is open would test an easier case, so both
        // branches wait here first. The predicate makes this work even when the dialog opened
        // before the wait began.
        auto wait_opened = [&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return opened; });
        };
        const CapabilityRequest request{kId, "file.pick", Json::object()};
        if (stop_the_wait) {
            core::StopSignal stop;
            std::optional<core::CapabilityOutcome> outcome;
            // The blocking call needs its own thread, since this one has to stop it. The outcome
            // is read only after join(), so it needs no lock.
            std::thread waiting([&] {
                outcome =
                    run_capability_blocking(request, ConsentChoice::allow_once(), broker, kA, false, &stop);
            });
            wait_opened();
            stop.stop();
            waiting.join(); // returns while the dialog is still open
            ASSERT_TRUE(outcome);
            EXPECT_EQ(code(*outcome), "CANCELLED");
        } else {
            auto pending = execute_capability(request, ConsentChoice::allow_once(), broker, kA, false);
            auto waker = std::make_shared<core::Waker>();
            // Not finished yet, as the dialog is held open.
            EXPECT_FALSE(pending->poll(waker));
            wait_opened();
            // Destroying the pending execution is itself the cancellation; no stop signal is
            // involved in this branch.
            pending.reset();
        }
        EXPECT_EQ(audits(), 0u) << stop_the_wait;
        {
            // The flag changes under the mutex, so the waiting hook cannot check it and then miss
            // the notification.
            std::lock_guard lock(m);
            closing = true;
        }
        cv.notify_all();
        // The thread sees the cancel flag right after the dialog and opens nothing.
        // The operation thread holds the services until it ends.
        while (broker.context.services.use_count() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Checked a second time: the first check came while the dialog was open, and this one
        // shows that the late answer logged nothing either.
        EXPECT_EQ(audits(), 0u) << stop_the_wait;
        std::lock_guard lock(broker.context.open_files->mutex);
        EXPECT_TRUE(broker.context.open_files->entries.empty()) << stop_the_wait;
    }

    // A wait stopped before it begins starts nothing.
    core::StopSignal stopped;
    stopped.stop();
    // The old hook refers to locals of the loop, which no longer exist, so it must not stay
    // installed.
    dialogs->during = nullptr;
    EXPECT_EQ(code(run_capability_blocking(CapabilityRequest{kId, "storage.read", {{"key", "a"}}},
                                           ConsentChoice::allow_once(), broker, kA, false, &stopped)),
              "CANCELLED");
    EXPECT_EQ(audits(), 0u);
}

} // namespace
} // namespace nembra::capabilities
