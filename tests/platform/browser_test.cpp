// The URL opener starts xdg-open directly (the address reaches it as one argument, never through a shell)
// and returns without waiting for it; its exit is collected off the caller's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/browser.hpp"

namespace nembra::platform {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds, for at most 10 s.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class StubOpener : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "nembra-opener-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Writes its pid, records its arguments one per line; fails for an address holding "fail" and stays
        // running (as xdg-open in the foreground with the browser) for one holding "stay".
        std::ofstream(dir / "xdg-open")
            << "#!/bin/sh\necho $$ > \"" + (dir / "pid.tmp").string() + "\"\nmv \"" +
                   (dir / "pid.tmp").string() + "\" \"" + (dir / "pid").string() +
                   "\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + (dir / "args").string() +
                   "\"; done\ncase \"$1\" in *fail*) exit 3;; *stay*) exec sleep "
                   "30;; esac\nexit 0\n";
        std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
        std::filesystem::create_directory(dir / "empty");
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        std::filesystem::remove_all(dir);
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The pid the last started stub wrote, once it has.
    pid_t started_pid() {
        if (!eventually([&] { return std::filesystem::exists(dir / "pid"); })) return -1;
        const pid_t pid = std::stoi(read("pid"));
        std::filesystem::remove(dir / "pid");
        return pid;
    }
    static bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

    std::filesystem::path dir;
    std::string old_path;
};

TEST_F(StubOpener, ReturnsAtOnceAndReapsTheOpener) {
    struct Case {
        std::string url;
        bool fails;
    };
    const std::vector<Case> cases{
        {"https://staging.nembra.app/account/connect-desktop?request_id=a b;$(touch x)&c=`id`", false},
        {"https://example.org/fail", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto launch = system_url_opener()(c.url);
        ASSERT_TRUE(launch);
        const pid_t pid = started_pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "left as a zombie";
        if (c.fails)
            EXPECT_TRUE(eventually([&] { return launch->failed(); }));
        else
            EXPECT_FALSE(launch->failed());
    }
    EXPECT_EQ(read("args"), cases[0].url + "\n" + cases[1].url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST_F(StubOpener, AnOpenerThatStaysRunningDoesNotHoldTheCaller) {
    const auto before = std::chrono::steady_clock::now();
    auto launch = system_url_opener()("https://example.org/stay");
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(launch);
    EXPECT_LT(took, 10s); // the stub stays for 30 s
    const pid_t pid = started_pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(launch->failed());
    EXPECT_FALSE(reaped(pid));
    // Its end is still collected, without anyone waiting for it.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "left as a zombie";
    EXPECT_TRUE(eventually([&] { return launch->failed(); }));
}

TEST_F(StubOpener, WhatCannotBeStartedIsRefusedAtOnce) {
    EXPECT_FALSE(system_url_opener()("--help"));
    EXPECT_FALSE(system_url_opener()(""));
    setenv("PATH", (dir / "empty").c_str(), 1);
    EXPECT_FALSE(system_url_opener()("https://example.org/"));
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));
}

} // namespace
} // namespace nembra::platform
