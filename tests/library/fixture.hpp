// Library tests: a temporary data folder with a trust file vouching for the test signer.
#pragma once

#include <gtest/gtest.h>

#include "library/packages.hpp"
#include "library/updates.hpp"

namespace nembra::library::testing {

// A data folder with a trust file that vouches for the test signer.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nembra-library-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        config.api_origin = "https://staging-api.nembra.app";
        config.environment = "staging";
        config.data_dir = dir / "data";
        config.trust_path = dir / "trust.json";
        write_text(config.trust_path, verify::write_host_trust_pretty(host_trust()));
        set_free_space_probe({});
    }
    void TearDown() override {
        set_free_space_probe({});
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::expected<InstalledVersion, Text> install(const ToolVersion& v, bool direct = true) {
        catalogue.publish(v);
        return install_tool_version(config, catalogue, v.detail, v.detail.manifest.permissions, cancel,
                                    progress, direct);
    }
    // `id` 1.0.0 installed with `data` as its stored data, then 1.1.0 applied (its probe passing) and
    // pending.
    void install_with_pending_update(const std::string& id, const std::string& data) {
        ASSERT_TRUE(install(make_tool(id, "1.0.0")));
        write_text(data_file(id), data);
        catalogue.publish(make_tool(id, "1.1.0"));
        auto offers = check_tool_update(config, catalogue);
        ASSERT_TRUE(offers && offers->size() == 1);
        auto probe_ok = [](const InstalledVersion&) -> std::expected<void, Text> { return {}; };
        ASSERT_TRUE(apply_tool_update(config, catalogue, offers->at(0), {}, cancel, progress, probe_ok));
    }
    LibraryIndex index() {
        auto r = load_library_index(config);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : LibraryIndex{};
    }
    fs::path data_file(const std::string& id) const {
        return config.data_dir / "tools" / id / (verify::sha256_hex(std::string_view("local")) + ".json");
    }
    std::size_t entries(const fs::path& folder) const {
        std::error_code ec;
        if (!fs::exists(folder, ec)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    fs::path dir;
    platform::DesktopConfig config;
    FakeCatalogue catalogue;
    std::atomic<bool> cancel{false};
    InstallProgress progress;
};

} // namespace nembra::library::testing
