// Install and update through the catalogue client against the loopback development server, with the
// demo tools it builds and signs at start-up, and the real start probe.
#include <thread>

#include "devserver/server.hpp"
#include "devserver/signed_documents.hpp"
#include "library/fixture.hpp"
#include "library/updates.hpp"
#include "support/https_server.hpp"

namespace nembra::library {
namespace {

using namespace testing;

class AgainstDevserver : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        const auto trust = devserver::development_host_trust();
        write_text(config.trust_path, verify::write_host_trust_pretty(trust));
        devserver::CatalogueSources sources{fs::path(NEMBRA_SOURCE_DIR) / "devserver" / "catalogue.json",
                                            fs::path(NEMBRA_SOURCE_DIR) / "tools", fs::path(NEMBRA_TOOLS_DIR),
                                            dir / "packages"};
        auto built = devserver::Catalogue::build(sources, trust, devserver::now_ms());
        ASSERT_TRUE(built) << built.error();
        const auto& tls = nembra::testing::TlsFixture::shared();
        devserver::ServerFiles files{tls.cert_file(), tls.key_file(), tls.ca_file(), config.trust_path,
                                     dir / "revocation-root.json"};
        server = std::make_unique<devserver::Server>(files, std::move(*built), devserver::AccountSettings{},
                                                     std::nullopt);
        auto port = server->bind(0);
        ASSERT_TRUE(port) << port.error();
        thread = std::thread([this] { server->run(); });
        api::ClientEnv env;
        env.transport = nembra::testing::transport_to_port(*port);
        auto client = api::ApiClient::create(nembra::testing::kStagingOrigin, false, env);
        ASSERT_TRUE(client);
        // The revocation client is not part of this module; the server publishes no revocation here.
        remote = std::make_unique<ApiCatalogue>(
            *client,
            [](const platform::DesktopConfig&, const api::ApiClient&,
               const contract::Descriptor&) -> std::expected<void, std::string> { return {}; });
    }
    void TearDown() override {
        if (server) server->stop();
        if (thread.joinable()) thread.join();
        LibraryTest::TearDown();
    }

    std::unique_ptr<devserver::Server> server;
    std::thread thread;
    std::unique_ptr<ApiCatalogue> remote;
};

TEST_F(AgainstDevserver, InstallUpdateWithTheProbeAndConfirm) {
    // An older version found on disk (no index yet), as the catalogue published it.
    const auto* old_version = server->catalogue().find("calculatrice", "0.9.0");
    ASSERT_NE(old_version, nullptr);
    const auto folder = config.data_dir / "installed" / "calculatrice" / "0.9.0";
    write_text(folder / "package.tool", std::string(old_version->bytes.begin(), old_version->bytes.end()));
    write_text(folder / "package.tool.json", verify::write_descriptor_json(old_version->detail.descriptor));

    auto offers = check_tool_update(config, *remote);
    ASSERT_TRUE(offers) << offers.error();
    ASSERT_EQ(offers->size(), 1u);
    EXPECT_EQ(offers->at(0).detail.tool.version, "1.0.0");
    auto applied = apply_tool_update(config, *remote, offers->at(0),
                                     offers->at(0).detail.manifest.permissions, cancel, progress);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(index().tools.at("calculatrice").pending->candidate, "1.0.0");
    ASSERT_TRUE(settle_start_outcome(config, "calculatrice", "1.0.0", std::nullopt));
    EXPECT_FALSE(index().tools.at("calculatrice").pending);

    // Another tool installed straight from the catalogue.
    auto detail = remote->fetch_tool_detail("notes");
    ASSERT_TRUE(detail);
    auto notes =
        install_tool_version(config, *remote, *detail, detail->manifest.permissions, cancel, progress, true);
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_TRUE(check_tool_update(config, *remote)->empty());
}

TEST_F(AgainstDevserver, AnUpdateWhoseStartReadsStorageIsRefused) {
    const auto* old_version = server->catalogue().find("notes", "1.0.0");
    ASSERT_NE(old_version, nullptr);
    const auto folder = config.data_dir / "installed" / "notes" / "1.0.0";
    write_text(folder / "package.tool", std::string(old_version->bytes.begin(), old_version->bytes.end()));
    write_text(folder / "package.tool.json", verify::write_descriptor_json(old_version->detail.descriptor));
    write_text(data_file("notes"), "NOTES");
    auto offers = check_tool_update(config, *remote);
    ASSERT_TRUE(offers && offers->size() == 1);
    EXPECT_EQ(
        apply_tool_update(config, *remote, offers->at(0), offers->at(0).detail.manifest.permissions, cancel,
                          progress)
            .error(),
        "Mise à jour annulée, ancienne version conservée : Cette version demande une migration ou un accès "
        "sensible au démarrage ; l’ancienne version est conservée.");
    auto entry = index().tools.at("notes");
    EXPECT_EQ(entry.current, "1.0.0");
    EXPECT_FALSE(entry.pending);
    EXPECT_TRUE(entry.versions.contains("1.1.0"));
    EXPECT_EQ(read_text(data_file("notes")), "NOTES");
}

} // namespace
} // namespace nembra::library
