// The assistant's chat and quota requests against the loopback server: the exact body the server
// receives (sorted keys, kinds of the attached files only, the history cut), each refusal status mapped
// to its text, and the cases that send nothing.
#include <gtest/gtest.h>

#include "api/texts.hpp"
#include "desktop/assistant_view/requests.hpp"
#include "desktop/assistant_view/texts.hpp"
#include "loopback_account.hpp"

namespace nembra::desktop::assistant_view {
namespace {

using common::Json;
using devserver::testing::ServerProcess;

// One server process serves the whole suite, while the credential store, configuration and
// installed tools are new for each test. A test starts signed out and calls sign_in() when it
// needs a session.
struct AssistantRequests : ::testing::Test {
    static ServerProcess* server;
    // The quota of 50 is what the quota test expects back as the limit.
    static void SetUpTestSuite() { server = new ServerProcess({"--ai-quota", "50"}); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // The account environment keeps a pointer to this store, so the store is declared before `env`
    // and destroyed after it.
    platform::MemoryCredentialStore credentials;
    platform::DesktopConfig config;
    RequestEnv env;
    std::vector<std::string> installed{"calculatrice"};

    void SetUp() override {
        ASSERT_GT(server->port, 0) << server->error;
        config = testing::staging_config(*server);
        env.account = testing::loopback_env(*server, credentials);
        // The list is built from `installed` at each call, so a test can change the installed
        // tools after SetUp.
        env.list_library = [this](const platform::DesktopConfig&) {
            library::LibraryListing listing;
            for (const auto& id : installed)
                listing.tools.push_back(library::InstalledVersion{.tool_id = id});
            return listing;
        };
        // The server is shared, so the tests that count its received requests rely on this reset.
        ASSERT_TRUE(server->admin("/__admin/reset", Json::object()));
    }
    // A failed ASSERT here ends this helper but not the test that called it.
    void sign_in() { ASSERT_TRUE(testing::store_signed_in_session(*server, config, credentials)); }

    // The chat requests the server received, oldest first.
    std::vector<Json> chats() {
        // A failed fetch gives an empty list, so it shows up as a wrong count in the test.
        auto answer = server->get("/__admin/requests?path=/api/v1/ai/chat");
        std::vector<Json> out;
        if (answer)
            for (const auto& r : answer->json())
                out.push_back(r);
        return out;
    }
};
ServerProcess* AssistantRequests::server = nullptr;

TEST_F(AssistantRequests, ChatBodyHasSortedKeysAndTheKindsOfTheFilesOnly) {
    sign_in();
    // The inputs are deliberately out of order: "role" comes before "content", and "notes" before
    // the installed "calculatrice". The body must have the keys sorted and the installed tool
    // first.
    auto reply = request_ai_chat(config, {Json{{"role", "user"}, {"content", "Bonjour"}}},
                                 {"notes", "calculatrice"}, {"image", "pdf"}, env);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["v"], 2);
    EXPECT_TRUE((*reply)["reply"].is_string());
    auto sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    // The raw text is compared, because a parsed object would hide the order of the keys and the
    // spacing.
    EXPECT_EQ(sent[0]["text"],
              R"({"attachments":["image","pdf"],"available_tool_ids":["calculatrice","notes"],)"
              R"("consent_context":{"ai_allowed":true,"contains_private_data":false},)"
              R"("messages":[{"content":"Bonjour","role":"user"}]})");
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_TRUE(sent[0]["headers"].value("authorization", "").starts_with("Bearer "));
}

TEST_F(AssistantRequests, ALongThreadSendsTheLastTenMessagesCutAndTheNewOneWhole) {
    sign_in();
    std::vector<ChatMessage> thread;
    for (int i = 0; i < 12; ++i)
        thread.push_back(ChatMessage{i == 11 ? std::string(1000, 'z') : "message " + std::to_string(i),
                                     {"secret-name.png"},
                                     std::nullopt,
                                     i % 2 ? ChatRole::Assistant : ChatRole::User});
    // The cut is made here, when the history is built. The new message is added afterwards and so
    // keeps its 1,000 characters, giving 10 + 1 messages.
    std::vector<Json> messages = history_to_json(thread, kHistoryMessages);
    messages.push_back(Json{{"role", "user"}, {"content", std::string(1000, 'n')}});
    ASSERT_TRUE(request_ai_chat(config, messages, {}, {"image", "image"}, env));
    auto sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    const Json& body = sent[0]["json"];
    ASSERT_EQ(body["messages"].size(), 11u);
    // Messages 0 and 1 fall out, so the history starts at 2, and the long message 11 lands at
    // index 9.
    EXPECT_EQ(body["messages"][0]["content"], "message 2");
    EXPECT_EQ(body["messages"][9]["content"], std::string(800, 'z'));
    EXPECT_EQ(body["messages"][10]["content"], std::string(1000, 'n'));
    // Kinds are not merged: two images send "image" twice.
    EXPECT_EQ(body["attachments"], (Json{"image", "image"}));
    // A braced Json list with one string is an array of one element, not a string.
    EXPECT_EQ(body["available_tool_ids"], Json{"calculatrice"});
    // The thread's attachments have names, and the whole body is searched to prove that none is
    // sent.
    EXPECT_EQ(sent[0]["text"].get<std::string>().find("secret-name"), std::string::npos);
}

TEST_F(AssistantRequests, RefusalsMapToTheirTexts) {
    sign_in();
    // A 429 is told apart by its headers. Without a source, or with "provider", it is a rate
    // limit; with "application" the scope decides: "service" means the service budget, and "user"
    // or no scope means the user's credits. A 503 means disabled when the error carries the code
    // AI_DISABLED, and unavailable for the plain error text.
    const struct {
        int status;
        Json reply;
        Json headers;
        std::string_view text;
    } cases[] = {
        {401, Json{{"error", "x"}}, Json::object(), api::text::session_expired_marker},
        {403, Json{{"error", "x"}}, Json::object(), api::text::ai_not_allowed},
        {409, Json{{"error", "x"}}, Json::object(), api::text::data_changed},
        {429, Json{{"error", "x"}}, Json::object(), api::text::ai_rate_limited},
        {429, Json{{"error", "x"}}, Json{{"X-Nembra-Limit-Source", "provider"}}, api::text::ai_rate_limited},
        {429, Json{{"error", "x"}},
         Json{{"X-Nembra-Limit-Source", "application"}, {"X-Nembra-Limit-Scope", "user"}},
         api::text::ai_credits},
        {429, Json{{"error", "x"}}, Json{{"X-Nembra-Limit-Source", "application"}}, api::text::ai_credits},
        {429, Json{{"error", "x"}},
         Json{{"X-Nembra-Limit-Source", "application"}, {"X-Nembra-Limit-Scope", "service"}},
         api::text::ai_service_budget},
        {503, Json{{"error", {{"code", "AI_DISABLED"}, {"message", "assistant disabled"}}}}, Json::object(),
         api::text::ai_disabled},
        {503, Json{{"error", "overloaded"}}, Json::object(), api::text::ai_unavailable},
        {500, Json{{"error", "x"}}, Json::object(), api::text::account_refused},
    };
    // One sign-in serves the whole table. The 401 comes first and the later cases still get their
    // own texts, so a refusal must not remove the stored session; otherwise they would end with
    // the text asking to connect.
    for (const auto& c : cases) {
        ASSERT_TRUE(server->admin("/__admin/ai",
                                  Json{{"reply", c.reply}, {"status", c.status}, {"headers", c.headers}}));
        auto reply = request_ai_chat(config, {Json{{"role", "user"}, {"content", "?"}}}, {}, {}, env);
        ASSERT_FALSE(reply) << c.status;
        EXPECT_EQ(reply.error(), c.text) << c.status << " " << c.headers.dump();
    }
}

TEST_F(AssistantRequests, QuotaComesBackAsTheServerWroteIt) {
    sign_in();
    auto quota = request_ai_quota(config, env);
    ASSERT_TRUE(quota) << quota.error();
    EXPECT_EQ((*quota)["limit"], 50);
    // Just the type is checked for these two values; the limit is the one fixed when the server
    // starts.
    EXPECT_TRUE((*quota)["remaining"].is_number_unsigned());
    EXPECT_TRUE((*quota)["resets_at"].is_number_unsigned());
}

TEST_F(AssistantRequests, NothingIsSentWithoutASessionAToolOrTheNetwork) {
    const std::vector<Json> hello{Json{{"role", "user"}, {"content", "Bonjour"}}};
    bool listed = false;
    // The original function is copied before it is replaced; calling env.list_library from inside
    // the new one would recurse without end.
    auto list = env.list_library;
    env.list_library = [&](const platform::DesktopConfig& c) {
        listed = true;
        return list(c);
    };
    auto chat = request_ai_chat(config, hello, {"notes"}, {}, env);
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error(), api::text::connect_first);
    // The session is checked before the library is listed, so a signed-out request does no work on
    // the installed tools.
    EXPECT_FALSE(listed);
    auto quota = request_ai_quota(config, env);
    ASSERT_FALSE(quota);
    EXPECT_EQ(quota.error(), api::text::connect_first);

    sign_in();
    // With no installed tool and an empty catalogue there is no id to offer, and the request is
    // refused before it is sent.
    installed.clear();
    chat = request_ai_chat(config, hello, {}, {}, env);
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error(), text::catalogue_not_loaded);
    EXPECT_TRUE(request_ai_chat(config, hello, {"notes"}, {}, env)); // one catalogue id is enough

    // The session and the catalogue id are still there, so being offline is the sole reason for
    // this refusal.
    config.offline = true;
    chat = request_ai_chat(config, hello, {"notes"}, {}, env);
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error(), api::text::account_offline);
    // Of the four chat attempts, the single accepted one reached the server. The refusals have to
    // be decided locally, or this count would be higher.
    EXPECT_EQ(chats().size(), 1u);
}

} // namespace
} // namespace nembra::desktop::assistant_view
