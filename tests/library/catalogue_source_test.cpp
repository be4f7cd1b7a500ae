// The installer and the update check through the real catalogue client, against an HTTPS server on
// 127.0.0.1 that serves signed packages made at test time.
#include <mutex>

#include "library/fixture.hpp"
#include "library/updates.hpp"
#include "support/https_server.hpp"

namespace nembra::library {
namespace {

using namespace testing;

// Keeps the fixture's catalogue as the single source: publish() fills it, the two routes serve it,
// and the client under test reads it back over HTTPS. Routes answer on the server's threads, so
// the catalogue is touched under the mutex.
class ThroughApiClient : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        server.http().Get(
            R"(/api/v1/tools/([a-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex);
                auto it = catalogue.details.find(req.matches[1]);
                if (it == catalogue.details.end()) {
                    res.status = 404;
                    return;
                }
                res.set_content(*common::write_compact(contract::tool_detail_to_value(it->second)),
                                "application/json");
            });
        server.http().Get(R"(/api/v1/downloads/([a-z0-9-]+)/([0-9a-z.+-]+))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard lock(mutex);
                              const std::pair<std::string, std::string> key{req.matches[1], req.matches[2]};
                              // Looked at before the packages: a withdrawn version is still
                              // published, and must answer 410 instead of its bytes.
                              if (catalogue.withdrawn.contains(key)) {
                                  res.status = 410;
                                  return;
                              }
                              auto it = catalogue.packages.find(key);
                              if (it == catalogue.packages.end()) {
                                  res.status = 404;
                                  return;
                              }
                              // Computed from the bytes about to be sent, so header and body agree
                              // for each package.
                              res.set_header("x-nembra-sha256",
                                             verify::sha256_hex(std::string_view(it->second)));
                              res.set_content(it->second, "application/octet-stream");
                          });
        server.start();
        api::ClientEnv env;
        // The client is created for the staging origin, while its transport leads to the local
        // port.
        env.transport = nembra::testing::transport_to_port(server.port());
        auto client = api::ApiClient::create(nembra::testing::kStagingOrigin, false, env);
        ASSERT_TRUE(client);
        // The function given here stands for the revocation check and accepts each descriptor, so
        // the installs below depend on the other checks.
        remote = std::make_unique<ApiCatalogue>(
            *client,
            [](const platform::DesktopConfig&, const api::ApiClient&,
               const contract::Descriptor&) -> std::expected<void, std::string> { return {}; });
    }
    void TearDown() override {
        // The server stops first, since its routes read the catalogue that the base fixture may
        // clear.
        server.stop();
        LibraryTest::TearDown();
    }
    void publish(const ToolVersion& v) {
        std::lock_guard lock(mutex);
        catalogue.publish(v);
    }

    // Declared before the server and so destroyed after it, as the routes lock it.
    std::mutex mutex;
    nembra::testing::HttpsServer server;
    std::unique_ptr<ApiCatalogue> remote;
};

TEST_F(ThroughApiClient, InstallUpdateAndWithdrawnVersion) {
    auto v1 = make_tool("text-tools", "1.0.0", {"storage.read"});
    publish(v1);
    auto r = install_tool_version(config, *remote, v1.detail, v1.detail.manifest.permissions, cancel,
                                  progress, true);
    ASSERT_TRUE(r) << r.error();
    // Both numbers equal the package size, so progress counts the bytes of the package itself.
    EXPECT_EQ(progress.done, v1.package.size());
    EXPECT_EQ(progress.total, v1.package.size());

    auto v2 = make_tool("text-tools", "1.1.0", {"storage.read"});
    publish(v2);
    auto offers = check_tool_update(config, *remote);
    ASSERT_TRUE(offers) << offers.error();
    // One tool is installed, at 1.0.0, and 1.1.0 is now published, which gives a single offer.
    ASSERT_EQ(offers->size(), 1u);
    auto applied =
        apply_tool_update(config, *remote, offers->at(0), v2.detail.manifest.permissions, cancel, progress);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(index().tools.at("text-tools").current, "1.1.0");

    // A withdrawn download: the install says so, and the update check blocks the installed version.
    auto v3 = make_tool("text-tools", "1.2.0");
    publish(v3);
    {
        // The lock has its own block because the calls below make the routes take the same mutex;
        // held any longer, it would leave the client waiting for an answer.
        std::lock_guard lock(mutex);
        catalogue.withdrawn.insert({"text-tools", "1.2.0"});
        // This version is the installed one, so the update check has to notice it; 1.2.0 is only
        // about to be installed.
        catalogue.withdrawn.insert({"text-tools", "1.1.0"});
    }
    ASSERT_TRUE(confirm_tool_update(config, "text-tools", "1.1.0"));
    EXPECT_EQ(install_tool_version(config, *remote, v3.detail, {}, cancel, progress, false).error(),
              "Cette version a été révoquée.");
    EXPECT_EQ(check_tool_update(config, *remote).error(),
              "Outil text-tools : la version installée est révoquée.");
    // The check returns an error and also leaves a lasting mark: the installed version is now
    // blocked in the index.
    EXPECT_TRUE(index().tools.at("text-tools").versions.at("1.1.0").blocked);
}

TEST_F(ThroughApiClient, WithoutARevocationCheckNothingInstalls) {
    auto v1 = make_tool("text-tools", "1.0.0");
    publish(v1);
    api::ClientEnv env;
    env.transport = nembra::testing::transport_to_port(server.port());
    // Same server and same kind of package as above, but with an empty function in place of the
    // check. The install must refuse instead of treating a missing check as passed.
    ApiCatalogue unchecked(*api::ApiClient::create(nembra::testing::kStagingOrigin, false, env), {});
    EXPECT_EQ(install_tool_version(config, unchecked, v1.detail, {}, cancel, progress, true).error(),
              "Reconnexion requise : aucune liste de révocation signée.");
}

} // namespace
} // namespace nembra::library
