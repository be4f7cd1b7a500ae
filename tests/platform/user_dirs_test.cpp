// The user's XDG folders and the folder a save dialog opens in.
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace nembra::platform {
namespace {

namespace fs = std::filesystem;

struct UserDirs : ::testing::Test {
    fs::path home;
    std::map<std::string, std::string> vars;
    Environment env = [this](std::string_view n) -> std::optional<std::string> {
        auto it = vars.find(std::string(n));
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nembra-home-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home = pattern;
        vars = {{"HOME", home.string()}};
    }
    void TearDown() override { fs::remove_all(home); }
    void user_dirs(const fs::path& config, const std::string& text) {
        fs::create_directories(config);
        std::ofstream(config / "user-dirs.dirs") << text;
    }
};

TEST_F(UserDirs, NamedFoldersFromTheUserDirsFile) {
    EXPECT_EQ(xdg_user_dir(env, "DOCUMENTS"), std::nullopt); // no file
    user_dirs(home / ".config", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                                "XDG_DOCUMENTS_DIR=\"relative\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
    EXPECT_EQ(xdg_user_dir(env, "DESKTOP"), home / "Bureau");
    EXPECT_EQ(xdg_user_dir(env, "DOCUMENTS"), fs::path("/srv/docs")); // a relative entry is skipped
    EXPECT_EQ(xdg_user_dir(env, "MUSIC"), std::nullopt);
    // XDG_CONFIG_HOME, when absolute, is where the file lives.
    vars["XDG_CONFIG_HOME"] = (home / "cfg").string();
    user_dirs(home / "cfg", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    EXPECT_EQ(xdg_user_dir(env, "DOCUMENTS"), home / "Documents");
    vars["HOME"] = "relative/home";
    EXPECT_EQ(xdg_user_dir(env, "DOCUMENTS"), std::nullopt);
}

TEST_F(UserDirs, SaveDialogOpensWhereTheInputCameFromElseInDocuments) {
    user_dirs(home / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    const fs::path inputs = home / "entrées";
    fs::create_directories(inputs);
    // The documents folder named but not made yet: the home folder.
    EXPECT_EQ(save_dialog_folder(std::nullopt, env), home);
    fs::create_directories(home / "Documents");
    EXPECT_EQ(save_dialog_folder(std::nullopt, env), home / "Documents");
    EXPECT_EQ(save_dialog_folder(inputs / "notes.txt", env), inputs);
    // The input's folder gone since: the documents folder again.
    EXPECT_EQ(save_dialog_folder(home / "gone" / "notes.txt", env), home / "Documents");
    vars.erase("HOME");
    EXPECT_EQ(save_dialog_folder(std::nullopt, env), std::nullopt);
}

} // namespace
} // namespace nembra::platform
