// network.fetch for real: an HTTPS server at an address the rules count as public, inside a network
// namespace of the test's own (unshare -rn), where no packet can leave the machine. Covers the origin,
// address and DNS rules, redirects, size caps, statuses, proxies and time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "capabilities/executor.hpp"
#include "capabilities/fetch.hpp"
#include "capabilities/temp_dir.hpp"
#include "capabilities/tls_server.hpp"

namespace nembra::capabilities {
namespace {

using testing::TempDir;
using testing::TlsServer;

} // namespace
// The servers listen on these two addresses and main() adds them to the loopback interface. The
// IPv4 one must stay equal to public_ip() below, or lookups would lead to an address nobody
// serves.
inline constexpr const char* kPublicIp = "93.184.216.34";
inline constexpr const char* kPublicIp6 = "2606:2800:220:1:248:1893:25c8:1946";
namespace {
const InstanceKey kA{"net-tool", "1.0.0", 1};
const std::string kId = "00000000-0000-4000-8000-000000000001";

// Only "ready" counts. The intermediate value "inside" and the failure value "unavailable" both
// make the tests skip.
bool in_namespace() {
    const char* v = std::getenv("NEMBRA_NETNS");
    return v && std::string(v) == "ready";
}

IpAddress public_ip() {
    return IpAddress::v4(0x5db8d822);
} // 93.184.216.34

// Shared by the whole suite, so the certificate and servers are created once. The directory comes
// first and is therefore destroyed last, after the servers that were given files in it.
struct Environment {
    TempDir dir;
    std::string cert, key;
    std::unique_ptr<TlsServer> server;
    std::unique_ptr<TlsServer> server6;
    std::mutex slow_mutex;
    std::condition_variable slow_cv;
    bool slow_released = false;
    // Set by a test and called by route() while the client is waiting for its response, which lets
    // the test change something in the middle of a fetch.
    std::function<void()> on_grant_route;
};

// Stays null outside the namespace, so every use has to come after the check in SetUp.
Environment* env = nullptr;

// Both servers answer from this one table, whatever host name was asked for: public.test and
// other.test differ to the client only. A path that is not listed gives 404.
TlsServer::Response route(const std::string& path) {
    using R = TlsServer::Response;
    if (path == "/ok") return R{200, {}, "hello"};
    // These two bodies sit on either side of the limit: exactly kMaxFetchBody bytes, and one more.
    if (path == "/exact") return R{200, {}, std::string(kMaxFetchBody, 'e')};
    if (path == "/big") return R{200, {}, std::string(kMaxFetchBody + 1, 'b')};
    if (path == "/empty") return R{204, {}, ""};
    if (path == "/404") return R{404, {}, "missing"};
    if (path == "/500") return R{500, {}, "broken"};
    if (path == "/nolocation") return R{302, {}, ""};
    // The Location holds the raw UTF-8 bytes of an accented letter, not percent-encoded; the fetch
    // is expected to refuse it.
    if (path == "/utf8") return R{302, {{"Location", "/\xc3\xa9"}}, ""};
    if (path == "/relative") return R{302, {{"Location", "ok"}}, ""};
    if (path == "/cross") return R{302, {{"Location", "https://other.test/ok"}}, ""};
    if (path == "/toloop") return R{302, {{"Location", "https://loop.test/ok"}}, ""};
    if (path == "/slow") return R{200, {}, "late", 8000};
    if (path == "/expire") {
        if (env->on_grant_route) env->on_grant_route();
        return R{200, {}, "expired"};
    }
    // Counts down to a final page: /r/2 leads to /r/1, then /r/0, which answers "landed". The
    // number in the path is thus the number of redirects to follow.
    if (path.starts_with("/r/")) {
        int n = std::stoi(path.substr(3));
        if (n == 0) return R{200, {}, "landed"};
        return R{302, {{"Location", "/r/" + std::to_string(n - 1)}}, ""};
    }
    return R{404, {}, ""};
}

class FetchInNamespace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!in_namespace()) return;
        env = new Environment;
        env->cert = (env->dir.path() / "cert.pem").string();
        env->key = (env->dir.path() / "key.pem").string();
        // The self-signed certificate lists each host that is really contacted, plus the IPv4
        // address for URLs that name it directly. The IPv6 server is reached as six.test. Names
        // such as mixed.test are left out because they are refused before any connection.
        std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=public.test -keyout " + env->key +
            " -out " + env->cert +
            " -addext subjectAltName=DNS:public.test,DNS:other.test,DNS:loop.test,DNS:six.test,IP:" +
            kPublicIp + " >/dev/null 2>&1";
        // Returning early leaves the servers null, which the assertion in SetUp then reports for
        // each test.
        if (std::system(cmd.c_str()) != 0) return;
        env->server = std::make_unique<TlsServer>(env->cert, env->key, kPublicIp, 443, route);
        env->server6 = std::make_unique<TlsServer>(env->cert, env->key, kPublicIp6, 443, route);
    }
    static void TearDownTestSuite() {
        if (!env) return;
        {
            std::lock_guard lock(env->slow_mutex);
            // A lookup of slow.test can last longer than the fetch that gave up on it, so its wait
            // is ended here, before the environment goes away.
            env->slow_released = true;
        }
        env->slow_cv.notify_all();
        delete env;
        env = nullptr;
    }

    void SetUp() override {
        // A machine without namespaces skips the tests, but once inside one, a server that did not
        // start is a failure.
        if (!in_namespace()) GTEST_SKIP() << "needs a network namespace (unshare -rn)";
        ASSERT_TRUE(env && env->server && env->server->ok());
        auto& s = *broker.context.services;
        // Trusts the suite's self-signed certificate in addition to the usual authorities, so
        // verification stays on during the tests.
        s.extra_ca_file = env->cert;
        // A clock of 0 means real time. Any other value replaces it, which lets a test jump past a
        // grant's expiry.
        s.now_ms = [c = clock] { return c->load() ? c->load() : wall_clock_ms(); };
        s.lookup = [](const std::string& host) -> ResolveResult {
            if (host == "public.test" || host == "other.test") return std::vector<IpAddress>{public_ip()};
            if (host == "loop.test") return std::vector<IpAddress>{IpAddress::v4(0x7f000001)};
            if (host == "mixed.test") return std::vector<IpAddress>{public_ip(), IpAddress::v4(0x0a000001)};
            if (host == "none.test") return std::vector<IpAddress>{};
            if (host == "six.test") {
                // The IPv6 text is parsed as a bracketed URL host, which turns it into an address
                // with the same code that handles literal addresses in requests.
                auto url = common::parse_url(std::string("https://[") + kPublicIp6 + "]/");
                return std::vector<IpAddress>{*literal_address(*url)};
            }
            // Blocks until the suite is torn down, so only the resolver's own time limit can end
            // the fetch.
            if (host == "slow.test") {
                std::unique_lock lock(env->slow_mutex);
                env->slow_cv.wait(lock, [] { return env->slow_released; });
                return std::vector<IpAddress>{public_ip()};
            }
            return std::unexpected(NativeError::NetworkDenied);
        };
        // loop.test, mixed.test and none.test are declared on purpose: their refusals then come
        // from the address rules and not from a missing origin.
        auto origins =
            parse_network_origins({"https://public.test", "https://other.test", "https://loop.test",
                                   "https://mixed.test", "https://none.test", "https://slow.test",
                                   "https://six.test", std::string("https://") + kPublicIp});
        ASSERT_TRUE(origins);
        broker.context.allowed_origins = *origins;
        // Network access is the only thing this tool declares, which is enough for every test
        // here.
        broker.policy.set_declared_permissions(kA, {5});
        broker.policy.register_session(kA);
    }

    // Each call brings its own single-use "allow" by default, so one fetch does not depend on a
    // grant left by another.
    core::CapabilityOutcome fetch(const std::string& url,
                                  ConsentAnswer consent = ConsentChoice::allow_once()) {
        return run_capability_blocking(CapabilityRequest{kId, "network.fetch", {{"url", url}}}, consent,
                                       broker, kA, false);
    }
    static std::string code(const core::CapabilityOutcome& o) { return o ? "OK" : o.error().code; }

    CapabilityBroker broker;
    std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(FetchInNamespace, FetchesAnAllowedOriginAtAPublicAddress) {
    auto ok = fetch("https://public.test/ok");
    ASSERT_TRUE(ok) << ok.error().code;
    EXPECT_EQ(*ok, (Json{{"data_base64", "aGVsbG8="}, {"status", 200}}));
    // A literal address works like a name when its origin is declared, and the certificate lists
    // it as well.
    EXPECT_EQ(*fetch(std::string("https://") + kPublicIp + "/ok"), *ok);
    // A 204 has no body but is a success, with empty base64 data.
    EXPECT_EQ(*fetch("https://public.test/empty"), (Json{{"data_base64", ""}, {"status", 204}}));
}

TEST_F(FetchInNamespace, FetchesOverIpv6) {
    ASSERT_TRUE(env->server6 && env->server6->ok());
    auto ok = fetch("https://six.test/ok");
    ASSERT_TRUE(ok) << ok.error().code;
    EXPECT_EQ((*ok)["data_base64"], "aGVsbG8=");
}

TEST_F(FetchInNamespace, StatusesAndSizeCaps) {
    EXPECT_EQ(code(fetch("https://public.test/exact")), "OK");
    EXPECT_EQ(code(fetch("https://public.test/big")), "QUOTA");
    // An error status becomes UNAVAILABLE and its body is not passed on. A redirect with a missing
    // or unusable Location is NETWORK_DENIED instead.
    EXPECT_EQ(code(fetch("https://public.test/404")), "UNAVAILABLE");
    EXPECT_EQ(code(fetch("https://public.test/500")), "UNAVAILABLE");
    EXPECT_EQ(code(fetch("https://public.test/nolocation")), "NETWORK_DENIED");
    EXPECT_EQ(code(fetch("https://public.test/utf8")), "NETWORK_DENIED");
    // "ok" is resolved against /relative and gives /ok, so the result is that page's.
    EXPECT_EQ(*fetch("https://public.test/relative"), (Json{{"data_base64", "aGVsbG8="}, {"status", 200}}));
}

TEST_F(FetchInNamespace, FiveRedirectsWithinTheOriginAndNoSixth) {
    // Five redirects take six requests, from /r/5 down to /r/0, and "bGFuZGVk" is "landed" in
    // base64.
    auto five = fetch("https://public.test/r/5");
    ASSERT_TRUE(five) << five.error().code;
    EXPECT_EQ((*five)["data_base64"], "bGFuZGVk");
    int before = env->server->requests();
    EXPECT_EQ(code(fetch("https://public.test/r/6")), "NETWORK_DENIED");
    // The requests are /r/6 down to /r/1, six in all. The last one returns the sixth redirect,
    // which is not followed, so /r/0 is never asked for.
    EXPECT_EQ(env->server->requests() - before, 6);
    EXPECT_EQ(broker.policy.audit.entries().back().outcome, AuditOutcome::Failed);
}

TEST_F(FetchInNamespace, RedirectToAnotherOriginNeedsItsOwnGrant) {
    EXPECT_EQ(code(fetch("https://public.test/cross")), "NETWORK_DENIED");
    // Refused and not Failed: other.test is a declared origin, but the user's "allow" was for
    // public.test alone, so it was the permission check that stopped the redirect.
    EXPECT_EQ(broker.policy.audit.entries().back().outcome, AuditOutcome::Refused);
    // With a separate grant for the target, the same redirect goes through. The expiry uses real
    // time because the test clock is still 0.
    ASSERT_TRUE(broker.policy.grant(kA, Permission::NetworkFetch,
                                    RequestScope::network_url("https://other.test/"), true,
                                    wall_clock_ms() + 100'000));
    EXPECT_EQ(code(fetch("https://public.test/cross")), "OK");
    // The target resolves to loopback: refused even with a grant for it, before any request is sent.
    ASSERT_TRUE(broker.policy.grant(kA, Permission::NetworkFetch,
                                    RequestScope::network_url("https://loop.test/"), true,
                                    wall_clock_ms() + 100'000));
    EXPECT_EQ(code(fetch("https://public.test/toloop")), "NETWORK_DENIED");
}

TEST_F(FetchInNamespace, AddressAndOriginRules) {
    // The count is compared after the refusals below, to show that none of them sent a request to
    // the server.
    int before = env->server->requests();
    EXPECT_EQ(code(fetch("https://loop.test/ok")), "NETWORK_DENIED");
    EXPECT_EQ(code(fetch("https://mixed.test/ok")), "NETWORK_DENIED");
    EXPECT_EQ(code(fetch("https://none.test/ok")), "NETWORK_DENIED");
    EXPECT_EQ(code(fetch("https://unknown.test/ok")), "NETWORK_DENIED");
    EXPECT_EQ(code(fetch("https://127.0.0.1/ok")), "NETWORK_DENIED");
    EXPECT_EQ(code(fetch("https://10.0.0.1/ok")), "NETWORK_DENIED");
    // Granted, but not among the tool's declared origins.
    EXPECT_EQ(code(fetch("https://public.test:8443/ok")), "NETWORK_DENIED");
    EXPECT_EQ(env->server->requests(), before);
    AllowedOrigins allowed;
    allowed.origins.insert(std::string("https://") + kPublicIp);
    // Calls the fetch directly with a literal host and two addresses, .34 and .35. Both are
    // public, yet it is denied: a second address does not belong to a URL that already names its
    // own.
    auto two = fetch_once(allowed, std::string("https://") + kPublicIp + "/ok",
                          {public_ip(), IpAddress::v4(0x5db8d823)}, 10'000, *broker.context.services);
    EXPECT_EQ(two.kind, NativeOutcome::Failed);
    EXPECT_EQ(two.error, NativeError::NetworkDenied);
}

TEST_F(FetchInNamespace, SlowResolverIsRefusedAfterItsWait) {
    // Shortens the wait to 300 ms to keep the test quick. A resolver that does not answer in time
    // ends as NETWORK_DENIED, the same code as a name that cannot be resolved.
    broker.context.services->resolve_wait_ms = 300;
    EXPECT_EQ(code(fetch("https://slow.test/ok")), "NETWORK_DENIED");
}

// Goes below the broker so that it can pass the remaining time itself, here 1,000 ms. The bound of
// six seconds leaves room for a loaded machine, and the steady clock is not affected by changes to
// the system time.
TEST_F(FetchInNamespace, TimeoutFollowsTheRemainingTime) {
    AllowedOrigins allowed;
    allowed.origins.insert("https://public.test");
    auto start = std::chrono::steady_clock::now();
    auto slow =
        fetch_once(allowed, "https://public.test/slow", {public_ip()}, 1'000, *broker.context.services);
    EXPECT_EQ(slow.kind, NativeOutcome::Failed);
    EXPECT_EQ(slow.error, NativeError::Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

TEST_F(FetchInNamespace, GrantExpiringDuringTheFetchGivesPermission) {
    // The grant was made at some real time before this request arrived, so now plus a full
    // lifetime is past its end. The server still answers 200, but the content is withheld because
    // the grant is checked again after the fetch.
    env->on_grant_route = [c = clock] { c->store(wall_clock_ms() + kGrantLifetimeMs); };
    EXPECT_EQ(code(fetch("https://public.test/expire")), "PERMISSION");
    // The environment outlives this test, so the hook is removed before another one runs.
    env->on_grant_route = nullptr;
}

TEST_F(FetchInNamespace, ProxySettingsAreIgnored) {
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // Nothing in these tests serves that proxy address, so a client that followed the variables
    // would fail. They are unset before the result is checked, which keeps them out of later
    // tests.
    auto ok = fetch("https://public.test/ok");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_EQ(code(ok), "OK");
}

} // namespace
} // namespace nembra::capabilities

// Runs the tests again inside a new user and network namespace, with the loopback interface up and the
// public test address on it. Without unshare the tests are skipped.
int main(int argc, char** argv) {
    // The test server writes to clients that stopped reading (oversized bodies, time-outs).
    std::signal(SIGPIPE, SIG_IGN);
    // The variable carries the progress from one run of the program to the next: unset on the
    // first run, "inside" after the restart under unshare, then "ready" or "unavailable".
    const char* state = std::getenv("NEMBRA_NETNS");
    if (!state) {
        ::setenv("NEMBRA_NETNS", "inside", 1);
        char exe[4096];
        // readlink() adds no terminating zero, so one byte is kept free for it and n gives its
        // position.
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            // The -r option maps the user to root inside the namespace, which allows the interface
            // to be set up there and port 443 to be used. The original arguments follow, so a test
            // filter still applies after the restart.
            std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rn"), exe};
            for (int i = 1; i < argc; ++i)
                args.push_back(argv[i]);
            // execvp() needs a null pointer at the end of the list. It returns only on failure,
            // and the code then falls through to "unavailable".
            args.push_back(nullptr);
            ::execvp("unshare", args.data());
        }
        ::setenv("NEMBRA_NETNS", "unavailable", 1);
    } else if (std::string(state) == "inside") {
        // The ip command is often in an sbin directory outside a user's PATH. The steps are joined
        // with &&, so one failure makes the whole setup unavailable. The nodad option skips
        // duplicate address detection, and the IPv6 address can be bound at once.
        std::string cmd = std::string("PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && ip addr add ") +
                          nembra::capabilities::kPublicIp + "/32 dev lo && ip -6 addr add " +
                          nembra::capabilities::kPublicIp6 + "/128 dev lo nodad";
        ::setenv("NEMBRA_NETNS", std::system(cmd.c_str()) == 0 ? "ready" : "unavailable", 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Reached in all cases, even without a namespace, where each test then reports itself as
    // skipped.
    return RUN_ALL_TESTS();
}
