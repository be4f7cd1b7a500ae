// The tool window component in the real web view (in this process, under a virtual display): the page's
// own clicks and typing reach the tool, consent answers given in the dialog reach it, and an invalid UI
// tree shows the renderer's error text.
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/fixture.hpp"
#include "desktop/tool/tool_window.hpp"
#include "view/assets.hpp"
#include "view/gtk/web_view_host.hpp"
#include "view/window/gtk_test_support.hpp"

namespace nembra::desktop {
namespace {

using namespace view::test_support;

// Hosts the tool window in this process and plays the user by running scripts in its page. The
// test fills a set of services (title setter, catalogue, session), mounts the component with them,
// and then alternates between clicking through `eval` and polling with `page_shows` until the page
// has the expected content. Script results come back as JSON text, which is why expected strings
// carry their own quotes. The catalogue stub answers every fetch with an offline error and lets
// only the revocation check succeed, so the tool has to come from the installed copy. The steps
// share one session and build on each other, so their order matters.
class OfflineCatalogue final : public library::Catalogue {
public:
    std::expected<contract::ToolDetail, library::ApiError> fetch_tool_detail(std::string_view) override {
        return std::unexpected(library::ApiError::offline());
    }
    std::expected<std::unique_ptr<library::Download>, library::ApiError>
    open_download(const contract::Descriptor&, const std::atomic<bool>&) override {
        return std::unexpected(library::ApiError::offline());
    }
    std::expected<bool, library::ApiError> check_remote_fingerprint(const contract::Descriptor&) override {
        return std::unexpected(library::ApiError::offline());
    }
    std::expected<void, std::string> check_artifact_revocation(const platform::DesktopConfig&,
                                                               const contract::Descriptor&) override {
        return {};
    }
};

// Builds a script that clicks the first button whose whole text equals the label and gives false
// if there is none. The label goes into a single-quoted script string, so it must not contain an
// apostrophe or a backslash. Callers ignore the result: a missing button shows up as a failure of
// the next page check.
std::string click_button(const std::string& label) {
    return "(() => { const b = [...document.querySelectorAll('button')].find(b => b.textContent === '" +
           label + "'); if (!b) return false; b.click(); return true; })()";
}

TEST(ToolWindowInWebView, ClicksTypingAndConsentReachTheTool) {
    Watchdog watchdog(std::chrono::seconds(100));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto dir = testing::make_temp_dir("nembra-webview");
    testing::install_tool(dir, "session-demo", "Démo de session");
    DesktopConfig config;
    config.data_dir = dir;
    config.trust_path = dir / "trust.json";
    config.offline = true;
    config.api_origin = "https://api.example";
    {
        view::gtk::WebViewHost host(
            view::Assets{}, view::gtk::WindowOptions{.title = "Nembra", .width = 1000, .height = 760});
        auto services = std::make_shared<ToolWindowServices>();
        services->tool_id = "session-demo";
        services->config = config;
        GtkWidget* window = host.window();
        // The lambda keeps a raw widget pointer obtained from `host`, so it must not be called
        // once the host is gone.
        services->set_title = [window](const std::string& t) {
            gtk_window_set_title(GTK_WINDOW(window), t.c_str());
        };
        // Offline: the catalogue is only asked about revocation, which the stub passes.
        services->catalogue = [](const DesktopConfig&)
            -> std::expected<std::unique_ptr<library::Catalogue>, library::ApiError> {
            return std::make_unique<OfflineCatalogue>();
        };
        services->session = default_session_services();
        // Has to follow the assignment above, which would replace the whole session object. The
        // session then sees an empty command line.
        services->session->command_line = [] { return std::vector<std::string>{}; };
        host.mount(view::component<ToolWindow>({.services = services}));
        host.show();
        // The web view makes progress only while the GTK main loop runs in this thread, so waits
        // must spin the loop; a plain sleep would stall the page.
        ASSERT_TRUE(spin_until([&] { return host.page_ready(); }, 20s));
        // The optional access turns a missing element into null instead of a script error, so
        // polling can begin before the tool has drawn anything.
        const std::string output = "document.querySelector('output')?.textContent ?? null";
        ASSERT_TRUE(page_shows(host, output, "\"Prêt\""))
            << eval(host, "document.body.innerText").value_or("");
        EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window))), "Démo de session — Nembra");
        EXPECT_EQ(eval(host, "document.querySelector('.n-loader').classList.contains('is-done')"), "true");

        // A click and typing in the tool's own controls.
        eval(host, click_button("Ajouter"));
        ASSERT_TRUE(page_shows(host, "document.body.innerText.includes('Compteur : 1')", "true"));
        // Setting `value` from a script fires no event, so the input event is dispatched by hand.
        // It bubbles so that a listener higher in the tree receives it too.
        eval(host, "(() => { const i = document.querySelector('.nembra-tool input'); i.value = 'ab'; "
                   "i.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
        ASSERT_TRUE(page_shows(host, "document.body.innerText.includes('Texte : ab')", "true"));

        // Consent: once, then asked again, then for the session (no dialog afterwards).
        const std::string dialog = "document.querySelector('section[role=dialog]') !== null";
        eval(host, click_button("Lire"));
        ASSERT_TRUE(page_shows(host, dialog, "true"));
        EXPECT_EQ(eval(host, "document.querySelector('section[role=dialog]').getAttribute('aria-label')"),
                  "\"Demande d’autorisation\"");
        // The screen, not WebKit's own snapshot, which repaints the finished loader over the page.
        spin_until([] { return false; }, 500ms);
        const std::string shot = "import -window root -crop 1000x760+0+0 '" +
                                 std::string(NEMBRA_SCREENSHOT_DIR) + "/desktop-consent.png' 2>/dev/null";
        EXPECT_EQ(std::system(shot.c_str()), 0);
        eval(host, click_button("Autoriser une fois"));
        ASSERT_TRUE(page_shows(host, output, "\"Autorisation traitée\""));
        ASSERT_TRUE(page_shows(host, "document.body.innerText.includes('Capacité : accordée')", "true"));
        EXPECT_EQ(eval(host, dialog), "false");

        eval(host, click_button("Lire"));
        ASSERT_TRUE(page_shows(host, dialog, "true")) << "a grant for once is used up";
        eval(host, click_button("Autoriser pour la session"));
        ASSERT_TRUE(page_shows(host, output, "\"Autorisation traitée\""));
        // Resets the output to "Prêt". Otherwise the text left by the previous grant would satisfy
        // the check after the next read before that read had done anything.
        eval(host, click_button("Ajouter"));
        ASSERT_TRUE(page_shows(host, output, "\"Prêt\""));
        eval(host, click_button("Lire"));
        ASSERT_TRUE(page_shows(host, output, "\"Autorisation traitée\""))
            << "settled under the session grant";
        EXPECT_EQ(eval(host, dialog), "false");

        // An invalid tree: the renderer's error text, and the session goes on.
        eval(host, click_button("Casser"));
        ASSERT_TRUE(page_shows(host, "document.querySelector('.nembra-error')?.textContent ?? null",
                               "\"Interface de l’outil invalide.\""));
        // The output last read "Autorisation traitée", so this new text shows that the tool
        // handled the click and that its output still reaches the page.
        EXPECT_EQ(eval(host, output), "\"Prêt\"");
    }
    // The inner block has ended, so the host and the local services are destroyed before their
    // data directory is deleted.
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace nembra::desktop
