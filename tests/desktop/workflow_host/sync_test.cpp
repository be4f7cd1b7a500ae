// The account copy of a workflow against the real loopback server (nembra-devserver): a browser sign-in
// gives the device session, then the list, the push against the list's revision, the conflicts when that
// revision is stale, and the checks made before any request.
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "api/session.hpp"
#include "api/sign_in.hpp"
#include "api/transport.hpp"
#include "desktop/workflow_host/helpers.hpp"
#include "desktop/workflow_host/host.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "server_process.hpp"

namespace nembra::desktop::workflow_host {
namespace {

// Expected in two cases: the caller's own earlier push made its revision stale, or the list
// changed elsewhere after it was loaded.
const std::string kConflict = "Les données ont changé sur un autre appareil. Actualisez avant de réessayer.";

// The browser's part of the sign-in: open the page, approve, follow the redirect to the desktop.
struct Browser {
    std::string web_origin;
    std::thread thread;
    bool open(std::string_view url) {
        // A page outside the web origin is not opened. The prefix check also makes the substr
        // below valid.
        if (!url.starts_with(web_origin)) return false;
        std::string target(url.substr(web_origin.size()));
        // Runs on its own thread so that open() returns at once to the sign-in job, which must be
        // free to receive the redirect. The lambda uses `this`, so the Browser has to stay in
        // place until the join.
        thread = std::thread([this, target] {
            httplib::Client web(web_origin);
            // 11 is the length of "request_id=". The rest of the URL is taken as the id, so this
            // must be its last parameter.
            const std::string id = target.substr(target.find("request_id=") + 11);
            auto approved =
                web.Post("/account/connect-desktop", "request_id=" + id, "application/x-www-form-urlencoded");
            // Without the redirect there is no address to call, and the thread ends without
            // reaching the desktop.
            if (!approved || approved->status != 302) return;
            const std::string location = approved->get_header_value("Location");
            const auto slash = location.find('/', std::string_view("http://127.0.0.1:").size());
            httplib::Client desktop(location.substr(0, slash));
            desktop.set_read_timeout(60);
            (void)desktop.Get(location.substr(slash));
        });
        return true;
    }
    ~Browser() {
        // When open() turned the page down no thread was started, and joining it would throw.
        if (thread.joinable()) thread.join();
    }
};

class AccountSyncTest : public ::testing::Test {
protected:
    // One server process serves the whole suite, so workflows and revisions on it outlast a single
    // test. The tests therefore compare with a revision they have just loaded, and the one that
    // expects a single listed workflow relies on no earlier test having stored another.
    static void SetUpTestSuite() { server_ = new devserver::testing::ServerProcess({"--web-port", "0"}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_GT(server_->port, 0) << server_->error;
        api::TransportSettings settings;
        // Takes curl's host:port:connect-host:connect-port form. Requests keep the staging host
        // name in their URL, while the connection goes to the local server's port. The extra CA
        // file lets the certificate check accept that server.
        settings.connect_to.push_back(platform::built_in_api_hosts().staging +
                                      ":443:127.0.0.1:" + std::to_string(server_->port));
        settings.extra_ca_file = server_->ca().string();
        // `settings` is captured by value because the function is called after SetUp has returned.
        env_.transport = [settings]() -> std::expected<std::shared_ptr<api::HttpTransport>, std::string> {
            auto made = api::make_curl_transport(settings);
            if (!made) return std::unexpected(made.error());
            return std::shared_ptr<api::HttpTransport>(std::move(*made));
        };
        // The store lives in memory and belongs to the fixture, so each test begins signed out.
        // Copies of `env_` share it through this pointer, which is how a session stored by
        // sign_in() reaches list() and push().
        env_.credentials = &credentials_;
        env_.staging_web_origin = server_->web_origin;
        config_.api_origin = "https://" + platform::built_in_api_hosts().staging;
        config_.environment = "staging";
        config_.data_dir = dir_.path();
        config_.trust_path = server_->trust();
    }

    void sign_in() {
        Browser browser{server_->web_origin, {}};
        // The opener refers to the local `browser`, so it goes into a copy of the environment that
        // ends with this function, not into `env_`.
        api::AccountEnv env = env_;
        env.opener = [&browser](std::string_view url) -> std::optional<platform::UrlLaunch> {
            if (!browser.open(url)) return std::nullopt;
            return platform::UrlLaunch{};
        };
        std::atomic<bool> cancel{false};
        auto signed_in = api::browser_sign_in_job(config_, cancel, env);
        // A fatal assertion in a helper leaves only the helper; the test goes on and fails at its
        // next check of the list.
        ASSERT_TRUE(signed_in) << signed_in.error();
    }
    // Changes the stored session in place (another account, fewer scopes).
    void edit_session(const std::function<void(api::DeviceSession&)>& edit) {
        auto stored = api::load_device_session(config_, credentials_);
        // Two layers are checked: the load may fail, and it may succeed without finding a session.
        ASSERT_TRUE(stored && *stored);
        api::DeviceSession session = **stored;
        edit(session);
        // Only the local copy changes; the server is not told. The fields that `edit` leaves alone
        // keep the values from the real sign-in.
        ASSERT_TRUE(api::store_device_session(config_, session, credentials_));
    }
    Json workflow(const std::string& id = "parcours-1") {
        Json doc = testing::with_literal("/texte", "Bonjour");
        doc["id"] = id;
        return doc;
    }
    AccountListOutcome list() { return load_account_workflows(config_, env_); }
    std::string push(const Json& doc, const AccountSync& sync) {
        return save_account_workflow(config_, doc, sync, env_);
    }

    static devserver::testing::ServerProcess* server_;
    testing::TempDir dir_;
    platform::MemoryCredentialStore credentials_;
    api::AccountEnv env_;
    DesktopConfig config_;
};

devserver::testing::ServerProcess* AccountSyncTest::server_ = nullptr;

TEST_F(AccountSyncTest, ListThenPushAgainstTheRevisionAndConflictsWhenItIsStale) {
    // Before the sign-in nothing is sent.
    EXPECT_EQ(list().status_message, text::connect_first);
    sign_in();

    AccountListOutcome first = list();
    ASSERT_TRUE(first.sync) << first.status_message;
    EXPECT_EQ(first.status_message, text::list_loaded);
    EXPECT_EQ(first.sync->owner, "usr-dev-0001");
    const Json shown = common::parse_strict(first.results_text).value();
    EXPECT_EQ(shown["client_owner"], "usr-dev-0001");
    EXPECT_EQ(shown["revision"], first.sync->revision);
    // The text shown to the user is JSON indented by two spaces, with the owner added beside the
    // revision.
    EXPECT_EQ(first.results_text, shown.dump(2));

    // A push does not update the AccountSync it is given, so `first.sync` is stale from here on
    // and the next push with it conflicts.
    EXPECT_EQ(push(workflow(), *first.sync), text::account_saved);
    // The same revision again: the account moved on.
    EXPECT_EQ(push(workflow("parcours-2"), *first.sync), kConflict);

    AccountListOutcome second = list();
    ASSERT_TRUE(second.sync);
    // One step higher after two pushes: the refused one did not advance the revision, and the
    // single listed workflow below shows that it stored nothing either.
    EXPECT_EQ(second.sync->revision, first.sync->revision + 1);
    const Json listed = common::parse_strict(second.results_text).value();
    ASSERT_EQ(listed["workflows"].size(), 1u);
    EXPECT_TRUE(common::json_equal(listed["workflows"][0], workflow()));

    // Another device changes the list between the load and the push.
    ASSERT_TRUE(server_->admin("/__admin/account", Json{{"bump", "workflows"}}));
    EXPECT_EQ(push(workflow("parcours-2"), *second.sync), kConflict);
    AccountListOutcome third = list();
    ASSERT_TRUE(third.sync);
    // Loading the list again is enough to recover: the document refused twice is accepted with the
    // fresh revision.
    EXPECT_EQ(push(workflow("parcours-2"), *third.sync), text::account_saved);
}

TEST_F(AccountSyncTest, ChecksBeforeAnyRequest) {
    sign_in();
    AccountListOutcome loaded = list();
    ASSERT_TRUE(loaded.sync) << loaded.status_message;
    const AccountSync sync = *loaded.sync;

    EXPECT_EQ(push(testing::with_literal("/data_base64", "QUJD"), sync), text::remove_contents);
    EXPECT_EQ(push(testing::document(51), sync), text::limit_exceeded);
    // The revision is right and only the owner differs from the signed-in user.
    EXPECT_EQ(push(workflow(), AccountSync{sync.revision, "usr-autre"}), text::account_changed);
    // Calls the request function directly with a valid document, revision and owner, so that the
    // id alone can be at fault. The id becomes the last segment of the request path, and a slash
    // would split it in two.
    auto bad_id = workflow_sync_request(config_, SyncMethod::Put, std::string("a/b"), workflow(),
                                        sync.revision, sync.owner, env_);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), text::invalid_workflow_id);

    // Signed in as another user since the list was loaded.
    edit_session([](api::DeviceSession& s) { s.user_id = "usr-dev-0002"; });
    EXPECT_EQ(push(workflow(), sync), text::account_changed);
    // Puts the user back so that the scope checks below do not fail on the owner first.
    edit_session([](api::DeviceSession& s) { s.user_id = "usr-dev-0001"; });

    // Reading and writing need separate scopes: with only sync:write the list is refused, and with
    // only sync:read the list loads but the push is refused.
    edit_session([](api::DeviceSession& s) { s.scopes = {"sync:write"}; });
    EXPECT_EQ(list().status_message, text::sync_not_allowed);
    edit_session([](api::DeviceSession& s) { s.scopes = {"sync:read"}; });
    EXPECT_TRUE(list().sync);
    EXPECT_EQ(push(workflow(), sync), text::sync_not_allowed);

    // A copy of the configuration, with a session that may still read, so the message comes from
    // the offline setting.
    DesktopConfig offline = config_;
    offline.offline = true;
    EXPECT_EQ(load_account_workflows(offline, env_).status_message,
              "Hors connexion. Les outils locaux restent disponibles.");
}

TEST_F(AccountSyncTest, ListRepliesWithoutAUsableRevision) {
    sign_in();
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // A usable revision is a non-negative integer inside an object; a negative, a fraction, a
    // string, an array or an empty reply is refused. The last row is 2^64 - 1, the largest
    // unsigned 64-bit value, which a passage through a signed integer or a double would change.
    const std::vector<Case> cases = {
        {200, R"({"revision":-1})", std::string(text::reply_invalid)},
        {200, R"({"revision":1.5})", std::string(text::reply_invalid)},
        {200, R"({"revision":"3"})", std::string(text::reply_invalid)},
        {200, R"([1,2])", std::string(text::reply_invalid)},
        {204, "", std::string(text::reply_invalid)},
        {200, R"({"revision":18446744073709551615,"client_owner":"serveur"})",
         std::string(text::list_loaded)},
    };
    for (const auto& c : cases) {
        // The rule replaces the reply to one GET only, so each row installs its own. The assertion
        // is fatal because without the rule list() would receive the server's ordinary reply.
        ASSERT_TRUE(server_->admin("/__admin/rules", Json{{"path", "/api/v1/me/workflows"},
                                                          {"method", "GET"},
                                                          {"times", 1},
                                                          {"status", c.status},
                                                          {"body", c.body}}));
        AccountListOutcome outcome = list();
        EXPECT_EQ(outcome.status_message, c.expected) << c.body;
        if (outcome.sync) {
            EXPECT_EQ(outcome.sync->revision, 18446744073709551615u);
            EXPECT_EQ(outcome.sync->owner, "usr-dev-0001"); // the server's client_owner is replaced
        }
    }
}

// A 204 with no body confirms a push, whereas the same reply to a list request is invalid because
// the list needs a revision.
TEST_F(AccountSyncTest, AnEmptyReplyToAPushIsASuccess) {
    sign_in();
    AccountListOutcome loaded = list();
    ASSERT_TRUE(loaded.sync);
    // The path ends in the default id of workflow(), so the push below meets this rule.
    ASSERT_TRUE(server_->admin(
        "/__admin/rules", Json{{"path", "/api/v1/me/workflows/parcours-1"}, {"times", 1}, {"status", 204}}));
    EXPECT_EQ(push(workflow(), *loaded.sync), text::account_saved);
}

} // namespace
} // namespace nembra::desktop::workflow_host
