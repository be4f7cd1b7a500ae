// The program's version panel against the real loopback server: its signed release channel, first with
// no newer desktop build, then with one announced, then offline from the document the check kept.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/client.hpp"
#include "api/transport.hpp"
#include "api/trust_checks.hpp"
#include "desktop/store/runtime_update.hpp"
#include "server_process.hpp"
#include "support/headless_host.hpp"

namespace nembra::desktop::store {
namespace {

// The runs build on one another. They share the server, the check and the data directory, so the
// offline run at the end can succeed only after an online run has stored the announced channel
// document.
TEST(RuntimeUpdateFlow, ReleaseChannelOfTheLoopbackServer) {
    devserver::testing::ServerProcess server;
    ASSERT_GT(server.port, 0) << server.error;

    api::TransportSettings settings;
    // The entry reads host:port:address:port, curl's connect-to form. Requests still name the
    // staging host on 443, which keeps the URL and the TLS host name unchanged, while the
    // connection itself goes to the loopback port.
    settings.connect_to.push_back(platform::built_in_api_hosts().staging +
                                  ":443:127.0.0.1:" + std::to_string(server.port));
    settings.extra_ca_file = server.ca().string();
    // The origin and the offline flag come from the configuration of each call rather than from
    // the capture, so this one object serves both the online runs and the offline one.
    auto check = std::make_shared<const RuntimeCheck>(
        [settings](const platform::DesktopConfig& config) -> RuntimeCheckResult {
            api::ClientEnv env;
            env.transport = [settings]() -> std::expected<std::shared_ptr<api::HttpTransport>, std::string> {
                auto made = api::make_curl_transport(settings);
                if (!made) return std::unexpected(made.error());
                return std::shared_ptr<api::HttpTransport>(std::move(*made));
            };
            auto client = api::ApiClient::create(config.api_origin, config.offline, env);
            // A client that cannot be built becomes the check's error text, the same channel by
            // which a failed channel check reports.
            if (!client) return std::unexpected(api::catalogue_error_message(client.error()));
            return api::check_runtime_channels(config, *client);
        });

    platform::DesktopConfig config;
    config.api_origin = "https://" + platform::built_in_api_hosts().staging;
    config.environment = "staging";
    config.data_dir = std::filesystem::path(server.dir) / "data";
    config.trust_path = server.trust();

    // Each call mounts a new panel on its own host, so no sentence or link can be left over from
    // an earlier run. The results are copied into strings because the nodes go away with the host.
    // A missing link or code element gives an empty string.
    auto run = [&](const platform::DesktopConfig& c) {
        view::HeadlessHost host;
        host.render<RuntimeUpdate>({.config = c, .check = check});
        host.settle();
        EXPECT_TRUE(host.click(*host.find_all_by_text("Vérifier la version de Nembra").at(0)));
        host.settle();
        std::string link = host.by_tag("a") ? *host.by_tag("a")->attribute("href") : std::string();
        std::string code = host.by_tag("code") ? host.by_tag("code")->text_content() : std::string();
        return std::tuple{host.by_role("status")->text_content(), link, code};
    };

    auto [none, no_link, no_code] = run(config);
    EXPECT_EQ(none, "Aucune nouvelle version de Nembra Desktop disponible.");
    EXPECT_EQ(no_link, "");

    // A channel that announces this very version offers nothing.
    auto same = server.admin("/__admin/runtime", common::Json{{"desktop_version", "1.0.3"}});
    ASSERT_TRUE(same && same->status == 200);
    EXPECT_EQ(std::get<0>(run(config)), "Aucune nouvelle version de Nembra Desktop disponible.");

    auto announced = server.admin("/__admin/runtime", common::Json{{"desktop_version", "1.0.4"}});
    ASSERT_TRUE(announced && announced->status == 200);
    auto [found, link, code] = run(config);
    EXPECT_EQ(
        found,
        "Nembra 1.0.4 est disponible. Le téléchargement ne remplace pas votre installation automatiquement.");
    EXPECT_TRUE(link.starts_with("https://")) << link;
    EXPECT_TRUE(link.ends_with("/nembra-desktop-1.0.4-linux-x64.tar.gz")) << link; // this system's build
    EXPECT_TRUE(code.starts_with("SHA-256 : ")) << code;
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. With the ten characters of the
    // prefix the line is 74 long.
    EXPECT_EQ(code.size(), std::string("SHA-256 : ").size() + 64);

    // Offline, the document kept by the last check answers.
    platform::DesktopConfig offline = config;
    // Only the flag differs from the online runs: the copy keeps the same origin, data directory
    // and trust path.
    offline.offline = true;
    auto [cached, cached_link, cached_code] = run(offline);
    EXPECT_EQ(cached, found);
    EXPECT_EQ(cached_link, link);
}

} // namespace
} // namespace nembra::desktop::store
