// Account operations against the account test server: snapshots, sign-out, synchronisation switch,
// preferences and favourites with revision conflicts, and the local metadata file.
#include <gtest/gtest.h>

#include <fstream>

#include "api/account.hpp"
#include "api/account_server.hpp"
#include "api/texts.hpp"
#include "platform/files.hpp"

namespace nembra::api {
namespace {

using testing::Json;

// Runs the account operations against AccountServer and compares the returned snapshot or error
// text with the server's fields, the memory keyring and the metadata file. Tests usually sign in
// by storing a session directly, then call one operation after another. Keyring, file and server
// revisions carry over between the steps of a test, so their order matters, while the fixture
// gives each test a new server and folder. The LibraryTag test at the end uses none of this and
// checks the shape of generated tags.
class Account : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<testing::TestAccountEnv>(server.server.port());
        config = testing::staging_config(dir.path() / "data");
    }
    // Puts the session straight into the keyring without the browser exchange. Token and user id
    // are the ones AccountServer::authorised() accepts. A failed ASSERT here leaves this helper,
    // not the test that called it.
    void sign_in() {
        DeviceSession s{testing::kToken,           "Bearer",     "dev-1", "user-1",
                        testing::kNow + 3'600'000, {"sync:read"}};
        ASSERT_TRUE(store_device_session(config, s, env->store));
    }
    std::filesystem::path metadata_file() const { return config.data_dir / "account-metadata.json"; }
    // Both results are dereferenced unchecked, so call it only after an operation has written the
    // file.
    AccountMetadata metadata() const {
        return *parse_account_metadata(*platform::read_file_limited(metadata_file(), 1 << 20));
    }

    testing::AccountServer server;
    testing::TempDir dir;
    std::unique_ptr<testing::TestAccountEnv> env;
    platform::DesktopConfig config;
};

TEST_F(Account, LoadWithoutSessionOfflineAndOnline) {
    auto out = load_account(config, env->env);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->signed_in);
    EXPECT_TRUE(out->notice.empty());
    // Without a stored session, loading returns signed out and does not contact the server.
    EXPECT_TRUE(server.requests_copy().empty());

    sign_in();
    config.offline = true;
    out = load_account(config, env->env);
    EXPECT_TRUE(out->signed_in);
    // Offline the label is the user id from the stored session; once online, the address from
    // /api/v1/me takes its place.
    EXPECT_EQ(out->label, "user-1");
    EXPECT_TRUE(out->notice.empty());
    config.offline = false;
    EXPECT_EQ(load_account(config, env->env)->label, "ana@example.org");

    // An e-mail that is not a string leaves the user id.
    server.email.clear();
    server.override("GET /api/v1/me", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"user":{"email":7}})", "application/json");
    });
    EXPECT_EQ(load_account(config, env->env)->label, "user-1");
}

TEST_F(Account, ExpiredOrRevokedSessionsAreDeleted) {
    // An end equal to the clock is already too late. This gives the expired text, the server's 401
    // further down gives the revoked one, and both remove the keyring entry.
    DeviceSession s{testing::kToken, "Bearer", "dev-1", "user-1", testing::kNow, {"sync:read"}};
    ASSERT_TRUE(store_device_session(config, s, env->store));
    auto out = load_account(config, env->env);
    EXPECT_FALSE(out->signed_in);
    EXPECT_EQ(out->notice, text::session_expired);
    EXPECT_EQ(env->store.size(), 0u);

    sign_in();
    server.revoked = true;
    out = load_account(config, env->env);
    EXPECT_FALSE(out->signed_in);
    EXPECT_EQ(out->notice, text::session_revoked);
    EXPECT_EQ(env->store.size(), 0u);
}

TEST_F(Account, UnreachableAccountKeepsTheSnapshotWithANotice) {
    sign_in();
    // With the server stopped the request fails without an answer about the session, so the user
    // stays signed in and gets a notice.
    server.server.stop();
    auto out = load_account(config, env->env);
    EXPECT_TRUE(out->signed_in);
    EXPECT_EQ(out->notice, text::account_unreachable);
}

TEST_F(Account, EnableRefreshesFavoritesAndPreferences) {
    sign_in();
    // Favourites need synchronisation switched on first, even with a valid session.
    EXPECT_EQ(set_favorite(config, "text-tools", true, env->env).error(), text::enable_sync);
    auto out = set_sync_enabled(config, SyncChange::Enable, env->env);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->sync_enabled);
    // These values are the server's starting state, which shows that enabling also fetches the
    // library and the preferences.
    EXPECT_EQ(out->favorites, std::vector<std::string>{"text-tools"});
    EXPECT_EQ(out->preferences, Json({{"theme", "light"}}));
    EXPECT_EQ(metadata().owner, "user-1");

    out = set_preference(config, "theme", "dark", env->env);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->preferences, Json({{"theme", "dark"}}));
    EXPECT_EQ(server.preferences_revision, 14); // enable, then the preference

    out = set_favorite(config, "pdf-tools", true, env->env);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->favorites, (std::vector<std::string>{"text-tools", "pdf-tools"}));
    // The new tool was appended after text-tools, hence index 1. Its tag comes from the client and
    // has the length that the LibraryTag test checks.
    const std::string tag = server.items[1]["tags"][0];
    EXPECT_EQ(tag.size(), 36u);

    out = set_favorite(config, "text-tools", false, env->env);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->favorites, std::vector<std::string>{"pdf-tools"});
    // Taken just before the call, so the check compares against the writes already made and needs
    // no fixed number.
    const auto puts = server.count("PUT", "/api/v1/me/library");
    // Removing a tool that is not listed writes nothing.
    ASSERT_TRUE(set_favorite(config, "absent-tool", false, env->env));
    EXPECT_EQ(server.count("PUT", "/api/v1/me/library"), puts);

    // Disabling keeps what the file holds.
    out = set_sync_enabled(config, SyncChange::Disable, env->env);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->sync_enabled);
    EXPECT_EQ(metadata().favorites, std::vector<std::string>{"pdf-tools"});
}

TEST_F(Account, RevisionConflictsAreReported) {
    sign_in();
    ASSERT_TRUE(set_sync_enabled(config, SyncChange::Enable, env->env));
    // Compared as a whole after the three refused writes, to show that a conflict leaves the local
    // file unchanged.
    const AccountMetadata before = metadata();
    server.bump_after_get = true; // another device writes between our read and our write
    EXPECT_EQ(set_preference(config, "lang", "en", env->env).error(), text::data_changed);
    EXPECT_EQ(set_favorite(config, "pdf-tools", true, env->env).error(), text::data_changed);
    EXPECT_EQ(set_sync_enabled(config, SyncChange::Disable, env->env).error(), text::data_changed);
    EXPECT_EQ(metadata(), before);
    server.bump_after_get = false;
    // The same change now goes through, so a conflict does not block later attempts: the next one
    // works from the current revision.
    EXPECT_TRUE(set_preference(config, "lang", "en", env->env));
}

// The revision is inserted as JSON text: the number 12 stays bare, the string r7 keeps its own
// quotes inside the outer pair, and a missing revision becomes null.
TEST_F(Account, IfMatchCarriesTheRevisionAsJson) {
    EXPECT_EQ(if_match_value("preferences-", Json({{"revision", 12}})), "\"preferences-12\"");
    EXPECT_EQ(if_match_value("library-", Json({{"revision", "r7"}})), "\"library-\"r7\"\"");
    EXPECT_EQ(if_match_value("library-", Json::object()), "\"library-null\"");
}

TEST_F(Account, ServerWithSyncOffDisablesItHere) {
    sign_in();
    server.sync_enabled = false;
    // The client asks to enable, but the answer says false. The answer wins: the call fails and
    // the file records synchronisation as off.
    server.override("PATCH /api/v1/me/preferences", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(Json({{"revision", 13}, {"sync_enabled", false}}).dump(), "application/json");
    });
    EXPECT_EQ(set_sync_enabled(config, SyncChange::Enable, env->env).error(), text::sync_disabled_on_web);
    EXPECT_FALSE(metadata().enabled);
}

TEST_F(Account, LibraryLimits) {
    sign_in();
    Json items = Json::array();
    for (int i = 0; i < 2000; ++i)
        items.push_back({{"tool_id", "t" + std::to_string(i)}});
    // This entry and the next have no text id and are skipped: 2002 entries give 2000 favourites,
    // so the limit applies to usable ids and not to raw entries.
    items.push_back({{"tool_id", 5}});
    items.push_back({{"name", "no id"}});
    server.items = items;
    auto out = set_sync_enabled(config, SyncChange::Enable, env->env);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->favorites.size(), 2000u);
    // A repeated id still counts: with t0 listed twice there are 2001 usable entries, and the
    // refresh is refused.
    server.items.push_back({{"tool_id", "t0"}});
    EXPECT_EQ(set_sync_enabled(config, SyncChange::Refresh, env->env).error(), text::library_too_large);
    // The refused refresh leaves the earlier list in the file.
    EXPECT_EQ(metadata().favorites.size(), 2000u);
    // A library document without items is an error and is not read as an empty library.
    server.override("GET /api/v1/me/library", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"revision":1})", "application/json");
    });
    EXPECT_EQ(set_sync_enabled(config, SyncChange::Refresh, env->env).error(), text::library_invalid);
}

TEST_F(Account, InputChecksComeFirst) {
    // Nobody is signed in here, so these errors show that the input is checked before the session.
    // The pairs cover wrong case, an unlisted language, an unknown key and an empty value.
    for (auto [key, value] : {std::pair{"theme", "Dark"}, {"lang", "de"}, {"colour", "red"}, {"density", ""}})
        EXPECT_EQ(set_preference(config, key, value, env->env).error(), text::setting_invalid);
    // One id is too long at 65 characters, one has a capital letter and one an underscore.
    for (std::string id : {std::string(65, 'a'), std::string("Text"), std::string("a_b")})
        EXPECT_EQ(set_favorite(config, id, true, env->env).error(), text::tool_invalid);
    // An empty id is not reported as invalid; the call gets as far as the missing session.
    EXPECT_EQ(set_favorite(config, "", true, env->env).error(), text::connect_first);
    EXPECT_EQ(set_sync_enabled(config, SyncChange::Refresh, env->env).error(), text::connect_first);
    EXPECT_TRUE(server.requests_copy().empty());
}

TEST_F(Account, SignOut) {
    // Signing out without a session succeeds with the usual text.
    EXPECT_EQ(sign_out(config, env->env).value(), text::signed_out);
    sign_in();
    // Enabling writes the metadata file, so there is something for the sign-out to delete.
    ASSERT_TRUE(set_sync_enabled(config, SyncChange::Enable, env->env));
    ASSERT_TRUE(std::filesystem::exists(metadata_file()));
    EXPECT_EQ(sign_out(config, env->env).value(), text::signed_out);
    EXPECT_FALSE(std::filesystem::exists(metadata_file()));
    EXPECT_EQ(env->store.size(), 0u);
    // Two sign-outs have run by now but one logout was sent, because the first had no session to
    // end.
    EXPECT_EQ(server.count("POST", "/api/v1/auth/desktop/logout"), 1u);

    sign_in();
    ASSERT_TRUE(save_account_metadata(config.data_dir, AccountMetadata{"user-1", true, {"a"}, nullptr}));
    // Offline the server cannot be told, so the text differs, but file and keyring entry are still
    // removed.
    config.offline = true;
    EXPECT_EQ(sign_out(config, env->env).value(), text::signed_out_locally);
    EXPECT_FALSE(std::filesystem::exists(metadata_file()));
    EXPECT_EQ(env->store.size(), 0u);
}

TEST_F(Account, MetadataFileRules) {
    const auto& data = config.data_dir;
    // std::ofstream does not create missing folders, so the folder must exist before write() is
    // used.
    std::filesystem::create_directories(data);
    auto write = [&](const std::string& text) { std::ofstream(metadata_file(), std::ios::binary) << text; };
    // What a rejected file must give: the requested owner, synchronisation off and no data,
    // instead of an error.
    const AccountMetadata fallback{"user-1", false, {}, nullptr};
    write(R"({"owner":"user-1","enabled":true,"favorites":["a"],"preferences":{"theme":"dark"}})");
    EXPECT_EQ(load_account_metadata(data, "user-1"),
              (AccountMetadata{"user-1", true, {"a"}, Json({{"theme", "dark"}})}));
    // The file belongs to user-1, so asking for user-2 returns none of its data.
    EXPECT_EQ(load_account_metadata(data, "user-2"), (AccountMetadata{"user-2", false, {}, nullptr}));
    // The array form is accepted too, with owner, enabled, favourites and preferences in that
    // order.
    write(R"(["user-1",true,["a"],null])");
    EXPECT_TRUE(load_account_metadata(data, "user-1").enabled);
    // In turn: an extra key, a string where a boolean belongs, a repeated key and a missing field.
    // One such fault rejects the whole file.
    for (std::string bad :
         {std::string(R"({"owner":"user-1","enabled":true,"favorites":[],"preferences":null,"x":1})"),
          std::string(R"({"owner":"user-1","enabled":"true","favorites":[],"preferences":null})"),
          std::string(
              R"({"owner":"user-1","owner":"user-1","enabled":true,"favorites":[],"preferences":null})"),
          std::string(R"({"owner":"user-1","enabled":true,"favorites":[]})")}) {
        write(bad);
        EXPECT_EQ(load_account_metadata(data, "user-1"), fallback) << bad;
    }
    std::string big = R"({"owner":"user-1","enabled":true,"favorites":[],"preferences":")";
    // The 2 stands for the closing quote and brace added at the end, which brings the text to
    // exactly 262'145 bytes.
    big += std::string(262'145 - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), 262'145u);
    write(big);
    EXPECT_EQ(load_account_metadata(data, "user-1"), fallback);
    ASSERT_TRUE(
        save_account_metadata(data, AccountMetadata{"user-1", true, {"b"}, Json({{"z", 1}, {"a", 2}})}));
    // The top-level fields keep a fixed order, while the keys inside preferences are sorted: z and
    // a come out as a, z.
    EXPECT_EQ(*platform::read_file_limited(metadata_file(), 1000),
              R"({"owner":"user-1","enabled":true,"favorites":["b"],"preferences":{"a":2,"z":1}})");
}

// Uses the system's random source, so twenty rounds test the fixed positions against changing
// digits.
TEST(LibraryTag, ShapedLikeAVersion4Uuid) {
    for (int round = 0; round < 20; ++round) {
        const std::string tag = new_library_tag(platform::system_random());
        ASSERT_EQ(tag.size(), 36u);
        for (std::size_t i = 0; i < tag.size(); ++i) {
            // The dashes split the tag into groups of 8, 4, 4, 4 and 12 digits.
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(tag[i], '-');
            else if (i == 14)
                EXPECT_EQ(tag[i], '4');
            else if (i == 19)
                EXPECT_EQ(tag[i], '8');
            else
                EXPECT_TRUE((tag[i] >= '0' && tag[i] <= '9') || (tag[i] >= 'a' && tag[i] <= 'f')) << tag;
        }
    }
}

} // namespace
} // namespace nembra::api
