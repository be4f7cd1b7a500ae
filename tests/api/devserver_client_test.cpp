// The catalogue client and the revocation client against the loopback catalogue server (nembra-devserver,
// started as a child process on a free port with the test certificate).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/account_server.hpp"
#include "api/catalogue_client.hpp"
#include "api/trust_checks.hpp"
#include "verify/primitives.hpp"

extern char** environ;

namespace nembra::api {
namespace {

// The server process; stopped (SIGTERM, then waited for) on destruction.
class Devserver {
public:
    explicit Devserver(const std::filesystem::path& state) : state_(state) {
        const auto& tls = testing::TlsFixture::shared();
        std::vector<std::string> args = {
            NEMBRA_TEST_DEVSERVER, "--port", "0",           "--cert",  tls.cert_file(), "--key",
            tls.key_file(),        "--ca",   tls.ca_file(), "--state", state.string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The first line is the port; building the packages may take a while on a loaded machine.
        std::string line;
        char c = 0;
        pollfd p{out[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&p, 1, 120'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            port_ = std::stoi(line);
    }
    ~Devserver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }
    std::filesystem::path trust_file() const { return state_ / "trust" / "trust.json"; }

private:
    std::filesystem::path state_;
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(LoopbackCatalogue, SearchDetailDownloadAndRevocation) {
    ASSERT_TRUE(testing::TlsFixture::shared().ok());
    testing::TempDir dir;
    Devserver server(dir.path() / "state");
    ASSERT_GT(server.port(), 0) << "nembra-devserver did not start";
    ClientEnv env;
    env.transport = testing::transport_to_port(server.port());
    auto config = testing::staging_config(dir.path() / "data");
    config.trust_path = server.trust_file(); // revocation-root.json lies beside it
    auto client = ApiClient::from_config(config, env);
    ASSERT_TRUE(client);

    auto first = search_tools(*client, {}, std::nullopt);
    ASSERT_TRUE(first) << catalogue_error_message(first.error());
    EXPECT_EQ(first->items.size(), 24u);
    ASSERT_TRUE(first->next_cursor.has_value());
    auto second = search_tools(*client, {}, first->next_cursor);
    ASSERT_TRUE(second) << catalogue_error_message(second.error());
    EXPECT_FALSE(second->items.empty());
    EXPECT_EQ(client->cache->entries.size(), 2u);

    auto detail = fetch_tool_detail(*client, first->items.front().id);
    ASSERT_TRUE(detail) << catalogue_error_message(detail.error());
    const contract::Descriptor& descriptor = detail->descriptor;
    EXPECT_EQ(check_remote_fingerprint(*client, descriptor), true);

    auto download = open_download(*client, descriptor);
    ASSERT_TRUE(download) << catalogue_error_message(download.error());
    std::string package;
    auto streamed = stream_body(**download, [&](std::span<const char> chunk) {
        package.append(chunk.data(), chunk.size());
        return true;
    });
    ASSERT_TRUE(streamed && *streamed);
    EXPECT_EQ(verify::sha256_hex(std::string_view(package)), descriptor.sha256);

    auto revocation = check_artifact_revocation(config, *client, descriptor);
    EXPECT_TRUE(revocation) << revocation.error();
    config.offline = true; // the list stored a moment ago answers offline
    EXPECT_TRUE(check_artifact_revocation(config, *client, descriptor));
}

// One request to the server's admin routes through the program's own transport.
std::optional<common::Json> admin(HttpTransport& transport, Method method, const std::string& path,
                                  const common::Json& body = nullptr) {
    HttpRequest request;
    request.method = method;
    request.url = std::string(testing::kStagingOrigin) + path;
    if (!body.is_null()) {
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body.dump();
    }
    auto response = transport.send(request);
    if (!response) return std::nullopt;
    auto text = read_body_limited(**response, 1 << 20);
    if (!text || (*response)->status != 200) return std::nullopt;
    return common::parse_strict(*text).value_or(common::Json());
}

TEST(LoopbackCatalogue, AResetAfterTheRequestIsRetriedOnce) {
    ASSERT_TRUE(testing::TlsFixture::shared().ok());
    testing::TempDir dir;
    Devserver server(dir.path() / "state");
    ASSERT_GT(server.port(), 0) << "nembra-devserver did not start";
    auto transport = testing::transport_to_port(server.port())();
    ASSERT_TRUE(transport);
    std::vector<std::chrono::milliseconds> slept;
    ClientEnv env;
    env.transport = testing::transport_to_port(server.port());
    env.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    auto client = ApiClient::create(testing::kStagingOrigin, false, env);
    ASSERT_TRUE(client);

    // The server reads the request, then resets the connection: whatever libcurl reports last, the
    // reset is among the causes.
    const common::Json reset_rule = {{"path", "/api/v1/health"}, {"reset", true}, {"times", 1}};
    ASSERT_TRUE(admin(**transport, Method::Post, "/__admin/rules", reset_rule));
    HttpRequest health;
    health.url = std::string(testing::kStagingOrigin) + "/api/v1/health";
    auto failed = (*transport)->send(health);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(reset_by_peer(failed.error())) << failed.error().causes.size();

    // Reset once: the second attempt answers. Reset twice: one retry only.
    for (unsigned resets : {1u, 2u}) {
        ASSERT_TRUE(admin(**transport, Method::Post, "/__admin/reset"));
        common::Json rule = {{"path", "/api/v1/tools"}, {"reset", true}, {"times", resets}};
        ASSERT_TRUE(admin(**transport, Method::Post, "/__admin/rules", rule));
        slept.clear();
        auto listed = get_json(*client, "/api/v1/tools", {}, true);
        EXPECT_EQ(listed.has_value(), resets == 1) << resets;
        if (resets == 2) {
            EXPECT_EQ(listed.error(), ApiError::offline());
        }
        auto hits = admin(**transport, Method::Get, "/__admin/hits");
        ASSERT_TRUE(hits);
        EXPECT_EQ(hits->value("GET /api/v1/tools", 0), 2) << resets;
        EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50)})) << resets;
    }
}

// The server's drip: 64 bytes every 2 s, a minute and more for each of these bodies (the first page is
// about 9 KB, a detail about 3 KB). No single wait reaches the 12 s limit; the exchange bound (2 s here,
// 20 s by default) ends each call with the body's read failure.
TEST(LoopbackCatalogue, ATrickledAnswerEndsAtTheExchangeBound) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(testing::TlsFixture::shared().ok());
    testing::TempDir dir;
    Devserver server(dir.path() / "state");
    ASSERT_GT(server.port(), 0) << "nembra-devserver did not start";
    auto transport = testing::transport_to_port(server.port())();
    ASSERT_TRUE(transport);
    ClientEnv env;
    env.transport = testing::transport_to_port(server.port());
    EXPECT_EQ(ApiClient::create(testing::kStagingOrigin, false, env)->exchange_timeout, 20s);
    env.exchange_timeout = 2s;
    auto client = ApiClient::create(testing::kStagingOrigin, false, env);
    ASSERT_TRUE(client);
    const common::Json drip = {{"path", "/api/v1/tools*"}, {"drip", {{"bytes", 64}, {"interval_ms", 2000}}}};
    ASSERT_TRUE(admin(**transport, Method::Post, "/__admin/rules", drip));

    auto error_of = [](const auto& result) { return result ? ApiError::text("answered") : result.error(); };
    const std::vector<std::pair<std::string, std::function<ApiError()>>> calls = {
        {"first page", [&] { return error_of(search_tools(*client, {}, std::nullopt)); }},
        {"detail", [&] { return error_of(fetch_tool_detail(*client, "calculatrice")); }},
    };
    for (const auto& [name, call] : calls) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(call(), ApiError::unavailable()) << name;
        // Generous against a loaded machine, far below the drip's minute.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << name;
    }
}

// A download that trickles ends as soon as its cancel flag is set: while waiting for the answer (the
// server holds it back a minute) and while waiting for the next piece of the body (half an hour of drip).
TEST(LoopbackCatalogue, ACancelledDownloadEndsAtOnce) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(testing::TlsFixture::shared().ok());
    testing::TempDir dir;
    Devserver server(dir.path() / "state");
    ASSERT_GT(server.port(), 0) << "nembra-devserver did not start";
    auto transport = testing::transport_to_port(server.port())();
    ASSERT_TRUE(transport);
    ClientEnv env;
    env.transport = testing::transport_to_port(server.port());
    auto client = ApiClient::create(testing::kStagingOrigin, false, env);
    ASSERT_TRUE(client);
    auto detail = fetch_tool_detail(*client, "calculatrice");
    ASSERT_TRUE(detail) << catalogue_error_message(detail.error());

    const common::Json drip = {
        {"path", "/api/v1/downloads/*"}, {"drip", {{"bytes", 8}, {"interval_ms", 1000}}}, {"times", 1}};
    ASSERT_TRUE(admin(**transport, Method::Post, "/__admin/rules", drip));
    std::atomic<bool> cancel{false};
    auto download = open_download(*client, detail->descriptor, &cancel);
    ASSERT_TRUE(download) << catalogue_error_message(download.error());
    const auto start = std::chrono::steady_clock::now();
    std::size_t received = 0;
    std::thread canceller;
    auto streamed = stream_body(**download, [&](std::span<const char> chunk) {
        // Set from another thread while the next read waits.
        if (received == 0) canceller = std::thread([&] { cancel = true; });
        received += chunk.size();
        return true;
    });
    if (canceller.joinable()) canceller.join();
    EXPECT_FALSE(streamed && *streamed) << "the whole package came";
    EXPECT_LT(received, 1024u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    cancel = false;
    const common::Json held = {{"path", "/api/v1/downloads/*"}, {"delay_ms", 60'000}, {"times", 1}};
    ASSERT_TRUE(admin(**transport, Method::Post, "/__admin/rules", held));
    const auto held_start = std::chrono::steady_clock::now();
    std::thread setter([&] { cancel = true; });
    auto opened = open_download(*client, detail->descriptor, &cancel);
    setter.join();
    EXPECT_FALSE(opened);
    EXPECT_LT(std::chrono::steady_clock::now() - held_start, 30s);
}

} // namespace
} // namespace nembra::api
