// The pre-start check's revocation step: the signed list cached in the data folder decides an offline
// start; without one nothing is vouched for.
#include <gtest/gtest.h>

#include "api/texts.hpp"
#include "desktop/fixture.hpp"
#include "desktop/library_catalogue.hpp"

namespace nembra::desktop {
namespace {

namespace t = nembra::desktop::testing;

// Installs one tool in a fresh folder, where the fixture also caches a signed revocation list,
// then runs the revocation check on a hand-written descriptor under an offline configuration.
class RevocationStep : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::make_temp_dir("nembra-revocation");
        t::install_tool(dir_, "calc", "Calc");
        auto config =
            platform::DesktopConfig::from_env([this](std::string_view name) -> std::optional<std::string> {
                if (name == platform::kEnvDataDir) return dir_.string();
                if (name == platform::kEnvOffline) return "1";
                // Any other name reads as unset, whatever the environment of the test run holds.
                return std::nullopt;
            });
        ASSERT_TRUE(config) << config.error();
        config_ = *config;
        descriptor_ = {1, "calc", "1.0.0", "1.0", std::string(64, 'c'), "release-1", ""};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Builds the catalogue anew on each call, so files changed since SetUp count. A catalogue that
    // cannot be built also comes back as an error.
    std::expected<void, std::string> check() {
        auto catalogue = catalogue_from_config(config_);
        if (!catalogue) return std::unexpected(std::string("no catalogue"));
        return (*catalogue)->check_artifact_revocation(config_, descriptor_);
    }
    std::filesystem::path dir_;
    platform::DesktopConfig config_;
    contract::Descriptor descriptor_;
};

TEST_F(RevocationStep, CachedSignedListDecidesAnOfflineStart) {
    EXPECT_TRUE(check());
    // The fixture's list revokes text-tool 1.0.0 with this digest.
    descriptor_.tool_id = "text-tool";
    descriptor_.sha256 = std::string(64, 'a');
    EXPECT_EQ(check().error(), api::text::revoked);
}

TEST_F(RevocationStep, NoCachedListRefusesAnOfflineStart) {
    // The package and the trust file stay in place, so the missing list alone causes the refusal.
    std::filesystem::remove_all(dir_ / "revocations");
    EXPECT_EQ(check().error(), api::text::revocation_no_list);
}

} // namespace
} // namespace nembra::desktop
