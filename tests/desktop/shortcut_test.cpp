// Desktop shortcuts: file names, the entry's escaping and the exists-already rule.
#include "desktop/shortcut.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/fixture.hpp"

namespace nembra::desktop {
namespace {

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
    std::string text = desktop_entry_text("/opt/my \"app\"/nembra", "pdf-merge", "Outil\nExec=rm -rf ~\\x");
    EXPECT_NE(text.find("Name=Outil\\nExec=rm -rf ~\\\\x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Comment=Outil\\nExec=rm -rf ~\\\\x\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/my \\\\\"app\\\\\"/nembra\" --tool pdf-merge\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("\nExec=rm"), std::string::npos);
    EXPECT_NE(text.find("\nPath=/opt/my \"app\"\n"), std::string::npos);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
}

TEST(Shortcut, CreatedOnceThenReportedAsExisting) {
    auto dir = testing::make_temp_dir("nembra-shortcut");
    auto created = create_desktop_shortcut(dir, "/usr/bin/nembra", "pdf-merge", "Fusion PDF");
    ASSERT_TRUE(created);
    EXPECT_TRUE(*created);
    auto path = dir / "Fusion PDF.desktop";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    testing::write_file(path, "mine");
    auto again = create_desktop_shortcut(dir, "/usr/bin/nembra", "pdf-merge", "Fusion PDF");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(testing::read_text(path), "mine");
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
    EXPECT_EQ(desktop_folder(read), home / "Desktop");
    testing::write_file(home / ".config" / "user-dirs.dirs", "# c\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    EXPECT_EQ(desktop_folder(read), home / "Bureau");
    env.erase("HOME");
    EXPECT_EQ(desktop_folder(read), std::nullopt);
    std::filesystem::remove_all(home);
}

} // namespace
} // namespace nembra::desktop
