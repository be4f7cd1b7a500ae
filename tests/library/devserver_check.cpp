// Install and update through the catalogue client against the loopback development server, with the
// demo tools it builds and signs at start-up, and the real start probe.
#include <thread>

#include "devserver/server.hpp"
#include "devserver/signed_documents.hpp"
#include "library/fixture.hpp"
#include "library/installed.hpp"
#include "library/probe.hpp"
#include "library/uninstall.hpp"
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

// No published tool asks for a capability while it starts, so each can be updated to; the notes tool keeps
// its stored notes through the update to its newer version.
TEST_F(AgainstDevserver, EveryPublishedToolPassesTheStartProbe) {
    const auto place = [&](const devserver::Package& package) {
        const auto folder =
            config.data_dir / "installed" / package.detail.tool.id / package.detail.tool.version;
        write_text(folder / "package.tool", std::string(package.bytes.begin(), package.bytes.end()));
        write_text(folder / "package.tool.json", verify::write_descriptor_json(package.detail.descriptor));
    };
    ASSERT_FALSE(server->catalogue().latest().empty());
    for (const auto* package : server->catalogue().latest()) {
        if (package->detail.tool.id == "notes") continue;
        place(*package);
        auto installed = resolve_active_version(config, package->detail.tool.id);
        ASSERT_TRUE(installed) << installed.error();
        auto probed = probe_version_start(*installed);
        EXPECT_TRUE(probed) << package->detail.tool.id << ": " << probed.error();
    }

    const auto* old_notes = server->catalogue().find("notes", "1.0.0");
    ASSERT_NE(old_notes, nullptr);
    place(*old_notes);
    write_text(data_file("notes"), R"({"notes/1":"Acheter du pain"})");
    auto offers = check_tool_update(config, *remote);
    ASSERT_TRUE(offers) << offers.error();
    ASSERT_EQ(offers->size(), 1u);
    auto applied = apply_tool_update(config, *remote, offers->at(0),
                                     offers->at(0).detail.manifest.permissions, cancel, progress);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->version, "1.1.0");
    EXPECT_EQ(index().tools.at("notes").pending->candidate, "1.1.0");
    EXPECT_EQ(read_text(data_file("notes")), R"({"notes/1":"Acheter du pain"})");
}

// The rest of a tool's life against the same server: a failed first start rolls the update back and
// blocks it, removals with and without data, a cancelled download and a refusal for want of disk space.
TEST_F(AgainstDevserver, FailedStartRemovalsCancelAndFreeSpace) {
    const auto* old_version = server->catalogue().find("calculatrice", "0.9.0");
    ASSERT_NE(old_version, nullptr);
    const auto folder = config.data_dir / "installed" / "calculatrice" / "0.9.0";
    write_text(folder / "package.tool", std::string(old_version->bytes.begin(), old_version->bytes.end()));
    write_text(folder / "package.tool.json", verify::write_descriptor_json(old_version->detail.descriptor));
    write_text(data_file("calculatrice"), "CALC-1");
    auto offers = check_tool_update(config, *remote);
    ASSERT_TRUE(offers && offers->size() == 1);
    ASSERT_TRUE(apply_tool_update(config, *remote, offers->at(0), offers->at(0).detail.manifest.permissions,
                                  cancel, progress));
    write_text(data_file("calculatrice"), "CALC-2");
    EXPECT_EQ(
        settle_start_outcome(config, "calculatrice", "1.0.0", std::string("Démarrage refusé : Trap")).value(),
        "Le démarrage de la mise à jour a échoué. La version précédente et les données ont été restaurées.");
    auto entry = index().tools.at("calculatrice");
    EXPECT_EQ(entry.current, "0.9.0");
    EXPECT_FALSE(entry.pending);
    EXPECT_TRUE(entry.versions.at("1.0.0").blocked);
    EXPECT_EQ(read_text(data_file("calculatrice")), "CALC-1");
    // The catalogue still offers it; applying it is refused.
    offers = check_tool_update(config, *remote);
    ASSERT_TRUE(offers && offers->size() == 1);
    EXPECT_EQ(apply_tool_update(config, *remote, offers->at(0), offers->at(0).detail.manifest.permissions,
                                cancel, progress)
                  .error(),
              "Cette version est bloquée ou révoquée.");

    auto words = remote->fetch_tool_detail("compteur-mots");
    ASSERT_TRUE(words);
    ASSERT_TRUE(
        install_tool_version(config, *remote, *words, words->manifest.permissions, cancel, progress, true));
    write_text(data_file("compteur-mots"), "WORDS");
    ASSERT_TRUE(uninstall_tool(config, "calculatrice", true));
    EXPECT_FALSE(fs::exists(data_file("calculatrice")));
    ASSERT_TRUE(uninstall_tool(config, "compteur-mots", false));
    EXPECT_EQ(read_text(data_file("compteur-mots")), "WORDS");
    EXPECT_TRUE(index().tools.empty());
    EXPECT_FALSE(fs::exists(config.data_dir / "installed" / "calculatrice"));

    auto formatter = remote->fetch_tool_detail("formateur-texte");
    ASSERT_TRUE(formatter);
    cancel = true;
    EXPECT_EQ(install_tool_version(config, *remote, *formatter, formatter->manifest.permissions, cancel,
                                   progress, true)
                  .error(),
              "Installation annulée.");
    cancel = false;
    set_free_space_probe([](const Path&) { return std::optional<std::uint64_t>(kInstallFreeSpace - 1); });
    EXPECT_EQ(install_tool_version(config, *remote, *formatter, formatter->manifest.permissions, cancel,
                                   progress, true)
                  .error(),
              "Espace disque insuffisant.");
    set_free_space_probe({});
    EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
    EXPECT_FALSE(fs::exists(config.data_dir / "installed" / "formateur-texte"));
    ASSERT_TRUE(install_tool_version(config, *remote, *formatter, formatter->manifest.permissions, cancel,
                                     progress, true));
}

} // namespace
} // namespace nembra::library
