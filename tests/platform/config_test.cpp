/*
 * Checks how a desktop configuration is built from environment variables, how an API origin is
 * turned into an environment label, and how a tool id is read from a command line. The
 * configuration tests pass in a lookup function over a map, so they don't depend on the variables
 * of the machine. Failures are compared with the sentences in text::, and some also with the name
 * of the failed step. Reading the real command line needs a process of its own: child_reads() runs
 * this same program again, child_reports notices the marker variable there and exits before any
 * test starts, and the exit status carries the verdict back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/config.hpp"
#include "platform/texts.hpp"

using namespace nembra::platform;

namespace {

// Production first, staging second: the order decides which label a host gets.
const ApiHosts hosts{"api.example.test", "staging-api.example.test"};

// Stands in for getenv. A name missing from the map gives nullopt, while a name mapped to an empty
// text is still a value, and the tests below rely on that difference.
Environment env_of(std::map<std::string, std::string> values) {
    // The map is moved into the lambda, so the returned Environment owns its values and can
    // outlive the argument.
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

std::string msg(std::string_view t) {
    return std::string(t);
}

// Started again as a child with a command line of its own, this program only reports what
// parse_tool_argument() reads from that line, before any test runs.
constexpr const char* child_marker = "NEMBRA_TOOL_ARGUMENT_CHILD";
// Initialised before main(), so in a child the verdict is given before gtest looks at the
// arguments. Without the marker getenv() returns null and the normal run goes on.
const bool child_reports = [] {
    if (const char* expected = std::getenv(child_marker)) {
        auto id = parse_tool_argument();
        // A missing id is folded into an empty text before the comparison. _Exit leaves at once,
        // without running destructors or exit handlers.
        std::_Exit(id.value_or("") == expected ? 0 : 1);
    }
    return false;
}();

// Runs this program with argv and reports whether the child's parse_tool_argument() gave `expected`
// ("" for none).
bool child_reads(std::vector<std::string> argv, const std::string& expected) {
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the marker exists in the child alone and the parent's later tests
        // are unaffected.
        setenv(child_marker, expected.c_str(), 1);
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        // execv finds the end of the argument list by this null pointer.
        raw.push_back(nullptr);
        // The program is found through this link and not through argv[0], which leaves the tests
        // free to pass any text as the program name.
        execv("/proc/self/exe", raw.data());
        // Reached when execv fails; 2 counts as a failed check, and the forked copy must not go on
        // running tests.
        _exit(2);
    }
    int status = 0;
    // A failed fork (-1), a child ended by a signal and a non-zero exit status all give false.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(ApiOrigin, AcceptsOnlyTheTwoHostsAsBareHttpsOrigins) {
    struct Case {
        std::string_view origin;
        std::string_view result;
    };
    const std::string bad = msg(text::origin_not_allowed), invalid = msg(text::origin_invalid);
    // Case, a single trailing "/" and the default port 443 make no difference. Text that does not
    // parse as a URL with a host, or has a port above 65535 such as 99999, is invalid; a URL that
    // parses but is anything more or other than a bare origin of the two hosts is not allowed.
    const Case cases[] = {
        {"https://api.example.test", "production"},
        {"https://api.example.test/", "production"},
        {"HTTPS://API.Example.TEST:443/", "production"},
        {"https://staging-api.example.test", "staging"},
        {"https://api.example.test:8443", bad},
        {"https://api.example.test/api", bad},
        {"https://api.example.test//", bad},
        {"https://api.example.test/?", bad},
        {"https://api.example.test/#", bad},
        {"https://user@api.example.test", bad},
        {"https://:pw@api.example.test", bad},
        {"http://api.example.test", bad},
        {"https://api.example.test.evil", bad},
        {"https://other.test", bad},
        {"ftp://api.example.test", bad},
        {"https://\xC3\xA4pi.example.test", bad},
        {"api", invalid},
        {"", invalid},
        {"https://api.example.test:99999", invalid},
        {"https://", invalid},
    };
    for (const auto& c : cases) {
        auto r = validate_api_origin(c.origin, hosts);
        // One column serves both outcomes: the label on success, the sentence on failure.
        EXPECT_EQ(r ? *r : std::string(r.error()), c.result) << c.origin;
    }
}

// The hosts are compared as the parser writes them, whatever their kind.
TEST(ApiOrigin, AnAddressHostSettingIsComparedAsWritten) {
    const ApiHosts loopback{"api.example.test", "127.0.0.1"};
    EXPECT_EQ(validate_api_origin("https://127.0.0.1/", loopback).value_or(""), "staging");
    EXPECT_EQ(validate_api_origin("https://0x7f.0.0.1", loopback).value_or(""), "staging");
    EXPECT_EQ(validate_api_origin("https://127.0.0.2", loopback).error(), msg(text::origin_not_allowed));
}

TEST(ApiOrigin, BuiltInProductionOriginIsAccepted) {
    const auto& built_in = built_in_api_hosts();
    EXPECT_EQ(validate_api_origin("https://" + built_in.production).value_or(""), "production");
    EXPECT_EQ(validate_api_origin("https://" + built_in.staging).value_or(""), "staging");
}

TEST(DesktopConfigFromEnv, DefaultsFollowTheEnvironmentLabel) {
    // With HOME alone the data folder falls under .local/share, and with no origin given
    // production is chosen.
    auto production = DesktopConfig::from_env(env_of({{"HOME", "/home/u"}}), hosts);
    ASSERT_TRUE(production.has_value());
    EXPECT_EQ(production->api_origin, "https://api.example.test");
    EXPECT_EQ(production->environment, "production");
    EXPECT_EQ(production->data_dir, "/home/u/.local/share/NembraProduction");
    EXPECT_EQ(production->trust_path, "/home/u/.local/share/NembraProduction/trust.json");
    EXPECT_FALSE(production->offline);

    // XDG_DATA_HOME is enough without HOME and is used directly as the parent folder. The folder
    // name differs by label, so the two environments do not share data.
    auto staging =
        DesktopConfig::from_env(env_of({{"XDG_DATA_HOME", "/xdg"},
                                        {"NEMBRA_DESKTOP_API_ORIGIN", "https://staging-api.example.test/"}}),
                                hosts);
    ASSERT_TRUE(staging.has_value());
    EXPECT_EQ(staging->api_origin, "https://staging-api.example.test");
    EXPECT_EQ(staging->environment, "staging");
    EXPECT_EQ(staging->data_dir, "/xdg/Nembra");

    // The written origin is kept as written, less its trailing "/".
    auto port = DesktopConfig::from_env(
        env_of({{"HOME", "/h"}, {"NEMBRA_DESKTOP_API_ORIGIN", "HTTPS://api.example.test:443/"}}), hosts);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->api_origin, "HTTPS://api.example.test:443");

    // An origin that is not UTF-8 counts as absent.
    auto garbled =
        DesktopConfig::from_env(env_of({{"HOME", "/h"}, {"NEMBRA_DESKTOP_API_ORIGIN", "\xff"}}), hosts);
    ASSERT_TRUE(garbled.has_value());
    // The fallback is the production origin, not an error.
    EXPECT_EQ(garbled->api_origin, "https://api.example.test");
}

TEST(DesktopConfigFromEnv, ExplicitPathsAreUsedUnchanged) {
    // No HOME is given: an explicit data folder makes it unnecessary. Its trailing "/" survives,
    // and trust.json is still joined to it properly.
    auto c = DesktopConfig::from_env(env_of({{"NEMBRA_DESKTOP_DATA_DIR", "/d/x/"}}), hosts);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->data_dir, "/d/x/");
    EXPECT_EQ(c->trust_path, std::filesystem::path("/d/x/") / "trust.json");
    auto t = DesktopConfig::from_env(
        env_of({{"NEMBRA_DESKTOP_DATA_DIR", ""}, {"NEMBRA_DESKTOP_TRUST", "rel/t.json"}}), hosts);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->data_dir, "");
    // A relative trust path is neither made absolute nor joined to the data folder.
    EXPECT_EQ(t->trust_path, "rel/t.json");
}

TEST(DesktopConfigFromEnv, FailuresAndOfflineFlag) {
    EXPECT_EQ(DesktopConfig::from_env(env_of({}), hosts).error(), msg(text::home_unavailable));
    // The sentence carries the step that failed beneath it, for logs.
    EXPECT_EQ(DesktopConfig::from_env(env_of({}), hosts).error().operation(), "XDG_DATA_HOME, HOME");
    EXPECT_EQ(validate_api_origin("api", hosts).error().operation(), "parse_url");
    // Relative values are not accepted as a base folder, so two of them end like two missing ones.
    EXPECT_EQ(
        DesktopConfig::from_env(env_of({{"HOME", "relative"}, {"XDG_DATA_HOME", "rel"}}), hosts).error(),
        msg(text::home_unavailable));
    EXPECT_EQ(DesktopConfig::from_env(env_of({{"HOME", "/h"}, {"NEMBRA_DESKTOP_API_ORIGIN", "word"}}), hosts)
                  .error(),
              msg(text::origin_invalid));
    // The origin is checked before the data folder is needed.
    EXPECT_EQ(
        DesktopConfig::from_env(env_of({{"NEMBRA_DESKTOP_API_ORIGIN", "https://x.test"}}), hosts).error(),
        msg(text::origin_not_allowed));

    // Exactly "1" switches offline mode on; "true", "01" and " 1" leave it off.
    for (auto [value, offline] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"true", false}, {"0", false}, {"01", false}, {" 1", false}, {"", false}}) {
        auto c = DesktopConfig::from_env(env_of({{"HOME", "/h"}, {"NEMBRA_DESKTOP_OFFLINE", value}}), hosts);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->offline, offline) << value;
    }
}

TEST(ToolArgument, OnlyExactlyToolAndAWellFormedId) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::optional<std::string> id;
    };
    // The id must be the third and last argument, right after a lower-case --tool. "ab" is too
    // short and 65 characters are too long, as is_tool_id() has it.
    const Case cases[] = {
        {{"nembra", "--tool", "pdf-merge"}, "pdf-merge"},
        {{"nembra", "--tool", "a-b"}, "a-b"},
        {{"nembra"}, std::nullopt},
        {{"nembra", "--tool"}, std::nullopt},
        {{"nembra", "--tool", "Pdf-Merge"}, std::nullopt},
        {{"nembra", "--tool", "-pdf"}, std::nullopt},
        {{"nembra", "--tool", "pdf--merge"}, std::nullopt},
        {{"nembra", "--tool", "ab"}, std::nullopt},
        {{"nembra", "--tool", std::string(65, 'a')}, std::nullopt},
        {{"nembra", "--tool", "x-y-z", "more"}, std::nullopt},
        {{"nembra", "--TOOL", "pdf-merge"}, std::nullopt},
        {{"nembra", "pdf-merge", "--tool"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Some cases have fewer than three arguments, so the index is guarded.
        EXPECT_EQ(parse_tool_argument(c.args), c.id) << (c.args.size() > 2 ? c.args[2] : "");
    }
    // The test runner's own command line names no tool.
    EXPECT_EQ(parse_tool_argument(), std::nullopt);
}

TEST(ToolArgument, ReadsTheProcessCommandLineWhateverTheProgramPathLength) {
    // 9000 characters are more than a 4096-byte buffer holds, so a reader that takes one such
    // block would miss the arguments behind the program name.
    const std::string long_program = "/" + std::string(9000, 'p');
    EXPECT_TRUE(child_reads({"nembra", "--tool", "pdf-merge"}, "pdf-merge"));
    EXPECT_TRUE(child_reads({long_program, "--tool", "pdf-merge"}, "pdf-merge"));
    // An empty fourth argument still counts as an argument, so no id is read.
    EXPECT_TRUE(child_reads({long_program, "--tool", "pdf-merge", ""}, ""));
    EXPECT_TRUE(child_reads({"nembra", "--tool", "pdf-merge", "a", "b"}, ""));
    // 9 + 60 = 69 characters, over the limit of 64.
    EXPECT_TRUE(child_reads({"nembra", "--tool", "pdf-merge" + std::string(60, 'x')}, ""));
    EXPECT_TRUE(child_reads({"nembra", "--tool", ""}, ""));
    EXPECT_TRUE(child_reads({"nembra"}, ""));
}
