// The catalogue client and requests against a real HTTPS server on 127.0.0.1 (and an in-memory
// transport where the point is the client's own logic).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <memory>

#include "api/catalogue_client.hpp"
#include "api/fakes.hpp"
#include "api/texts.hpp"
#include "contract/fixtures.hpp"
#include "support/https_server.hpp"

namespace nembra::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
namespace fx = contract::fixtures;

// Each TEST_F gets a fresh server, clock and log. A test adds its routes, calls server.start(),
// then calls client(), because client() reads the port at that moment. Every request is logged in
// targets before its route runs, so the number of entries tells whether an answer came from the
// network or from the cache.
class CatalogueServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on without
        // the TLS fixture.
        ASSERT_TRUE(testing::TlsFixture::shared().ok());
        // Before routing, so a request is counted before its answer leaves.
        server.http().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            // The handler runs on the server's threads while the test thread reads the count
            // through hits(), hence the lock.
            std::lock_guard lock(mutex);
            // req.target is the path with its query string as it was sent, so tests can compare
            // the order and encoding of the parameters as well. last_headers keeps the latest
            // request only.
            targets.push_back(req.target);
            last_headers = req.headers;
            // Unhandled lets httplib go on to the routes. Handled would end the request here and
            // no route would ever answer.
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    // Builds a client whose time is under the test's control: the clock moves only through
    // clock.advance(), and a pause is noted in slept instead of being waited for.
    ApiClient client(bool offline = false) {
        ClientEnv env;
        env.transport = testing::transport_to_port(server.port());
        env.clock = clock.clock();
        env.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
        auto c = ApiClient::create(testing::kStagingOrigin, offline, env);
        // The EXPECT form is needed because ASSERT_TRUE returns without a value and so compiles
        // only in functions returning void.
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    std::size_t hits() {
        std::lock_guard lock(mutex);
        return targets.size();
    }

    HttpsServer server;
    testing::ManualClock clock;
    std::vector<std::chrono::milliseconds> slept;
    std::mutex mutex;
    std::vector<std::string> targets;
    httplib::Headers last_headers;
};

TEST_F(CatalogueServer, FirstPageSendsTwoParametersAndExactlyTheUserAgent) {
    server.http().Get("/api/v1/tools", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(fx::tool_list(2).dump(), "application/json");
    });
    server.start();
    // A default query has no text and no category, and neither appears in the target below. The
    // sort order does appear, filled in as "recent", next to the fixed limit of 24.
    auto list = search_tools(client(), SearchQuery{}, std::nullopt);
    ASSERT_TRUE(list.has_value()) << catalogue_error_message(list.error());
    EXPECT_EQ(list->items.size(), 2u);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], "/api/v1/tools?limit=24&sort=recent");
    std::vector<std::string> names;
    for (const auto& [name, value] : last_headers)
        names.push_back(name);
    // Host and User-Agent only (httplib adds REMOTE_ADDR and friends on its side).
    EXPECT_EQ(last_headers.find("Accept"), last_headers.end());
    EXPECT_EQ(last_headers.find("Expect"), last_headers.end());
    auto ua = last_headers.find("User-Agent");
    // ASSERT rather than EXPECT, since the next line dereferences the iterator.
    ASSERT_NE(ua, last_headers.end());
    EXPECT_EQ(ua->second, "NembraDesktop/1.0");
}

TEST_F(CatalogueServer, CacheServesFor299SecondsAndIsCheckedAfterOffline) {
    server.http().Get("/api/v1/tools", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(fx::tool_list(1).dump(), "application/json");
    });
    server.start();
    ApiClient c = client();
    SearchQuery q{"texte", "", "name"};
    ASSERT_TRUE(search_tools(c, q, std::nullopt));
    // The first answer is now 299.9 s old and still fresh, so the second search leaves the count
    // at 1. Another 100 ms brings its age to exactly 300 s, which already counts as stale: an
    // entry is usable only while its age is below 300 s.
    clock.advance(299'900ms);
    ASSERT_TRUE(search_tools(c, q, std::nullopt));
    EXPECT_EQ(hits(), 1u);
    clock.advance(100ms); // 300 s: stale
    ASSERT_TRUE(search_tools(c, q, std::nullopt));
    EXPECT_EQ(hits(), 2u);
    EXPECT_EQ(targets[1], "/api/v1/tools?limit=24&sort=name&q=texte");
    // A copy shares the cache; an offline client answers Offline before looking at it.
    ApiClient copy = c;
    // The refetch at 300 s renewed the entry, so the copy finds a fresh one in the shared cache
    // and the count stays at 2.
    ASSERT_TRUE(search_tools(copy, q, std::nullopt));
    EXPECT_EQ(hits(), 2u);
    // The offline flag belongs to each copy while the cache is shared, so c stays online for the
    // bypassing call below.
    copy.offline = true;
    EXPECT_EQ(search_tools(copy, q, std::nullopt).error(), ApiError::offline());
    // Bypassing goes to the network.
    ASSERT_TRUE(search_tools(c, q, std::nullopt, true));
    EXPECT_EQ(hits(), 3u);
}

TEST_F(CatalogueServer, InvalidListIsNotCachedAndNotFoundRemovesTheEntry) {
    // Atomic because the test thread changes it between calls while a server thread reads it in
    // the handler.
    std::atomic<int> mode{0};
    server.http().Get("/api/v1/tools", [&](const httplib::Request&, httplib::Response& res) {
        if (mode == 0)
            res.set_content(R"({"items": 3})", "application/json");
        else if (mode == 1)
            res.set_content(fx::tool_list(1).dump(), "application/json");
        else
            res.status = 404;
    });
    server.start();
    ApiClient c = client();
    // The body is well-formed JSON, but items is a number, so the refusal comes from reading the
    // list and not from parsing.
    EXPECT_EQ(search_tools(c, {}, std::nullopt).error(), ApiError::text(text::catalogue_response_invalid));
    mode = 1;
    ASSERT_TRUE(search_tools(c, {}, std::nullopt));
    // The second search did not ask for a bypass, yet it reached the server. Had the invalid
    // answer been stored, the count would still be 1.
    EXPECT_EQ(hits(), 2u);
    EXPECT_EQ(c.cache->entries.size(), 1u);
    mode = 2;
    // The bypass is needed here: the entry stored in mode 1 is still fresh and would otherwise be
    // served, so the 404 would go unseen. That 404 then removes the stored entry too.
    EXPECT_EQ(search_tools(c, {}, std::nullopt, true).error(), ApiError::not_found());
    EXPECT_TRUE(c.cache->entries.empty());
}

TEST_F(CatalogueServer, StatusesMapToErrorsAndRedirectsAreNotFollowed) {
    // The path carries the wanted status, so one route serves the whole table: "/s/404" answers
    // 404.
    server.http().Get(R"(/s/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // The redirect points to a path that answers 200. A client that followed it would report
        // success and add an extra target, so both the error and the final count would give it
        // away.
        if (res.status / 100 == 3)
            res.set_header("Location", "/s/200");
        else
            res.set_content("{}", "application/json");
    });
    server.start();
    ApiClient c = client();
    // No error means a value is expected. 204 stands among the failures although it is a 2xx
    // status: success here takes more than the class of the status.
    struct Case {
        int status;
        std::optional<ApiError> error;
    } cases[] = {
        {200, std::nullopt},          {301, ApiError::unavailable()}, {302, ApiError::unavailable()},
        {404, ApiError::not_found()}, {500, ApiError::unavailable()}, {204, ApiError::unavailable()}};
    for (const auto& k : cases) {
        auto r = get_json(c, "/s/" + std::to_string(k.status), {}, true);
        if (k.error)
            EXPECT_EQ(r.error(), *k.error) << k.status;
        else
            EXPECT_TRUE(r.has_value()) << k.status;
    }
    EXPECT_EQ(hits(), std::size(cases)); // no Location followed
    EXPECT_EQ(targets[0], "/s/200?");    // no pairs: the query is still opened
}

TEST_F(CatalogueServer, BodySizeLimitsDeclaredAndStreamed) {
    // Gives a JSON string of exactly n bytes: n - 2 letters and two quotes, so 1048576 means
    // 1048574 letters. n must be at least 2, or the unsigned subtraction wraps. As the text is
    // valid JSON, size is the only possible reason for a refusal.
    auto json_of_size = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
    server.http().Get(R"(/len/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(json_of_size(std::stoul(req.matches[1])), "application/json");
    });
    server.http().Get(R"(/chunked/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        // httplib calls the provider after this handler has returned, so the body is held by a
        // shared_ptr that the lambda copies.
        auto body = std::make_shared<std::string>(json_of_size(std::stoul(req.matches[1])));
        // A chunked answer carries no Content-Length, so an excess can be noticed only by counting
        // while reading. offset is the number of bytes already written: 1048577 bytes go out as
        // 128 pieces of 8192 and a last one of 1 byte, then done() closes the stream.
        res.set_chunked_content_provider("application/json", [body](size_t offset, httplib::DataSink& sink) {
            if (offset < body->size())
                sink.write(body->data() + offset, std::min<size_t>(8192, body->size() - offset));
            else
                sink.done();
            return true;
        });
    });
    server.start();
    ApiClient c = client();
    const auto too_large = ApiError::text(text::response_too_large);
    // The limit is inclusive: 1048576 bytes pass and one more is refused, and the result is the
    // same whether the length is declared or found while streaming.
    EXPECT_TRUE(get_json(c, "/len/1048576", {}, true).has_value());
    EXPECT_EQ(get_json(c, "/len/1048577", {}, true).error(), too_large);
    EXPECT_TRUE(get_json(c, "/chunked/1048576", {}, true).has_value());
    EXPECT_EQ(get_json(c, "/chunked/1048577", {}, true).error(), too_large);
}

// The declared length alone refuses the answer: the body is held back until the client has answered, so a
// client that read it would wait for a time limit and fail otherwise ("Catalogue indisponible…").
TEST_F(CatalogueServer, DeclaredOversizeIsRefusedAtTheHeaders) {
    // The promise is fulfilled once the client has its result. The handler and the provider each
    // hold a copy of the shared future, so both can outlive the scope that made them.
    auto answered = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = answered->get_future().share();
    server.http().Get("/held", [released](const httplib::Request&, httplib::Response& res) {
        // Declares twice the limit but sends only 64 bytes. The first call, at offset 0, writes
        // them so that the headers go out with some body; the next, at offset 64, waits for the
        // release and then returns false, which ends the answer early.
        res.set_content_provider(2 * kMaxResponseBytes, "application/json",
                                 [released](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         released.wait_for(60s);
                                         return false;
                                     }
                                     sink.write(std::string(64, ' ').data(), 64);
                                     return true;
                                 });
    });
    server.start();
    ApiClient c = client();
    EXPECT_EQ(get_json(c, "/held", {}, true).error(), ApiError::text(text::response_too_large));
    // Releases the waiting provider, so that stopping the server does not have to sit out the 60
    // s.
    answered->set_value();
}

TEST_F(CatalogueServer, BodiesThatAreNotOneJsonDocumentAreRefused) {
    // Each half is valid on its own, so a parser that stopped after the first value would accept
    // this body.
    server.http().Get("/bad", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{} {}", "application/json");
    });
    server.http().Get("/dup", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"a":1,"a":2})", "application/json");
    });
    server.start();
    ApiClient c = client();
    EXPECT_EQ(get_json(c, "/bad", {}, true).error(), ApiError::text(text::catalogue_response_invalid));
    auto dup = get_json(c, "/dup", {}, true); // a generic value: the last one wins
    ASSERT_TRUE(dup.has_value());
    EXPECT_EQ((*dup)["a"], 2);
}

TEST_F(CatalogueServer, ResetConnectionIsRetriedOnceAfter50Ms) {
    server.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    server.start();
    {
        // The client is built by hand here because it has to connect to the relay's port, not the
        // server's. With a count of 1 the first connection is reset and the second gets through.
        testing::ResettingRelay relay(server.port(), 1);
        ClientEnv env;
        env.transport = testing::transport_to_port(relay.port());
        env.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
        auto c = ApiClient::create(testing::kStagingOrigin, false, env);
        ASSERT_TRUE(c);
        auto r = get_json(*c, "/ok", {}, true);
        EXPECT_TRUE(r.has_value()) << (r ? "" : catalogue_error_message(r.error()));
        EXPECT_EQ(relay.connections(), 2);
        ASSERT_EQ(slept.size(), 1u);
        EXPECT_EQ(slept[0], 50ms);
    }
    {
        // With a count of 2 the retry is reset as well, and the caller then sees Offline. Two
        // connections in total show that no third attempt follows.
        testing::ResettingRelay relay(server.port(), 2);
        ClientEnv env;
        env.transport = testing::transport_to_port(relay.port());
        env.sleep = [](std::chrono::milliseconds) {};
        auto c = ApiClient::create(testing::kStagingOrigin, false, env);
        EXPECT_EQ(get_json(*c, "/ok", {}, true).error(), ApiError::offline());
        EXPECT_EQ(relay.connections(), 2); // one retry, no more
    }
}

TEST(CatalogueClient, RefusedConnectionIsOfflineWithoutRetry) {
    // A port that was free a moment ago: the connection is refused.
    int port = 0;
    {
        HttpsServer probe;
        port = probe.start();
    }
    std::vector<std::chrono::milliseconds> slept;
    ClientEnv env;
    env.transport = testing::transport_to_port(port);
    env.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    auto c = ApiClient::create(testing::kStagingOrigin, false, env);
    ASSERT_TRUE(c);
    EXPECT_EQ(get_json(*c, "/x", {}, true).error(), ApiError::offline());
    // A retry is preceded by a pause, so an empty list shows that none was made.
    EXPECT_TRUE(slept.empty());
}

TEST(CatalogueClient, SendWithRetryRetriesOnlyResets) {
    // The chain of causes counts, not only its last link.
    const std::pair<std::vector<int>, bool> cases[] = {
        {{}, false},
        {{ECONNREFUSED}, false},
        {{EPIPE}, false},
        {{ECONNRESET}, true},
        {{ECONNABORTED}, true},
        {{ECONNRESET, EPIPE}, true},
        {{ETIMEDOUT, ECONNABORTED, EPIPE}, true},
    };
    for (const auto& [causes, reset] : cases) {
        int calls = 0;
        // This transport fails on every send, so calls reaches 2 with the single retry and 1
        // without it. The final error is Offline in both cases, which is why the count has to be
        // checked.
        auto fake = std::make_shared<testing::FakeTransport>([&](const HttpRequest&) {
            ++calls;
            return std::expected<std::unique_ptr<HttpResponse>, SendFailure>(
                std::unexpected(SendFailure{causes}));
        });
        ClientEnv env;
        env.transport = testing::factory_of(fake);
        env.sleep = [](std::chrono::milliseconds) {};
        auto c = ApiClient::create(testing::kStagingOrigin, false, env);
        EXPECT_EQ(send_with_retry(*c, catalogue_request(*c, Method::Get, "https://x/")).error(),
                  ApiError::offline());
        EXPECT_EQ(calls, reset ? 2 : 1) << causes.size();
    }
}

TEST(CatalogueClient, CacheHolds128EntriesThenStartsOver) {
    testing::ManualClock clock;
    ClientEnv env;
    env.transport = testing::factory_of(std::make_shared<testing::FakeTransport>(nullptr));
    env.clock = clock.clock();
    auto c = ApiClient::create(testing::kStagingOrigin, false, env);
    ASSERT_TRUE(c);
    // The text parameter makes each key different. The cache is filled through cache_response
    // directly, without sending a request.
    for (int i = 0; i < 128; ++i)
        cache_response(*c, "/api/v1/tools", {{"q", std::to_string(i)}}, Json(i));
    // All 128 entries fit; the limit acts only when one more key arrives.
    EXPECT_EQ(c->cache->entries.size(), 128u);
    cache_response(*c, "/api/v1/tools", {{"q", "0"}}, Json("new")); // fresh: left as it was
    EXPECT_EQ(c->cache->entries.size(), 128u);
    // The key is the full address, origin and query string included, so the same path with other
    // parameters is another entry.
    EXPECT_EQ(c->cache->entries.at("https://staging-api.nembra.app/api/v1/tools?q=0").value, Json(0));
    cache_response(*c, "/api/v1/tools", {{"q", "new"}}, Json(1));
    // A 129th key empties the whole map before it is stored, which leaves 1 entry. Writing to the
    // known key "0" above did not trigger this.
    EXPECT_EQ(c->cache->entries.size(), 1u);
    clock.advance(std::chrono::seconds(300));
    cache_response(*c, "/api/v1/tools", {{"q", "new"}}, Json(2)); // stale: replaced
    EXPECT_EQ(c->cache->entries.begin()->second.value, Json(2));
}

TEST(CatalogueClient, FromConfigChecksTheOrigin) {
    platform::DesktopConfig config = testing::staging_config("/tmp");
    // The host is the accepted one and only the port differs, so the origin is compared as a
    // whole. The next value cannot be parsed as an address at all and gets a message of its own.
    config.api_origin = "https://staging-api.nembra.app:8443";
    EXPECT_EQ(ApiClient::from_config(config).error(), ApiError::text("Adresse du catalogue non autorisée."));
    config.api_origin = "https://[";
    EXPECT_EQ(ApiClient::from_config(config).error(), ApiError::text("Adresse du catalogue invalide."));
    config.api_origin = testing::kStagingOrigin;
    ClientEnv env;
    env.transport = [] {
        return std::expected<std::shared_ptr<HttpTransport>, std::string>(std::unexpected("x"));
    };
    // The factory's own text "x" does not reach the caller; a transport that cannot be made is
    // reported as Unavailable.
    EXPECT_EQ(ApiClient::from_config(config, env).error(), ApiError::unavailable());
}

TEST(CatalogueRequests, SearchQueryRules) {
    const auto invalid = ApiError::text(text::search_invalid);
    // These strings pin down the unit of the 200 limit, which is UTF-16 code units. e200 is 400
    // bytes but 200 units and passes. astral100 is 100 characters of two units each, so it passes
    // at 200, and one more letter makes 201 and fails. Counting bytes would refuse e200; counting
    // characters would accept astral100 with its extra letter.
    std::string e200, e201, astral100;
    for (int i = 0; i < 200; ++i)
        e200 += "é";
    e201 = e200 + "é";
    for (int i = 0; i < 100; ++i)
        astral100 += "😀";
    // Rows change one field at a time. Blank text is allowed, but control characters are not, be
    // it a leading tab, 0x7f or U+0085 (bytes c2 85). Category and sort are case-sensitive. An
    // absent cursor is fine while an empty one is an error, and 4096 bytes is the longest
    // accepted.
    struct Case {
        SearchQuery query;
        std::optional<std::string> cursor;
        std::optional<ApiError> error;
    } cases[] = {
        {{"   ", "", ""}, std::nullopt, std::nullopt},
        {{"\tx", "", ""}, std::nullopt, invalid},
        {{"a\x7f", "", ""}, std::nullopt, invalid},
        {{"a\xc2\x85", "", ""}, std::nullopt, invalid},
        {{e200, "", ""}, std::nullopt, std::nullopt},
        {{e201, "", ""}, std::nullopt, invalid},
        {{astral100, "", ""}, std::nullopt, std::nullopt},
        {{astral100 + "a", "", ""}, std::nullopt, invalid},
        {{"", "ab", ""}, std::nullopt, invalid},
        {{"", "-abc", ""}, std::nullopt, invalid},
        {{"", "a--b", ""}, std::nullopt, invalid},
        {{"", "Text", ""}, std::nullopt, invalid},
        {{"", "", "Name"}, std::nullopt, invalid},
        {{"", "", ""}, std::string(4096, 'c'), std::nullopt},
        {{"", "", ""}, std::string(), ApiError::text(text::page_invalid)},
        {{"", "", ""}, std::string(4097, 'c'), ApiError::text(text::page_invalid)},
    };
    for (const auto& k : cases) {
        auto r = build_search_query(k.query, k.cursor);
        if (k.error)
            EXPECT_EQ(r.error(), *k.error) << k.query.q.substr(0, 8) << "|" << k.query.category;
        else
            EXPECT_TRUE(r.has_value()) << k.query.q.substr(0, 8);
    }
    // The text is surrounded by U+00A0, a plain space and U+3000, so trimming must know Unicode
    // spaces and not just ASCII ones. The pairs compared below are in the order in which they are
    // sent.
    auto pairs = build_search_query({"\xc2\xa0 mot  \xe3\x80\x80", "text-tools", "name"}, "p2");
    ASSERT_TRUE(pairs);
    EXPECT_EQ(
        *pairs,
        (QueryPairs{
            {"limit", "24"}, {"sort", "name"}, {"q", "mot"}, {"category", "text-tools"}, {"cursor", "p2"}}));
    // Text made only of spaces is empty after trimming and adds no q pair, which leaves limit and
    // sort.
    EXPECT_EQ(build_search_query({"   ", "", ""}, std::nullopt)->size(), 2u);
}

TEST(CatalogueRequests, InputChecksComeBeforeTheNetwork) {
    auto fake = std::make_shared<testing::FakeTransport>(nullptr);
    ClientEnv env;
    env.transport = testing::factory_of(fake);
    // The client is offline on purpose. A malformed id still gets its own error, so it is checked
    // first; only the well-formed "text-tools" gets as far as Offline.
    auto c = ApiClient::create(testing::kStagingOrigin, true, env);
    EXPECT_EQ(fetch_tool_detail(*c, "Text_tools").error(), ApiError::text(text::id_invalid));
    EXPECT_EQ(fetch_tool_actions(*c, "text_tools", "1.0.0").error(), ApiError::text(text::id_invalid));
    EXPECT_EQ(fetch_tool_detail(*c, "text-tools").error(), ApiError::offline());
    contract::Descriptor d;
    d.tool_id = "text-tools";
    // The leading zero makes this an invalid version.
    d.version = "01.0.0";
    EXPECT_EQ(download_url(testing::kStagingOrigin, d).error(), ApiError::text(text::identity_invalid));
    // The prefix has 6 characters, so the total is 6 + 123 = 129. The form is that of a valid
    // pre-release version, which leaves the length as the reason for the refusal.
    d.version = "1.0.0-" + std::string(123, 'a');
    EXPECT_EQ(d.version.size(), 129u);
    EXPECT_EQ(download_url(testing::kStagingOrigin, d).error(), ApiError::text(text::identity_invalid));
    d.version = "1.0.0+build.7";
    // The plus sign of the build part stays as it is in the path and is not percent-encoded.
    EXPECT_EQ(*download_url(testing::kStagingOrigin, d),
              "https://staging-api.nembra.app/api/v1/downloads/text-tools/1.0.0+build.7");
    // Offline comes first for the download requests.
    d.version = "bad";
    EXPECT_EQ(check_remote_fingerprint(*c, d).error(), ApiError::offline());
    EXPECT_EQ(open_download(*c, d).error(), ApiError::offline());
    // None of the calls above handed a request to the transport, whether it failed on its input or
    // on being offline.
    EXPECT_TRUE(fake->requests.empty());
}

TEST_F(CatalogueServer, DetailActionsAndSignedDocuments) {
    server.http().Get("/api/v1/tools/text-tools", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(fx::detail().dump(), "application/json");
    });
    server.http().Get("/api/v1/tools/text-tools/actions",
                      [](const httplib::Request&, httplib::Response& res) {
                          res.set_content(fx::actions_document().dump(), "application/json");
                      });
    server.http().Get("/api/v1/trust/revocations", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"schema_version":1})", "application/json");
    });
    server.http().Get("/api/v1/runtime/channels", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    server.start();
    ApiClient c = client();
    auto detail = fetch_tool_detail(c, "text-tools");
    ASSERT_TRUE(detail) << catalogue_error_message(detail.error());
    EXPECT_EQ(detail->tool.id, "text-tools");
    EXPECT_TRUE(fetch_tool_actions(c, "text-tools", "1.2.3"));
    // The document served is accepted for 1.2.3 just above. Asking for another version turns the
    // same answer into an error, so the version is compared with the one requested.
    EXPECT_EQ(fetch_tool_actions(c, "text-tools", "1.2.4").error().kind, ApiErrorKind::Message);
    // This body and the one for the channels are valid JSON but not the documents expected, and
    // each gets its own message.
    EXPECT_EQ(fetch_revocations(c).error(), ApiError::text(text::revocations_invalid));
    EXPECT_EQ(fetch_runtime_channels(c).error(), ApiError::text(text::channels_invalid));
    // The detail and one actions call succeeded, yet nothing was stored: unlike searches, these
    // fetches do not fill the cache.
    EXPECT_TRUE(c.cache->entries.empty());
}

TEST_F(CatalogueServer, FingerprintAndDownload) {
    const std::string digest(64, 'a');
    // The tool id in the path picks the answer: a status, a redirect, a fingerprint in capitals,
    // none at all, or by default the right one.
    server.http().Get(R"(/api/v1/downloads/([a-z-]+)/(.*))",
                      [&](const httplib::Request& req, httplib::Response& res) {
                          const std::string id = req.matches[1];
                          if (id == "gone-tool")
                              res.status = 410;
                          else if (id == "missing-tool")
                              res.status = 404;
                          else if (id == "moved-tool") {
                              res.status = 302;
                              res.set_header("Location", "/elsewhere");
                          } else if (id == "upper-tool")
                              res.set_header("x-nembra-sha256", std::string(64, 'A'));
                          else if (id == "plain-tool") {
                          } else
                              res.set_header("X-Nembra-Sha256", digest);
                          // httplib leaves the status at -1 until something sets it, so this picks
                          // the ids that set no error or redirect.
                          if (res.status == 200 || res.status == -1)
                              res.set_content(std::string(200'000, 'z'), "application/octet-stream");
                      });
    server.start();
    ApiClient c = client();
    auto desc = [&](std::string id) {
        contract::Descriptor d;
        d.tool_id = std::move(id);
        d.version = "1.0.0";
        d.sha256 = digest;
        return d;
    };
    EXPECT_EQ(check_remote_fingerprint(c, desc("text-tools")), true);
    // An answer without the fingerprint header is accepted; only a header that is present and
    // different is an error.
    EXPECT_EQ(check_remote_fingerprint(c, desc("plain-tool")), true);
    // For this check 410 and 404 both mean false, a result and not an error. open_download further
    // down keeps them apart as revoked and not found.
    EXPECT_EQ(check_remote_fingerprint(c, desc("gone-tool")), false);
    EXPECT_EQ(check_remote_fingerprint(c, desc("missing-tool")), false);
    // The header name is found although it is written in lower case, but its value is compared
    // exactly, so capital letters count as a mismatch.
    EXPECT_EQ(check_remote_fingerprint(c, desc("upper-tool")).error(),
              ApiError::text(text::remote_fingerprint_mismatch));
    EXPECT_EQ(check_remote_fingerprint(c, desc("moved-tool")).error(), ApiError::unavailable());
    EXPECT_EQ(open_download(c, desc("gone-tool")).error(), ApiError::text(text::version_revoked));
    EXPECT_EQ(open_download(c, desc("missing-tool")).error(), ApiError::not_found());
    EXPECT_EQ(open_download(c, desc("moved-tool")).error(), ApiError::unavailable());

    auto response = open_download(c, desc("text-tools"));
    ASSERT_TRUE(response);
    std::size_t total = 0, largest = 0, chunks = 0;
    auto done = stream_body(**response, [&](std::span<const char> chunk) {
        total += chunk.size();
        largest = std::max(largest, chunk.size());
        ++chunks;
        return true;
    });
    ASSERT_TRUE(done);
    // The result has two layers: having a value means that no error occurred, and true means that
    // the body was read to its end.
    EXPECT_TRUE(*done);
    EXPECT_EQ(total, 200'000u);
    EXPECT_LE(largest, kDownloadChunk);

    std::atomic<bool> cancel{false};
    auto second = open_download(c, desc("text-tools"));
    ASSERT_TRUE(second);
    std::size_t seen = 0;
    // The callback sets the flag during the first chunk but still returns true, so it is the flag
    // that stops the reading. Cancelling is not an error: the result has a value, and that value
    // is false. At most one chunk has been delivered by then.
    auto cancelled = stream_body(
        **second,
        [&](std::span<const char> chunk) {
            seen += chunk.size();
            cancel = true;
            return true;
        },
        &cancel);
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_LE(seen, kDownloadChunk);
}

TEST_F(CatalogueServer, IdleLimitEndsAStalledAnswer) {
    // The answer stalls until the client has given up (or a minute, should it never give up).
    auto gave_up = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = gave_up->get_future().share();
    server.http().Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(60s);
        res.set_content("{}", "application/json");
    });
    server.start();
    // The request goes straight to a transport, so its own failure is seen, without retry or
    // mapping to an ApiError.
    auto transport = make_curl_transport(testing::settings_for_port(server.port()));
    ASSERT_TRUE(transport);
    HttpRequest request =
        catalogue_request(client(), Method::Get, std::string(testing::kStagingOrigin) + "/slow");
    // One second without data is the limit, while the handler stays silent for up to 60 s, so send
    // fails before any header arrives.
    request.idle_timeout = 1s;
    EXPECT_FALSE((*transport)->send(request).has_value());
    // Lets the handler finish, so the server can stop without waiting out the minute.
    gave_up->set_value();
}

TEST_F(CatalogueServer, HeaderValuesWithLineBreaksAreNeverSent) {
    server.http().Get("/h", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    server.start();
    auto transport = make_curl_transport(testing::settings_for_port(server.port()));
    ASSERT_TRUE(transport);
    // The third value is built with an explicit length of 3, because a plain C string would end at
    // the NUL and leave just "a".
    for (std::string value :
         {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        HttpRequest request =
            catalogue_request(client(), Method::Get, std::string(testing::kStagingOrigin) + "/h");
        request.headers.emplace_back("If-Match", value);
        EXPECT_FALSE((*transport)->send(request).has_value());
    }
    // The failed sends alone could also mean that the server refused the requests. A count of 0
    // shows that they stopped on the client's side.
    EXPECT_EQ(hits(), 0u);
}

} // namespace
} // namespace nembra::api

namespace nembra::api {
namespace {

TEST(DeveloperSettings, OnlyADeveloperBuildReadsThem) {
    std::map<std::string, std::string> vars;
    // The lambda refers to vars, so each new assignment to the map is seen by the next call.
    platform::Environment env = [&](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    vars = {{"NEMBRA_DEV_API_PORT", "8443"}, {"NEMBRA_DEV_CA_FILE", "/tmp/ca.pem"}};
    auto settings = developer_transport_settings(env);
    // Both variables are set at this point, so in other builds the empty results show that they
    // are ignored.
    if (!is_developer_build()) {
        EXPECT_TRUE(settings.connect_to.empty());
        EXPECT_TRUE(settings.extra_ca_file.empty());
        return;
    }
    // The form is libcurl's connect-to entry, host:port:target host:target port. Connections meant
    // for the staging host on 443 go to local port 8443, while the address and the name checked in
    // the certificate stay those of the staging host.
    EXPECT_EQ(settings.connect_to,
              std::vector<std::string>{platform::built_in_api_hosts().staging + ":443:127.0.0.1:8443"});
    EXPECT_EQ(settings.extra_ca_file, "/tmp/ca.pem");
    // 0 and 65536 lie just outside the valid range of 1 to 65535. The trailing space in "80 "
    // shows that the whole text must be a number, and a variable set to nothing counts as no port.
    for (std::string port : {"0", "65536", "x", "80 ", ""}) {
        vars = {{"NEMBRA_DEV_API_PORT", port}};
        EXPECT_TRUE(developer_transport_settings(env).connect_to.empty()) << port;
    }
}

// The loopback sign-in page: only 127.0.0.1 with a port, so the setting cannot send the browser elsewhere.
TEST(DeveloperSettings, WebOriginIsTheLoopbackPageOnly) {
    std::optional<std::string> value;
    platform::Environment env = [&](std::string_view name) -> std::optional<std::string> {
        return name == "NEMBRA_DEV_WEB_ORIGIN" ? value : std::nullopt;
    };
    value = "http://127.0.0.1:8080";
    if (!is_developer_build()) {
        EXPECT_FALSE(developer_web_origin(env));
        return;
    }
    // Both schemes are accepted, with ports at the two ends of the range, and the value comes back
    // unchanged.
    for (std::string ok : {"http://127.0.0.1:8080", "https://127.0.0.1:1", "http://127.0.0.1:65535"}) {
        value = ok;
        EXPECT_EQ(developer_web_origin(env), ok);
    }
    for (std::string refused :
         {"http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:0", "http://127.0.0.1:080",
          "http://127.0.0.1:65536", "http://127.0.0.1:80/", "http://127.0.0.1:80@evil.example",
          "http://localhost:80", "https://evil.example:443", "ftp://127.0.0.1:21", ""}) {
        value = refused;
        EXPECT_FALSE(developer_web_origin(env)) << refused;
    }
    // An unset variable is a different case from the empty string that ends the list above; both
    // give no origin.
    value.reset();
    EXPECT_FALSE(developer_web_origin(env));
}

} // namespace
} // namespace nembra::api
