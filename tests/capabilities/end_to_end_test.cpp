// End to end with the sandbox: the "caps" test tool asks for each capability through its host import;
// the host takes each request from the guest queue, decides it, runs it and delivers the result, which
// the tool then reports back.
#include <gtest/gtest.h>

#include "capabilities/executor.hpp"
#include "capabilities/temp_dir.hpp"
#include "core/host_hooks.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/guest_runtime.hpp"

namespace nembra::capabilities {
namespace {

using testing::TempDir;

// Each answer is preset by the test: a path stands for the user's choice, and an empty optional
// for a dialog closed without one, which the tool sees as CANCELLED. The DialogFailed branch is
// never taken here.
struct Dialogs : FileDialogs {
    std::optional<Path> pick, save;
    std::expected<std::optional<Path>, DialogFailed> pick_file() override { return pick; }
    std::expected<std::optional<Path>, DialogFailed> save_file(std::string_view) override { return save; }
};
// Keeps only the last text, so a write that was refused shows up as the previous text still being
// there.
struct Board : Clipboard {
    std::string text;
    bool set_text(std::string_view t) override {
        text = t;
        return true;
    }
};

class ToolWithCapabilities : public ::testing::Test {
protected:
    // The order matters: the instance must be started before it has an id, and its queue and
    // session key are looked up by that id. The key then has to be registered with the broker's
    // policy before a request is answered under it.
    void SetUp() override {
        auto started = core::start_instance(
            core, runtime::testing::make_artifact(runtime::testing::tool_bytes("caps"),
                                                  {"file.pick", "file.read", "file.save", "storage.read",
                                                   "storage.write", "network.fetch", "clipboard.write"}));
        ASSERT_TRUE(started) << started.error().text();
        id = *started;
        ASSERT_TRUE(core::initialize_instance(core, id));
        queue = core.guest_queue(id);
        auto k = core::instance_permissions(core, id, broker.policy);
        ASSERT_TRUE(k);
        key = *k;
        broker.policy.register_session(key);
        broker.context.services->dialogs = dialogs;
        broker.context.services->clipboard = board;
        broker.context.services->lookup = [](const std::string&) -> ResolveResult {
            return std::vector<IpAddress>{IpAddress::v4(0x5db8d822)};
        };
        broker.context.storage->root = *ensure_plain_dir(dir.path() / "tools");
    }
    // Grants are revoked under the key while the instance still exists. The find() check covers a
    // SetUp that failed before starting one, when id is still 0.
    void TearDown() override {
        revoke_session_grants(broker, key);
        if (core.find(id)) core::shutdown_instance(core, id);
    }

    // Has the tool queue one request, answers it and gives the capability.result payload the tool got.
    Json ask(const std::string& capability, Json request, ConsentAnswer consent) {
        // First of two calls into the tool: this one only makes it queue the request. The counter
        // n goes up before each use, so successive requests carry 1, 2, 3 and so on.
        auto queued =
            core::run_action(core, id, "run", {{"capability", capability}, {"request", request}, {"n", ++n}});
        EXPECT_TRUE(queued);
        if (!queued) return nullptr;
        // The tool reports what queuing gave it, and 0 is the value expected when the request was
        // accepted.
        EXPECT_EQ((*queued->data)["queued"], 0);
        auto pending = queue->pop_capability_request();
        EXPECT_TRUE(pending);
        if (!pending) return nullptr;
        EXPECT_EQ(pending->capability, capability);
        auto answered = answer_capability_request(core, id, *queue, broker, key, *pending, consent, false);
        EXPECT_TRUE(answered);
        // The answer was delivered outside any action, so a second call asks the tool to hand back
        // the last result it received. What is compared is therefore what reached the guest, not
        // what the host believes it sent.
        auto last = core::run_action(core, id, "run", {{"last", 1}});
        EXPECT_TRUE(last);
        if (!last) return nullptr;
        Json result = (*last->data)["last"];
        // Without this check, a result left over from an earlier ask() could pass for the answer
        // to this request.
        EXPECT_EQ(result["capability_request_id"], pending->request_id);
        return result;
    }
    // A result with no "ok" field counts as a failure, and its error code is then read as a
    // string.
    static std::string code(const Json& result) {
        return result.value("ok", false) ? std::string("OK") : result["error"]["code"].get<std::string>();
    }

    core::Core core{core::system_host_hooks(), std::make_shared<runtime::WasmGuestStarter>()};
    std::uint64_t id = 0;
    std::shared_ptr<core::GuestQueue> queue;
    CapabilityBroker broker;
    InstanceKey key;
    std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>();
    std::shared_ptr<Board> board = std::make_shared<Board>();
    TempDir dir;
    int n = 0;
};

TEST_F(ToolWithCapabilities, EachCapabilityGetsItsAnswer) {
    // The dialog's answer must be set before ask(), since the whole exchange, dialog included,
    // runs inside that call.
    dialogs->pick = dir.write("input.txt", "bonjour");
    Json picked = ask("file.pick", Json::object(), ConsentChoice::allow_once());
    ASSERT_EQ(code(picked), "OK") << picked.dump();
    std::string handle = picked["data"]["handle"];
    EXPECT_EQ(handle.size(), 64u);
    // The tool gets an opaque handle and a display name; the host's own "backend" field must not
    // cross over to it.
    EXPECT_FALSE(picked["data"].contains("backend"));
    EXPECT_EQ(picked["data"]["name"], "input.txt");

    Json read = ask("file.read", {{"handle", handle}, {"length", 3}}, ConsentChoice::allow_once());
    // Three bytes of "bonjour" from offset 0 are "bon", or "Ym9u" in base64. Four bytes remain, so
    // eof is false.
    EXPECT_EQ(read["data"], (Json{{"data_base64", "Ym9u"}, {"eof", false}, {"offset", 0}}));

    dialogs->save = dir.path() / "saved.txt";
    Json saved =
        ask("file.save", {{"data_base64", "c2FsdXQ="}, {"name", "saved.txt"}}, ConsentChoice::allow_once());
    EXPECT_EQ(saved["data"], (Json{{"saved", true}}));
    // "c2FsdXQ=" decodes to "salut": the file holds the decoded bytes and not the base64 text.
    EXPECT_EQ(testing::read_all(dir.path() / "saved.txt"), "salut");

    Json written = ask("storage.write", {{"key", "prefs/theme"}, {"value", {{"dark", true}}}},
                       ConsentChoice::allow_for_session());
    EXPECT_EQ(written["data"], (Json{{"written", true}}));
    // The session grant just given is for storage.write. Reading the same key is another
    // capability and gets its own answer.
    Json stored = ask("storage.read", {{"key", "prefs/theme"}}, ConsentChoice::allow_once());
    EXPECT_EQ(stored["data"], (Json{{"value", {{"dark", true}}}}));

    Json clip = ask("clipboard.write", {{"text", "copié"}}, ConsentChoice::allow_once());
    EXPECT_EQ(clip["data"], (Json{{"written", true}}));
    EXPECT_EQ(board->text, "copié");

    // The tool declared no network origin: the fetch is refused, although the user allowed it.
    Json fetched = ask("network.fetch", {{"url", "https://public.test/data"}}, ConsentChoice::allow_once());
    EXPECT_EQ(code(fetched), "NETWORK_DENIED");
    // The whole error object is compared, so an added field or a more detailed message to the tool
    // would fail here.
    EXPECT_EQ(fetched["error"],
              (Json{{"code", "NETWORK_DENIED"}, {"message", "NETWORK_DENIED"}, {"retryable", false}}));

    Json refused = ask("storage.read", {{"key", "other"}}, ConsentChoice::refuse());
    EXPECT_EQ(code(refused), "PERMISSION");
    // Consent and the dialog are separate steps: the user allows the pick, then chooses no file,
    // which gives CANCELLED and not PERMISSION.
    dialogs->pick.reset();
    EXPECT_EQ(code(ask("file.pick", Json::object(), ConsentChoice::allow_once())), "CANCELLED");
    // A session grant for clipboard.write still needs the user's fresh answer.
    ask("clipboard.write", {{"text", "a"}}, ConsentChoice::allow_for_session());
    EXPECT_EQ(code(ask("clipboard.write", {{"text", "b"}}, std::nullopt)), "PERMISSION");
    // The text is still "a", which shows the refused write of "b" never reached the clipboard.
    EXPECT_EQ(board->text, "a");
}

// Checks the status text returned for each way a request can end. It calls run_action itself
// because ask() would already have answered the request.
TEST_F(ToolWithCapabilities, SettleReportsItsStatus) {
    auto queued = core::run_action(
        core, id, "run",
        {{"capability", "storage.write"}, {"request", {{"key", "k"}, {"value", 1}}}, {"n", 1}});
    ASSERT_TRUE(queued);
    auto pending = queue->pop_capability_request();
    ASSERT_TRUE(pending);
    // The same request goes through four failing calls, each getting one step further: no instance
    // id, no broker, an id that no instance has, then a complete call with neither an answer nor a
    // grant.
    EXPECT_EQ(settle_capability_request(core, std::nullopt, &broker, *pending, std::nullopt), "Outil fermé");
    EXPECT_EQ(settle_capability_request(core, id, nullptr, *pending, std::nullopt), "Hôte indisponible");
    EXPECT_EQ(settle_capability_request(core, id + 100, &broker, *pending, std::nullopt), "UnknownInstance");
    EXPECT_EQ(settle_capability_request(core, id, &broker, *pending, std::nullopt), "PERMISSION");
    // A new request, with another n, is queued for the successful case, because the last call
    // above already settled the first one as PERMISSION.
    auto again = core::run_action(
        core, id, "run",
        {{"capability", "storage.write"}, {"request", {{"key", "k"}, {"value", 1}}}, {"n", 2}});
    ASSERT_TRUE(again);
    auto second = queue->pop_capability_request();
    ASSERT_TRUE(second);
    EXPECT_EQ(settle_capability_request(core, id, &broker, *second, ConsentChoice::allow_once()),
              "Autorisation traitée");
}

} // namespace
} // namespace nembra::capabilities
