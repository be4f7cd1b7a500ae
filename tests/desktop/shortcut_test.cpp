// Desktop shortcuts: file names, the entry's escaping and the exists-already rule.
#include "desktop/shortcut.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "desktop/fixture.hpp"

namespace nembra::desktop {
namespace {

// Reserved and control characters are removed rather than replaced, so "a : b" keeps both spaces
// around the lost colon. Trailing dots and spaces go as one mixed set, which reduces "  Outil.  .
// " to "Outil". When nothing survives, as with the row of reserved characters ending in ". .", the
// id passed as third argument becomes the file name.
TEST(ShortcutName, SanitizesLikeTheStoreDoes) {
    const platform::Path d = "/home/u/Bureau";
    const struct {
        std::string name;
        std::string file;
    } cases[] = {
        {"Fusion PDF", "Fusion PDF.desktop"},
        {"a:b/c?d", "abcd.desktop"},
        {"a : b", "a  b.desktop"},
        {"  Outil.  . ", "Outil.desktop"},
        {"Éditeur ünicode", "Éditeur ünicode.desktop"},
        {"<>:\"/\\|?*. .", "pdf-merge.desktop"},
        {"\u00a0Nom\u3000", "Nom.desktop"},
        {"x\ny\x7f\xc2\x85z", "xyz.desktop"},
        {"", "pdf-merge.desktop"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_file_name(d, c.name, "pdf-merge"), d / c.file) << c.name;
}

TEST(ShortcutEntry, NameCannotAddKeysAndExecIsQuoted) {
    // The name holds a real line break and a single backslash. Written as is, the break would end
    // the Name line and start a second Exec key; escaped, it becomes the two characters \n and the
    // backslash is doubled.
    std::string text = desktop_entry_text("/opt/my \"app\"/nembra", "pdf-merge", "Outil\nExec=rm -rf ~\\x");
    EXPECT_NE(text.find("Name=Outil\\nExec=rm -rf ~\\\\x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Comment=Outil\\nExec=rm -rf ~\\\\x\n"), std::string::npos);
    // Two layers of escaping meet here. Quoting the Exec argument puts one backslash before each
    // inner quote, then the escaping of string values doubles that backslash, so the file holds
    // two backslashes and a quote.
    EXPECT_NE(text.find("\nExec=\"/opt/my \\\\\"app\\\\\"/nembra\" --tool pdf-merge\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("\nExec=rm"), std::string::npos);
    // Path is the program's parent folder and a plain string value, so its quotes stay bare,
    // unlike those in Exec.
    EXPECT_NE(text.find("\nPath=/opt/my \"app\"\n"), std::string::npos);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
}

// The entry as a desktop launches it (GLib's reading of the Desktop Entry rules, through `gio launch`):
// every setting and argument reaches the program exactly, whatever characters they hold.
TEST(ShortcutEntry, SettingsReachTheProgramThroughEnvQuoted) {
    auto dir = testing::make_temp_dir("nembra-launch");
    // The folder name gathers characters that Exec quoting must handle: space, dollar, double
    // quote, backquote and percent.
    const auto bin = dir / "my $app \"x\" `q` 100%";
    std::filesystem::create_directories(bin);
    const auto program = bin / "nembra";
    // The script writes one line per argument, then the two variables. It fills a .tmp file and
    // renames it, so the wait below, which looks for .out, cannot meet a half-written file.
    testing::write_file(program,
                        "#!/bin/sh\n{ printf '%s\\n' \"$@\"; printf '%s\\n' \"$NEMBRA_DESKTOP_DATA_DIR\" "
                        "\"$NEMBRA_DEV_API_PORT\"; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The value would change if any layer expanded it: $HOME and the backquotes in a shell, %u as
    // an Exec field code. Its last character is a backslash, which must not swallow the closing
    // quote.
    const std::vector<LaunchSetting> settings = {
        {"NEMBRA_DESKTOP_DATA_DIR", "/tmp/a b/$HOME/\"q\"/`id`/%u/\\"}, {"NEMBRA_DEV_API_PORT", "41234"}};
    auto created = create_desktop_shortcut(dir, program, "pdf-merge", "Fusion PDF", settings);
    // The outer test means no error, the inner one that the entry was newly written.
    ASSERT_TRUE(created && *created);
    const auto entry = dir / "Fusion PDF.desktop";
    EXPECT_NE(testing::read_text(entry).find("\nExec=env \"NEMBRA_DESKTOP_DATA_DIR="), std::string::npos);
    const std::string command = "gio launch '" + entry.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The launched program runs on its own: wait (generously) for what it writes.
    const auto out = std::filesystem::path(program.string() + ".out");
    // A cap of 6000 waits of 10 ms is about one minute. The loop is needed because the exit status
    // above tells only that the launch worked, not that the program has finished.
    for (int i = 0; i < 6000 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(testing::read_text(out), "--tool\npdf-merge\n/tmp/a b/$HOME/\"q\"/`id`/%u/\\\n41234\n");
    std::filesystem::remove_all(dir);
}

// Of the eight variables, a developer build passes on five: HOME, the offline switch and the
// automation switch are left out. The vectors are compared in order, so the sequence of the
// settings is part of the expectation. Other builds pass on nothing.
TEST(Shortcut, DeveloperBuildCarriesItsSettingsOnly) {
    const std::map<std::string, std::string> env = {
        {"HOME", "/home/u"},
        {"NEMBRA_DESKTOP_DATA_DIR", "/d"},
        {"NEMBRA_DESKTOP_TRUST", "/t.json"},
        {"NEMBRA_DESKTOP_API_ORIGIN", "https://staging-api.nembra.app"},
        {"NEMBRA_DESKTOP_OFFLINE", "1"},
        {"NEMBRA_DEV_API_PORT", "4000"},
        {"NEMBRA_DEV_CA_FILE", "/ca.pem"},
        {"NEMBRA_DEV_AUTOMATION", "1"},
    };
    // An absent name gives nullopt, and the lookup goes to the map alone, so the result does not
    // depend on the environment the tests run in.
    auto read = [&](std::string_view n) -> std::optional<std::string> {
        auto it = env.find(std::string(n));
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
#ifdef NEMBRA_DEVELOPER_BUILD
    const std::vector<LaunchSetting> expected = {
        {"NEMBRA_DESKTOP_DATA_DIR", "/d"},
        {"NEMBRA_DESKTOP_TRUST", "/t.json"},
        {"NEMBRA_DESKTOP_API_ORIGIN", "https://staging-api.nembra.app"},
        {"NEMBRA_DEV_API_PORT", "4000"},
        {"NEMBRA_DEV_CA_FILE", "/ca.pem"}};
#else
    const std::vector<LaunchSetting> expected;
#endif
    EXPECT_EQ(shortcut_launch_settings(read), expected);
    // Without settings the entry runs the program alone, as a release build writes it.
    EXPECT_NE(desktop_entry_text("/usr/bin/nembra", "pdf-merge", "x")
                  .find("\nExec=\"/usr/bin/nembra\" --tool pdf-merge\n"),
              std::string::npos);
}

TEST(Shortcut, CreatedOnceThenReportedAsExisting) {
    auto dir = testing::make_temp_dir("nembra-shortcut");
    auto created = create_desktop_shortcut(dir, "/usr/bin/nembra", "pdf-merge", "Fusion PDF");
    ASSERT_TRUE(created);
    EXPECT_TRUE(*created);
    auto path = dir / "Fusion PDF.desktop";
    // The struct keyword is required because a function named stat hides the type of that name.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // Replacing the content makes an overwrite visible: the second call must answer false without
    // an error and leave "mine" in place.
    testing::write_file(path, "mine");
    auto again = create_desktop_shortcut(dir, "/usr/bin/nembra", "pdf-merge", "Fusion PDF");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(testing::read_text(path), "mine");
    // An upper-case letter makes the id invalid. The name "x" has no entry yet, so the refusal
    // cannot come from an existing file.
    EXPECT_EQ(create_desktop_shortcut(dir, "/usr/bin/nembra", "Pdf", "x").error(), "Identifiant invalide.");
    std::filesystem::remove_all(dir);
}

TEST(Shortcut, DesktopFolderFromUserDirs) {
    auto home = testing::make_temp_dir("nembra-home");
    std::map<std::string, std::string> env = {{"HOME", home.string()}};
    auto read = [&](std::string_view n) -> std::optional<std::string> {
        auto it = env.find(std::string(n));
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // With no user-dirs.dirs file the folder falls back to Desktop under HOME. Once the file
    // exists, its comment line is skipped and $HOME in the value is replaced by the home folder.
    EXPECT_EQ(desktop_folder(read), home / "Desktop");
    testing::write_file(home / ".config" / "user-dirs.dirs", "# c\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    EXPECT_EQ(desktop_folder(read), home / "Bureau");
    // The lambda captures the map by reference, so it sees the removal. Without HOME there is no
    // folder to report, not even a default.
    env.erase("HOME");
    EXPECT_EQ(desktop_folder(read), std::nullopt);
    std::filesystem::remove_all(home);
}

} // namespace
} // namespace nembra::desktop
