// Browser sign-in end to end: the test plays the browser on the loopback listener, the HTTPS test server
// plays the account API (and checks the PKCE verifier against the challenge).
#include <gtest/gtest.h>

#include <sys/time.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/account_server.hpp"
#include "api/sign_in.hpp"
#include "api/texts.hpp"

namespace nembra::api {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// A browser on raw sockets: connects, writes what the test says, reads the listener's reply.
struct Browser {
    // Kept open until the Browser is destroyed, so a test can read a reply after the sign-in job
    // has returned.
    std::vector<int> sockets;
    ~Browser() {
        for (int fd : sockets)
            ::close(fd);
    }
    int connect(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // The kernel completes the connection from the listen queue, so this succeeds before the
        // listener has accepted anything.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sockets.push_back(fd);
        return fd;
    }
    static void send(int fd, std::string_view bytes) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Everything until the listener closes the connection.
    static std::string reply(int fd) {
        // Bounds each read to 10 s, so a listener that never closes ends in a failed comparison
        // and not in a hanging test.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buf[1024];
        // End of stream, a reset and the timeout all end the loop alike. An empty result therefore
        // means that no byte of a reply arrived.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            out.append(buf, std::size_t(n));
        return out;
    }
};

class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<testing::TestAccountEnv>(server.server.port());
        config = testing::staging_config(dir.path() / "data");
    }
    // The port and state that the start request announced.
    std::pair<int, std::string> callback_parameters() {
        // start_body is shared with the server that records it. Call this only after the start
        // request has been answered, as the openers below do; before that there is no redirect_uri
        // to read.
        std::lock_guard lock(server.mutex);
        const std::string uri = server.start_body["redirect_uri"];
        const std::string prefix = "http://127.0.0.1:";
        EXPECT_TRUE(uri.starts_with(prefix) && uri.ends_with("/callback")) << uri;
        return {std::stoi(uri.substr(prefix.size())), server.start_body["state"].get<std::string>()};
    }
    std::string request(const std::string& state, int port, std::string code = "",
                        std::string host_line = "") {
        // An empty code or host_line selects the valid default, so a test can spoil one part and
        // leave the others right. An empty code itself cannot be sent this way.
        if (code.empty()) code = server.code;
        if (host_line.empty()) host_line = "Host: 127.0.0.1:" + std::to_string(port);
        return "GET /callback?state=" + state + "&code=" + code + " HTTP/1.1\r\n" + host_line +
               "\r\nAccept: */*\r\n\r\n";
    }

    // Declared before env, which SetUp builds from this server's port, so env is destroyed while
    // the server still exists.
    testing::AccountServer server;
    testing::TempDir dir;
    std::unique_ptr<testing::TestAccountEnv> env;
    platform::DesktopConfig config;
    // One flag for the whole test: a test that sets it must clear it before its next sign-in.
    std::atomic<bool> cancel{false};
};

TEST_F(SignIn, EndToEndWithARefusedRequestAndASplitOne) {
    Browser browser;
    std::thread late_half;
    int refused = -1, accepted = -1;
    std::string opened;
    env->env.opener = [&](std::string_view url) {
        opened = std::string(url);
        auto [port, state] = callback_parameters();
        refused = browser.connect(port);
        // The wrong state has the right length, so the refusal depends on its content. It must not
        // end the wait, since the good request comes on the next connection.
        Browser::send(refused, request(std::string(state.size(), 'x'), port));
        accepted = browser.connect(port);
        const std::string whole = request(state, port);
        const std::size_t cut = whole.find("\r\n") + 2; // the Host line comes in a second segment
        Browser::send(accepted, whole.substr(0, cut));
        // The listener has to keep the first half and wait for the rest. The thread owns its copy
        // of the remaining bytes, because whole is gone once the opener returns.
        late_half = std::thread([accepted, rest = whole.substr(cut)] {
            std::this_thread::sleep_for(200ms);
            Browser::send(accepted, rest);
        });
        return platform::UrlLaunch{};
    };
    auto out = browser_sign_in_job(config, cancel, env->env);
    // Joined before the first ASSERT: a failed ASSERT leaves the test at once, and destroying a
    // joinable thread terminates the process.
    late_half.join();
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->signed_in);
    EXPECT_EQ(out->label, "ana@example.org");
    EXPECT_EQ(opened, "https://staging.nembra.app/account/connect-desktop?request_id=req-1");
    EXPECT_EQ(Browser::reply(refused), text::reply_refusal);
    EXPECT_EQ(Browser::reply(accepted), text::reply_success);
    auto stored = load_device_session(config, env->store);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->access_token, testing::kToken);
    // PKCE: the challenge is the S256 of a 43-character verifier, and the state is 43 characters.
    EXPECT_EQ(server.start_body["challenge_method"], "S256");
    // 32 bytes in unpadded base64url take 43 characters (256 bits / 6, rounded up), which is the
    // length of a SHA-256 challenge.
    EXPECT_EQ(server.start_body["state"].get<std::string>().size(), 43u);
    EXPECT_EQ(server.start_body["challenge"].get<std::string>().size(), 43u);
}

TEST_F(SignIn, ForeignRequestsGetA400AndWaitingGoesOn) {
    // The browser comes back one request at a time, each after the previous answer; real pauses here,
    // since the listener waits for a peer thread.
    env->env.monotonic = [] { return std::chrono::steady_clock::now(); };
    env->env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    std::vector<std::string> replies;
    std::string last_reply;
    std::thread player;
    env->env.opener = [&](std::string_view) {
        auto [port, state] = callback_parameters();
        // Runs on its own thread so that the opener can return while the player waits for each
        // reply. port and state are copied because they are locals of the opener; the vectors
        // belong to the test and outlive the thread.
        player = std::thread([&, port, state] {
            const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
            std::string other_state = state;
            // Changes only the last character, to 'B' if it is 'A' and to 'A' otherwise, so the
            // result has the right length and never equals state.
            other_state.back() = other_state.back() == 'A' ? 'B' : 'A';
            // Each request departs from the valid one in a single point. The first three spoil the
            // Host line, which must match exactly: another case, a second space and the name
            // localhost are all refused. Then come HTTP/1.0, a wrong state, a short one, an extra
            // parameter, a repeated state, a code of 42 characters, and one of 43 with a '+',
            // which is outside the base64url alphabet.
            const std::vector<std::string> foreign = {
                request(state, port, "", "HOST: 127.0.0.1:" + std::to_string(port)),
                request(state, port, "", "Host:  127.0.0.1:" + std::to_string(port)),
                request(state, port, "", "Host: localhost:" + std::to_string(port)),
                "GET /callback?state=" + state + "&code=" + server.code + " HTTP/1.0\r\n" + host + "\r\n\r\n",
                request(other_state, port),
                request(state.substr(1), port),
                request(state + "&x=1", port),
                request(state + "&state=" + state, port),
                request(state, port, std::string(42, 'c')),
                request(state, port, std::string(42, 'c') + "+"),
            };
            Browser browser;
            for (const std::string& r : foreign) {
                // Each request needs a new connection, since reply() returns only when the
                // listener has closed the old one.
                const int fd = browser.connect(port);
                Browser::send(fd, r);
                replies.push_back(Browser::reply(fd));
            }
            // A request over 4,096 bytes is judged on its first 4,096.
            std::string big = request(state, port);
            // The request ends in two line breaks, so inserting 2 bytes before its end adds one
            // more header ahead of the blank line. The request line and Host stay within the first
            // 4,096 bytes, while the end of the headers falls beyond them.
            big.insert(big.size() - 2, "X-Pad: " + std::string(5000, 'x') + "\r\n");
            const int fd = browser.connect(port);
            Browser::send(fd, big);
            last_reply = Browser::reply(fd);
        });
        return platform::UrlLaunch{};
    };
    auto out = browser_sign_in_job(config, cancel, env->env);
    // Also makes replies readable here, since the player thread fills it.
    player.join();
    ASSERT_TRUE(out) << out.error();
    // Without this count, refusals that never arrived would go unnoticed, because the loop below
    // visits only the replies present.
    ASSERT_EQ(replies.size(), 10u);
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i], text::reply_refusal) << i;
    // The unread rest of the big request may turn the close into a reset: only the outcome is checked.
    EXPECT_TRUE(load_device_session(config, env->store).value().has_value());
}

TEST_F(SignIn, InvalidTokenAnswersStoreNothingAndLeaveTheBrowserUnanswered) {
    // Parsed once, before the loop overwrites server.token_answer, so every variant starts from
    // the valid answer and changes one key.
    Json base = Json::parse(server.token_answer);
    auto with = [&](const char* key, Json value) {
        Json a = base;
        a[key] = std::move(value);
        return a;
    };
    // In turn: an unknown key, a token one character short, one too long, one of the right length
    // with its first three characters replaced, an expiry equal to kNow, which already counts as
    // expired, and a scope list with only sync:write.
    std::vector<Json> answers = {with("extra", 1),
                                 with("access_token", testing::kToken.substr(1)),
                                 with("access_token", testing::kToken + "t"),
                                 with("access_token", "xyz" + testing::kToken.substr(3)),
                                 with("expires_at", testing::kNow),
                                 with("scopes", Json::array({"sync:write"}))};
    for (const Json& answer : answers) {
        server.token_answer = answer.dump();
        Browser browser;
        int fd = -1;
        // Set anew on each pass because it refers to the browser and fd of that pass.
        env->env.opener = [&](std::string_view) {
            auto [port, state] = callback_parameters();
            fd = browser.connect(port);
            Browser::send(fd, request(state, port));
            return platform::UrlLaunch{};
        };
        EXPECT_EQ(browser_sign_in_job(config, cancel, env->env).error(), text::received_session_invalid)
            << answer.dump();
        EXPECT_EQ(Browser::reply(fd), "");
        EXPECT_EQ(env->store.size(), 0u);
    }
}

TEST_F(SignIn, StoreFailureIsReportedAndTheBrowserGetsNoReply) {
    // The callback and the token answer are valid here; only the write fails. The success page
    // depends on the session being stored, so the browser must not receive it.
    env->store.fail_write = true;
    Browser browser;
    int fd = -1;
    env->env.opener = [&](std::string_view) {
        auto [port, state] = callback_parameters();
        fd = browser.connect(port);
        Browser::send(fd, request(state, port));
        return platform::UrlLaunch{};
    };
    EXPECT_EQ(browser_sign_in_job(config, cancel, env->env).error(), text::keyring_refused);
    EXPECT_EQ(Browser::reply(fd), "");
}

// The system opener with an xdg-open that stays in the foreground for 30 s, as some desktops keep it with
// the browser: the sign-in ends once the browser comes back, without waiting for the opener.
TEST_F(SignIn, AnOpenerThatStaysRunningDoesNotHoldTheSignIn) {
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    // exec replaces the shell with sleep under the same process ID, so the number in the file is
    // that of the process that keeps running. The temporary stream closes the file at the end of
    // the statement, before the script is run.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ > \"" + (dir.path() / "pid").string() +
                                           "\"\nexec sleep 30\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Placed first in PATH, so this script is found ahead of an installed xdg-open.
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    Browser browser;
    int fd = -1;
    env->env.opener = [&](std::string_view url) {
        auto launch = platform::system_url_opener()(url);
        auto [port, state] = callback_parameters();
        fd = browser.connect(port);
        Browser::send(fd, request(state, port));
        return launch;
    };
    // Real time: a job that waited for the script would take about 30 s and miss the 10 s limit
    // below.
    const auto before = std::chrono::steady_clock::now();
    auto snapshot = browser_sign_in_job(config, cancel, env->env);
    const auto took = std::chrono::steady_clock::now() - before;
    // Restored before the first ASSERT, so that a failure here does not leave the script in the
    // PATH of later tests.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_LT(took, 10s);
    EXPECT_NE(Browser::reply(fd).find("200 OK"), std::string::npos);
    pid_t pid = 0;
    for (int i = 0; i < 1000 && pid == 0; ++i) { // the child writes it when it runs: at most 10 s
        // Opened again on each pass. While the file is missing or still empty, the read fails, pid
        // stays 0 and the loop goes on.
        std::ifstream pid_file(dir.path() / "pid");
        if (!(pid_file >> pid)) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0); // still running
    ::kill(pid, SIGKILL);
}

TEST_F(SignIn, CancelDeadlineOfflineAndBrowserFailure) {
    // Cancelled while waiting: seen at the next poll.
    int polls = 0;
    env->env.opener = [](std::string_view) { return platform::UrlLaunch{}; };
    // Replaces the pause between polls, so no real time passes. The flag is set during the third
    // pause, and the count of 3 below shows that no fourth one follows.
    env->env.sleep = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 100ms);
        if (++polls == 3) cancel = true;
    };
    EXPECT_EQ(browser_sign_in_job(config, cancel, env->env).error(), text::sign_in_cancelled_or_expired);
    EXPECT_EQ(polls, 3);

    // Nobody comes back: 300 s on the monotonic clock.
    cancel = false;
    testing::ManualClock clock;
    env->env.monotonic = clock.clock();
    // Each pause moves the clock by its own length, so at 100 ms a step the 300 s pass in 3,000
    // calls without real waiting. The clock starts at 0, and its final value shows that the job
    // stops exactly at the deadline.
    env->env.sleep = [&](std::chrono::milliseconds d) { clock.advance(d); };
    EXPECT_EQ(browser_sign_in_job(config, cancel, env->env).error(), text::sign_in_cancelled_or_expired);
    EXPECT_EQ(*clock.ms, 300'000);

    // The opener could not start, or started and then exited with a failure while the sign-in waited.
    env->env.opener = [](std::string_view) -> std::optional<platform::UrlLaunch> { return std::nullopt; };
    EXPECT_EQ(browser_sign_in_job(config, cancel, env->env).error(), text::browser_failed);
    auto opener_failed = std::make_shared<std::atomic<bool>>(false);
    // The launch shares the flag with the test, so a failure can be reported after the opener has
    // returned.
    env->env.opener = [&](std::string_view) { return platform::UrlLaunch(opener_failed); };
    polls = 0;
    // The clock still stands at 300,000 ms from the run before. The job must count its deadline
    // from its own start, or it would report expiry here instead of the browser failure.
    env->env.sleep = [&](std::chrono::milliseconds d) {
        clock.advance(d);
        if (++polls == 2) *opener_failed = true;
    };
    EXPECT_EQ(browser_sign_in_job(config, cancel, env->env).error(), text::browser_failed);
    EXPECT_EQ(polls, 2);

    // An unchanged count shows that the offline check comes before any request is sent.
    const auto before = server.requests_copy().size();
    config.offline = true;
    EXPECT_EQ(start_sign_in(config, env->env).error(), text::come_back_online);
    EXPECT_EQ(server.requests_copy().size(), before);
}

TEST_F(SignIn, AuthorizationUrlMustBeTheConnectionPage) {
    // Each address misses the accepted one in one point: the case of the request ID, a slash after
    // the path, an additional parameter, or the host.
    for (std::string url : {"https://staging.nembra.app/account/connect-desktop?request_id=REQ-1",
                            "https://staging.nembra.app/account/connect-desktop/?request_id=req-1",
                            "https://staging.nembra.app/account/connect-desktop?request_id=req-1&x=1",
                            "https://evil.example/account/connect-desktop?request_id=req-1"}) {
        server.authorization_url = url;
        EXPECT_EQ(start_sign_in(config, env->env).error(), text::sign_in_url_refused) << url;
    }
    // The ID is compared as raw text: its space and "&c=d" appear unescaped in the address and are
    // accepted as part of the ID, whereas "&x=1" above was refused as an addition to it.
    server.request_id = "a b&c=d";
    server.authorization_url = "https://staging.nembra.app/account/connect-desktop?request_id=a b&c=d";
    auto pending = start_sign_in(config, env->env);
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_TRUE(pending->redirect_uri.starts_with("http://127.0.0.1:"));
    // This answer lacks authorization_url, which is a different error from an address that is
    // present but refused.
    server.override("POST /api/v1/auth/desktop/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"request_id":"r"})", "application/json");
    });
    EXPECT_EQ(start_sign_in(config, env->env).error(), text::sign_in_url_invalid);
    // Both values are wrong here, and the error names the request ID, so its type is checked
    // before the address is judged.
    server.override("POST /api/v1/auth/desktop/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"authorization_url":"x","request_id":5})", "application/json");
    });
    EXPECT_EQ(start_sign_in(config, env->env).error(), text::request_id_invalid);
}

TEST(SignInCallback, TargetRules) {
    const std::string state(43, 's');
    // 41 + 2 = 43 characters, including the two base64url characters that are neither letters nor
    // digits.
    const std::string code = std::string(41, 'C') + "-_";
    // Parameters may come in either order, an empty piece between two '&' is skipped, and percent
    // escapes are decoded. The path must match exactly, state and code must each be present once
    // with nothing else beside them, and the code must be 43 base64url characters, so a trailing
    // '=' or a 44th character is refused.
    struct Case {
        std::string target;
        bool ok;
    } cases[] = {
        {"/callback?state=" + state + "&code=" + code, true},
        {"/callback?code=" + code + "&&state=" + state, true},
        {"/callback?state=" + state + "&code=%43" + code.substr(1), true},
        {"/callback/?state=" + state + "&code=" + code, false},
        {"/Callback?state=" + state + "&code=" + code, false},
        {"/callback?state=" + state, false},
        {"/callback?state=" + state + "&code=" + code + "&x=", false},
        {"/callback?state=" + state + "&state=" + state, false},
        {"/callback?state=" + state.substr(1) + "&code=" + code, false},
        {"/callback?state=" + state + "&code=" + code.substr(1) + "=", false},
        {"/callback?state=" + state + "&code=" + code + "A", false},
        {"//evil.example/callback?state=" + state + "&code=" + code, false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(parse_sign_in_callback(k.target, state).has_value(), k.ok) << k.target;
    // %43 is 'C', so the result must be the decoded code and not the text of the request. The
    // index relies on the order of the table: a case inserted above the third one shifts it.
    EXPECT_EQ(parse_sign_in_callback(cases[2].target, state).value(), code);
}

} // namespace
} // namespace nembra::api
