// Device session JSON form, credential target names and the credential operations over a memory store.
#include <gtest/gtest.h>

#include "api/session.hpp"
#include "api/texts.hpp"
#include "support/https_server.hpp"

namespace nembra::api {
namespace {

// Checks the JSON form of a device session, the credential names derived from a configuration, and
// the results of loading, storing and deleting against a memory store. This text ties the tests
// together: the parser must accept it, the writer must give it back byte for byte, and it seeds
// the store test. Its key order and spacing must therefore stay those of the writer.
const char* kValid =
    R"({"access_token":"nmdAAA","token_type":"Bearer","device_id":"d","user_id":"u","expires_at":5,"scopes":["sync:read"]})";

TEST(DeviceSessionForm, ReaderRules) {
    // Besides the object, a positional array is accepted if it has all six values. An unknown,
    // repeated or missing key, an expiry that is a string, negative or fractional, and text after
    // the object are each refused.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {kValid, true},
        {R"(["t","Bearer","d","u",5,["a"]])", true},
        {R"({"access_token":"t","token_type":"B","device_id":"d","user_id":"u","expires_at":5,"scopes":[],"x":1})",
         false},
        {R"({"access_token":"t","access_token":"t","token_type":"B","device_id":"d","user_id":"u","expires_at":5,"scopes":[]})",
         false},
        {R"({"access_token":"t","token_type":"B","device_id":"d","user_id":"u","expires_at":5})", false},
        {R"({"access_token":"t","token_type":"B","device_id":"d","user_id":"u","expires_at":"5","scopes":[]})",
         false},
        {R"({"access_token":"t","token_type":"B","device_id":"d","user_id":"u","expires_at":-5,"scopes":[]})",
         false},
        {R"({"access_token":"t","token_type":"B","device_id":"d","user_id":"u","expires_at":5.5,"scopes":[]})",
         false},
        {R"({"access_token":"t","token_type":"B","device_id":"d","user_id":"u","expires_at":5,"scopes":[]} x)",
         false},
        {R"(["t","Bearer","d","u",5])", false},
        {"", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(parse_device_session(k.text).has_value(), k.ok) << k.text;
    auto session = parse_device_session(kValid);
    ASSERT_TRUE(session);
    EXPECT_EQ(*write_device_session(*session), kValid);
}

TEST(DeviceSessionStore, TargetNamesSeparateOriginsAndFolders) {
    auto a = testing::staging_config("/data/a");
    auto b = testing::staging_config("/data/b");
    auto c = a;
    // Differs from a only in the origin, as b does only in the folder, so each inequality below
    // tests one input of the name.
    c.api_origin = "https://api.nembra.app";
    const std::string name = credential_target_name(a);
    EXPECT_TRUE(name.starts_with("Nembra/desktop/"));
    // 15 is the length of "Nembra/desktop/"; 64 characters follow it.
    EXPECT_EQ(name.size(), 15u + 64u);
    EXPECT_NE(name, credential_target_name(b));
    EXPECT_NE(name, credential_target_name(c));
    // A folder name that is not UTF-8 still names a target.
    auto d = testing::staging_config(std::filesystem::path(std::string("/data/\xff")));
    // These three bytes are U+FFFD, the replacement character, in UTF-8. Equal names mean the
    // invalid byte 0xFF is treated as that character, so the two folders share one target.
    auto e = testing::staging_config(std::filesystem::path(std::string("/data/\xef\xbf\xbd")));
    EXPECT_EQ(credential_target_name(d), credential_target_name(e));
}

TEST(DeviceSessionStore, LoadStoreDelete) {
    platform::MemoryCredentialStore store;
    auto config = testing::staging_config("/data/a");
    // Nothing stored is a success holding nullopt, not an error, and deleting nothing succeeds
    // too.
    EXPECT_EQ(load_device_session(config, store).value(), std::nullopt);
    EXPECT_TRUE(delete_device_session(config, store));

    DeviceSession session = *parse_device_session(kValid);
    ASSERT_TRUE(store_device_session(config, session, store));
    EXPECT_EQ(store.entry(credential_target_name(config))->user_name, "u");
    EXPECT_EQ(load_device_session(config, store).value(), session);

    // 4096 bytes of session JSON are stored; one more is refused and nothing changes.
    const std::size_t base = write_device_session(session)->size();
    // The device_id in kValid is one character long, so n characters in its place lengthen the
    // JSON by n - 1; n = 4096 - base + 1 gives exactly 4096 bytes.
    session.device_id = std::string(4096 - base + 1, 'd');
    ASSERT_EQ(write_device_session(session)->size(), 4096u);
    EXPECT_TRUE(store_device_session(config, session, store));
    EXPECT_EQ(load_device_session(config, store).value(), session);
    session.device_id += "d";
    EXPECT_EQ(store_device_session(config, session, store).error(), text::session_too_large);

    // A stored blob of 4097 bytes, or an invalid one, is refused on reading.
    const std::string target = credential_target_name(config);
    // session still holds the 4097-byte form that was just refused. put() writes it to the store
    // directly, past the size check of store_device_session.
    std::string blob = *write_device_session(session);
    store.put(target, "u", blob);
    EXPECT_EQ(load_device_session(config, store).error(), text::keyring_session_invalid);
    // An empty blob counts as an invalid session, unlike a missing entry, which loads as nullopt.
    store.put(target, "u", "");
    EXPECT_EQ(load_device_session(config, store).error(), text::keyring_session_invalid);

    // The flags stay set from here on, and each operation must still report its own error.
    store.fail_read = true;
    EXPECT_EQ(load_device_session(config, store).error(), text::keyring_unavailable);
    store.fail_write = true;
    // Parsed afresh because session is still too large and would be refused for its size, not for
    // the failing write.
    EXPECT_EQ(store_device_session(config, *parse_device_session(kValid), store).error(),
              text::keyring_refused);
    store.fail_remove = true;
    EXPECT_EQ(delete_device_session(config, store).error(), text::keyring_delete_failed);
}

} // namespace
} // namespace nembra::api
