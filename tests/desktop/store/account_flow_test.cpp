// The account tab against the real loopback server (nembra-devserver with its sign-in page): a test thread
// plays the browser on the page, the view signs in, switches synchronisation on, changes a shared
// preference and signs out, all through the api's own operations over HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <httplib.h>

#include "api/transport.hpp"
#include "desktop/store/account.hpp"
#include "server_process.hpp"
#include "support/headless_host.hpp"

namespace nembra::desktop::store {
namespace {

using common::Json;

// What the browser does with the page: open it, press the approval button, follow the redirect to the
// desktop's loopback listener and keep its answer.
struct Browser {
    std::string web_origin;
    // Runs the page visit and uses this object's fields, so the Browser has to stay in place until
    // the thread is joined.
    std::thread thread;
    // Written by the thread, hence read only after a join.
    std::string page_status, callback_answer;

    // Refuses an address outside the web origin. Otherwise it returns at once and leaves the visit
    // to the thread, so the sign-in can go on to answer the redirect. One call per object:
    // assigning over a thread that is still joinable ends the process.
    bool open(std::string_view url) {
        if (!url.starts_with(web_origin)) return false;
        // Copied because the view belongs to the caller and the thread may outlive the call.
        std::string target(url.substr(web_origin.size()));
        thread = std::thread([this, target] {
            httplib::Client web(web_origin);
            auto page = web.Get(target);
            page_status = page ? std::to_string(page->status) : "none";
            if (!page || page->body.find("Autoriser cet appareil") == std::string::npos) return;
            // The prefix has 11 characters and everything after it is taken, so the id must be the
            // last query parameter: "/p?request_id=abc" gives "abc".
            const std::string id = target.substr(target.find("request_id=") + 11);
            auto approved =
                web.Post("/account/connect-desktop", "request_id=" + id, "application/x-www-form-urlencoded");
            // httplib does not follow redirects by default, so the 302 arrives here and its target
            // can be visited by hand. On an early return callback_answer stays empty.
            if (!approved || approved->status != 302) return;
            const std::string location = approved->get_header_value("Location");
            const std::string prefix = "http://127.0.0.1:";
            const auto slash = location.find('/', prefix.size());
            httplib::Client desktop(location.substr(0, slash));
            desktop.set_read_timeout(60);
            auto answer = desktop.Get(location.substr(slash));
            if (answer) callback_answer = answer->body;
        });
        return true;
    }
    // A failed ASSERT leaves the test early, and destroying a joinable thread would end the
    // process.
    ~Browser() {
        if (thread.joinable()) thread.join();
    }
};

TEST(AccountFlow, SignInSyncPreferenceAndSignOutAgainstTheLoopbackServer) {
    devserver::testing::ServerProcess server({"--web-port", "0"});
    ASSERT_GT(server.port, 0) << server.error;
    const auto data = std::filesystem::path(server.dir) / "data";

    platform::MemoryCredentialStore credentials;
    Browser browser{server.web_origin, {}, {}, {}};
    api::AccountEnv env;
    api::TransportSettings settings;
    // In curl's host:port:host:port form this sends connections for the staging host to the
    // loopback server. The address and the name checked in the certificate remain those of the
    // staging host, so TLS is still verified, with the extra authority added below.
    settings.connect_to.push_back(platform::built_in_api_hosts().staging +
                                  ":443:127.0.0.1:" + std::to_string(server.port));
    settings.extra_ca_file = server.ca().string();
    // The settings are captured by value, so they must be complete before this line. An error in
    // building the transport is handed on as text.
    env.transport = [settings]() -> std::expected<std::shared_ptr<api::HttpTransport>, std::string> {
        auto made = api::make_curl_transport(settings);
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<api::HttpTransport>(std::move(*made));
    };
    // The environment keeps a pointer to the store, and the opener a reference to the browser.
    // Both are declared before the host and therefore outlive it.
    env.credentials = &credentials;
    // A refused address is reported as nullopt, which tells the sign-in that nothing was opened.
    env.opener = [&browser](std::string_view url) -> std::optional<platform::UrlLaunch> {
        if (!browser.open(url)) return std::nullopt;
        return platform::UrlLaunch{};
    };
    env.staging_web_origin = server.web_origin;

    platform::DesktopConfig config;
    // This host has to match the one in the connection rule above, or requests would leave the
    // loopback.
    config.api_origin = "https://" + platform::built_in_api_hosts().staging;
    config.environment = "staging";
    config.data_dir = data;
    config.trust_path = server.trust();
    view::State<Json> shared{Json()};

    view::HeadlessHost host;
    host.render<AccountPanel>({config, {{"notes", "Notes"}}, shared, account_services(env)});
    host.settle();
    auto button = [&](std::string_view text) -> const view::DomNode* {
        for (const auto* n : host.find_all_by_text(text))
            if (n->tag == "button") return n;
        return nullptr;
    };
    // Each text ends with a bar, so one comparison checks wording, number and order; an empty
    // string means no banner.
    auto banners = [&] {
        std::string all;
        for (const auto* n : host.find_all_by_class("banner"))
            all += n->text_content() + "|";
        return all;
    };
    ASSERT_NE(button("Se connecter dans le navigateur"), nullptr) << banners();

    ASSERT_TRUE(host.click(*button("Se connecter dans le navigateur")));
    host.settle(); // the job ends once the browser has come back
    // Joining comes before the two strings are read. The thread is not joinable if the opener was
    // never called or refused the address.
    if (browser.thread.joinable()) browser.thread.join();
    EXPECT_EQ(browser.page_status, "200");
    EXPECT_EQ(browser.callback_answer, "Connexion Nembra terminee. Vous pouvez revenir a l'application.");
    ASSERT_NE(host.by_text("Compte connecté"), nullptr) << banners() << host.document()->outer_html();
    EXPECT_EQ(banners(), "");

    // Synchronisation on: the server's preferences arrive and reach the window's cell.
    const auto* box = host.by_tag("input");
    ASSERT_NE(box, nullptr);
    // The box is fired only when it is off, so the test does not depend on the state that follows
    // sign-in.
    if (box->properties.at("checked") != Json(true)) {
        ASSERT_TRUE(host.fire(*box, "change", true));
        host.settle();
    }
    ASSERT_NE(host.by_text("Réglages partagés"), nullptr) << banners();
    EXPECT_EQ(shared.peek().value("theme", ""), "light");

    const view::DomNode* theme = nullptr;
    // Each select in the document needs an id here, as the attribute is read without a check.
    for (const auto* n : host.find_all_by_tag("select"))
        if (*n->attribute("id") == "account-theme") theme = n;
    ASSERT_NE(theme, nullptr);
    ASSERT_TRUE(host.fire(*theme, "change", "dark"));
    host.settle();
    EXPECT_EQ(banners(), "");
    // The window's cell must follow the change made through the server, with no reload in between.
    EXPECT_EQ(shared.peek().value("theme", ""), "dark");

    ASSERT_TRUE(host.click(*button("Se déconnecter")));
    host.settle();
    EXPECT_EQ(banners(), "Déconnecté. Les outils et fichiers locaux sont conservés.|");
    EXPECT_NE(button("Se connecter dans le navigateur"), nullptr);
    // Signing out empties the shared cell, so preferences of the account do not linger in the
    // window.
    EXPECT_TRUE(shared.peek().is_null());
}

} // namespace
} // namespace nembra::desktop::store
