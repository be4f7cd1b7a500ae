// The account request against the HTTPS test server: exact headers, status and body rules.
#include <gtest/gtest.h>

#include "api/account_request.hpp"
#include "api/account_server.hpp"
#include "api/texts.hpp"

namespace nembra::api {
namespace {

using testing::Json;

// Sends requests through account_request to a local HTTPS server and checks the JSON or error text
// that comes back. SetUp adds the routes, records requests before routing, and prepares the
// config, session and environment that call() hands on. Tests change config, session or the ai_
// fields first, then look at the result, last() or seen. Handlers run on the server's threads, so
// they take the mutex before touching shared fields. The WebOrigin test at the end needs no
// server: it maps a config to a web origin.
class AccountRequest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& h = server.http();
        // Unhandled lets normal routing go on after the request is recorded, so seen also holds
        // requests to paths without a route, such as /api/v1/missing.
        h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex);
            seen.push_back(req);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Builds a handler for a fixed answer. The inner lambda copies status, body and headers
        // because it outlives this call.
        auto answer = [](int status, std::string body, httplib::Headers headers = {}) {
            return [=](const httplib::Request&, httplib::Response& res) {
                res.status = status;
                for (const auto& [k, v] : headers)
                    res.set_header(k, v);
                if (!body.empty()) res.set_content(body, "application/json");
            };
        };
        h.Post("/api/v1/echo", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            echo_body = req.body;
            res.set_content(R"({"ok":true})", "application/json");
        });
        // The text is not JSON, so the null that StatusesAndBodies expects for a 204 cannot come
        // from parsing a body.
        h.Get("/api/v1/no-content", answer(204, "ignored"));
        h.Get("/api/v1/empty", answer(200, ""));
        h.Get("/api/v1/string", answer(200, R"("text")"));
        h.Get("/api/v1/moved", answer(302, "", {{"Location", "/api/v1/echo"}}));
        h.Get("/api/v1/conflict", answer(409, ""));
        h.Get("/api/v1/unauthorised", answer(401, ""));
        // The number in the path is the size of the whole body, quotes included: 1048576 gives
        // 1048574 letters and two quotes. It must be at least 2, as the subtraction is unsigned.
        h.Get(R"(/api/v1/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("\"" + std::string(std::stoul(req.matches[1]) - 2, 'a') + "\"",
                            "application/json");
        });
        // The optional group matches /api/v1/ai and the paths below it. Both get the same answer,
        // so a different error text must come from how the client treats the path.
        h.Get(R"(/api/v1/ai(/.*)?)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.status = ai_status;
            for (const auto& [k, v] : ai_headers)
                res.set_header(k, v);
            res.set_content(ai_body, "text/plain");
        });
        // Routes are in place before the server starts, so no request can arrive while they are
        // still being added.
        server.start();
        env = std::make_unique<testing::TestAccountEnv>(server.port());
        // Ends one unit after the fixed clock, the shortest session still accepted, since an end
        // equal to the clock counts as expired.
        session =
            DeviceSession{testing::kToken, "Bearer", "dev-1", "user-1", testing::kNow + 1, {"sync:read"}};
    }
    // Reads the config member at call time, so a test's changes apply. Without s the request goes
    // out with no session.
    std::expected<Json, std::string> call(Method m, std::string path, std::optional<Json> body = std::nullopt,
                                          std::optional<std::string> if_match = std::nullopt,
                                          std::optional<DeviceSession> s = std::nullopt) {
        return account_request(config, s, m, path, body, if_match, env->env);
    }
    // Returns a copy made under the lock. At least one request must have been recorded, as back()
    // on an empty vector is undefined.
    httplib::Request last() {
        std::lock_guard lock(mutex);
        return seen.back();
    }

    testing::HttpsServer server;
    std::unique_ptr<testing::TestAccountEnv> env;
    platform::DesktopConfig config = testing::staging_config("/tmp");
    DeviceSession session;
    std::mutex mutex;
    std::vector<httplib::Request> seen;
    int ai_status = 200;
    httplib::Headers ai_headers;
    std::string ai_body;
    std::string echo_body;
};

TEST_F(AccountRequest, SendsExactlyTheHeadersItIsGiven) {
    ASSERT_EQ(call(Method::Post, "/api/v1/echo").value(), Json({{"ok", true}}));
    auto bare = last();
    // With no session, body or revision, none of these may appear, not even the ones an HTTP
    // client commonly adds by itself.
    for (const char* name :
         {"Authorization", "X-Nembra-Account", "Content-Type", "If-Match", "User-Agent", "Accept", "Expect"})
        EXPECT_FALSE(bare.has_header(name)) << name;

    // Keys are out of order at both levels, so the echoed text shows that the body is sent compact
    // and with sorted keys.
    Json body = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
    ASSERT_TRUE(call(Method::Post, "/api/v1/echo", body, "\"library-7\"", session));
    auto full = last();
    EXPECT_EQ(full.get_header_value("Authorization"), "Bearer " + testing::kToken);
    EXPECT_EQ(full.get_header_value("X-Nembra-Account"), "user-1");
    EXPECT_EQ(full.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(full.get_header_value("If-Match"), "\"library-7\"");
    EXPECT_EQ(echo_body, R"({"a":{"b":3,"y":2},"z":1})");
    EXPECT_FALSE(full.has_header("User-Agent"));
    EXPECT_FALSE(full.has_header("Expect"));
}

TEST_F(AccountRequest, OfflineExpiryAndOriginComeBeforeTheNetwork) {
    // Three reasons to refuse are set at once, so the error returned shows that the offline check
    // comes first.
    config.offline = true;
    config.api_origin = "https://elsewhere.example";
    session.expires_at = 0;
    EXPECT_EQ(call(Method::Get, "/api/v1/echo", {}, {}, session).error(), text::account_offline);
    // The origin is still the foreign one. This call passes no session, so it shows the origin
    // check by itself, not its order against expiry.
    config.offline = false;
    EXPECT_EQ(call(Method::Get, "/api/v1/echo").error(), "Adresse du catalogue non autorisée.");
    config = testing::staging_config("/tmp");
    session.expires_at = testing::kNow; // equal: expired
    EXPECT_EQ(call(Method::Get, "/api/v1/echo", {}, {}, session).error(), text::session_expired_marker);
    // The server records requests before routing, so an empty list proves that the three refusals
    // above sent nothing.
    EXPECT_TRUE(seen.empty());
    // A value that would split the header block is never sent.
    session.expires_at = testing::kNow + 1;
    // The user id becomes the X-Nembra-Account header. The call after it tries the same with a
    // bare newline in If-Match, and both report an unreachable account.
    session.user_id = "user-1\r\nX-Other: 1";
    EXPECT_EQ(call(Method::Get, "/api/v1/echo", {}, {}, session).error(), text::account_unreachable);
    EXPECT_EQ(call(Method::Get, "/api/v1/echo", {}, std::string("a\nb")).error(), text::account_unreachable);
    EXPECT_TRUE(seen.empty());
    // The factory's own reason, "no", is not passed on; the caller gets the fixed connection text.
    env->env.transport = [] {
        return std::expected<std::shared_ptr<HttpTransport>, std::string>(std::unexpected("no"));
    };
    EXPECT_EQ(call(Method::Get, "/api/v1/echo").error(), text::connection_unavailable);
}

TEST_F(AccountRequest, StatusesAndBodies) {
    EXPECT_EQ(call(Method::Get, "/api/v1/no-content").value(), Json(nullptr));
    EXPECT_EQ(call(Method::Get, "/api/v1/empty").error(), text::account_response_invalid);
    EXPECT_EQ(call(Method::Get, "/api/v1/string").value(), Json("text"));
    EXPECT_EQ(call(Method::Get, "/api/v1/moved").error(), text::account_refused);
    EXPECT_EQ(call(Method::Get, "/api/v1/conflict").error(), text::data_changed);
    EXPECT_EQ(call(Method::Get, "/api/v1/unauthorised").error(), text::session_expired_marker);
    EXPECT_EQ(call(Method::Get, "/api/v1/missing").error(), text::account_refused);
    // Pins the size limit from both sides: 1048576 bytes pass and one more is refused.
    EXPECT_TRUE(call(Method::Get, "/api/v1/size/1048576").has_value());
    EXPECT_EQ(call(Method::Get, "/api/v1/size/1048577").error(), text::response_too_large);
}

// The assistant texts apply below /api/v1/ai/. The bare path /api/v1/ai gets the general refusal
// for the same 403 and 503.
TEST_F(AccountRequest, AssistantStatusTable) {
    // A 429 is told apart by its headers: the source must be exactly "application", in lower case,
    // and then the scope "service" means the budget text, while "user" or no scope means credits.
    // A 503 is read for the word "disabled", which no longer counts after 4096 spaces.
    struct Case {
        std::string path;
        int status;
        httplib::Headers headers;
        std::string body;
        std::string_view expected;
    } cases[] = {
        {"/api/v1/ai/chat", 401, {}, "", text::session_expired_marker},
        {"/api/v1/ai/chat", 403, {}, "", text::ai_not_allowed},
        {"/api/v1/ai/chat", 409, {}, "", text::data_changed},
        {"/api/v1/ai/chat", 404, {}, "", text::account_refused},
        {"/api/v1/ai/chat",
         429,
         {{"X-Nembra-Limit-Source", "application"}, {"X-Nembra-Limit-Scope", "service"}},
         "",
         text::ai_service_budget},
        {"/api/v1/ai/chat",
         429,
         {{"X-Nembra-Limit-Source", "application"}, {"X-Nembra-Limit-Scope", "user"}},
         "",
         text::ai_credits},
        {"/api/v1/ai/chat", 429, {{"X-Nembra-Limit-Source", "application"}}, "", text::ai_credits},
        {"/api/v1/ai/chat", 429, {{"X-Nembra-Limit-Source", "Application"}}, "", text::ai_rate_limited},
        {"/api/v1/ai/chat", 429, {}, "", text::ai_rate_limited},
        {"/api/v1/ai/chat", 503, {}, "service disabled", text::ai_disabled},
        {"/api/v1/ai/chat", 503, {}, std::string(4096, ' ') + "disabled", text::ai_unavailable},
        {"/api/v1/ai/quota", 503, {}, "", text::ai_unavailable},
        {"/api/v1/ai", 403, {}, "", text::account_refused},
        {"/api/v1/ai", 503, {}, "disabled", text::account_refused},
    };
    for (const auto& k : cases) {
        {
            // The lock must end before call(): the handlers need the same mutex to answer, so
            // holding it would leave both sides waiting.
            std::lock_guard lock(mutex);
            ai_status = k.status;
            ai_headers = k.headers;
            ai_body = k.body;
        }
        EXPECT_EQ(call(Method::Get, k.path).error(), k.expected) << k.path << " " << k.status;
    }
}

TEST(WebOrigin, FollowsTheEnvironment) {
    auto config = testing::staging_config("/tmp");
    EXPECT_EQ(web_origin_for_api(config).value(), NEMBRA_TEST_WEB_STAGING);
    config.environment = "production";
    EXPECT_EQ(web_origin_for_api(config).value(), NEMBRA_TEST_WEB_PRODUCTION);
    // An unknown environment name falls back to the production site, not to staging.
    config.environment = "other";
    EXPECT_EQ(web_origin_for_api(config).value(), NEMBRA_TEST_WEB_PRODUCTION);
    // A plain http origin is refused with the same text account_request gives for a foreign one.
    config.api_origin = "http://staging-api.nembra.app";
    EXPECT_EQ(web_origin_for_api(config).error(), "Adresse du catalogue non autorisée.");
    // A developer build's loopback page stands in for the staging site only.
    const std::optional<std::string> loopback = std::string("http://127.0.0.1:8080");
    config = testing::staging_config("/tmp");
    EXPECT_EQ(web_origin_for_api(config, loopback).value(), "http://127.0.0.1:8080");
    config.environment = "production";
    EXPECT_EQ(web_origin_for_api(config, loopback).value(), NEMBRA_TEST_WEB_PRODUCTION);
}

} // namespace
} // namespace nembra::api
