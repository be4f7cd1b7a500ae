// The URL opener starts xdg-open directly: the address reaches it as one argument, never through a shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/browser.hpp"

namespace nembra::platform {
namespace {

class StubOpener : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "nembra-opener-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Records its arguments one per line; fails for an address holding "fail".
        std::ofstream(dir / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                                               (dir / "args").string() +
                                               "\"; done\ncase \"$1\" in *fail*) exit 3;; esac\nexit 0\n";
        std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        std::filesystem::remove_all(dir);
    }
    std::string recorded() {
        std::ifstream in(dir / "args");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
    std::string old_path;
};

TEST_F(StubOpener, AddressIsOneArgumentAndExitStatusCounts) {
    const std::string url =
        "https://staging.nembra.app/account/connect-desktop?request_id=a b;$(touch x)&c=`id`";
    EXPECT_TRUE(system_url_opener()(url));
    EXPECT_EQ(recorded(), url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    EXPECT_FALSE(system_url_opener()("https://example.org/fail"));
    EXPECT_FALSE(system_url_opener()("--help"));
    EXPECT_FALSE(system_url_opener()(""));
}

} // namespace
} // namespace nembra::platform
