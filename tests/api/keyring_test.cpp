// The device session in the real Secret Service (GNOME Keyring on a private session bus, started by
// with_keyring.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/session.hpp"
#include "platform/credentials.hpp"
#include "support/https_server.hpp"

namespace nembra::api {
namespace {

TEST(SecretServiceKeyring, StoresReplacesLoadsAndDeletesTheSession) {
    if (const char* reason = std::getenv("NEMBRA_KEYRING_SKIP")) GTEST_SKIP() << reason;
    platform::CredentialStore& store = platform::system_credential_store();
    auto config = testing::staging_config("/data/keyring-test");
    auto other = testing::staging_config("/data/keyring-other");

    ASSERT_EQ(load_device_session(config, store).value(), std::nullopt);
    ASSERT_TRUE(delete_device_session(config, store)); // nothing stored: done

    DeviceSession session{"nbd" + std::string(43, 'k'), "Bearer", "dev-1", "user-1", 42, {"sync:read"}};
    ASSERT_TRUE(store_device_session(config, session, store));
    session.device_id = "dev-2";
    ASSERT_TRUE(store_device_session(config, session, store)); // replaces
    EXPECT_EQ(load_device_session(config, store).value(), session);
    EXPECT_EQ(load_device_session(other, store).value(), std::nullopt);

    ASSERT_TRUE(delete_device_session(config, store));
    EXPECT_EQ(load_device_session(config, store).value(), std::nullopt);
}

} // namespace
} // namespace nembra::api
