// Opens the real window under a virtual display: the page loads from memory, a click made in the page
// reaches its C++ handler, and a screenshot is left in the build folder.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "view/assets.hpp"
#include "view/gtk/web_view_host.hpp"
#include "view/state.hpp"
#include "view/window/gtk_test_support.hpp"

namespace nembra::view {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

struct DemoProps {
    int* clicks = nullptr;
    friend bool operator==(const DemoProps&, const DemoProps&) = default;
};

// Counts the web view's navigation decisions on one address. An emission hook runs before the handlers,
// and the host's handler decides within the same emission, so once the count moves the decision is made.
struct NavigationsSeen {
    std::string uri;
    int count = 0;
};

gboolean count_navigation(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* seen = static_cast<NavigationsSeen*>(data);
    if (n < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    auto* request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(decision));
    if (seen->uri == webkit_uri_request_get_uri(request)) ++seen->count;
    return TRUE;
}

// The one style element of the demo, admitted by the page's policy.
constexpr std::string_view kDemoCss = ".demo button.go{color:rgb(1, 2, 3);font-size:18px}";

class Demo : public Component<DemoProps> {
    State<int> count_{0};

protected:
    Node render() override {
        auto circle =
            Element::svg("circle").attr("cx", "20").attr("cy", "20").attr("r", "16").attr("fill", "#244ec8");
        return Element::html("main")
            .attr("class", "demo")
            .attr("style", "padding:24px")
            .child(Element::html("style").add_text(std::string(kDemoCss)))
            .child(Element::html("h1").add_text("Fenêtre Nembra"))
            .child(Element::html("p").attr("class", "hostile").add_text("<script>window.__pwned=1</script>"))
            .child(
                Element::html("p").attr("class", "count").add_text("Clics : " + std::to_string(count_.get())))
            .child(Element::html("button")
                       .attr("type", "button")
                       .attr("class", "go")
                       .add_text("Envoyer")
                       .on("click",
                           [this](const DomEvent&) {
                               ++*props().clicks;
                               count_.set(count_.peek() + 1);
                           }))
            .child(Element::html("a")
                       .attr("class", "ext")
                       .attr("href", "https://example.org/aide")
                       .add_text("Aide"))
            .child(Element::svg("svg")
                       .attr("width", "40")
                       .attr("height", "40")
                       .attr("viewBox", "0 0 40 40")
                       .child(circle));
    }
};

TEST(ViewWindow, ClickInThePageReachesCxxAndTheScreenshotIsSaved) {
    Watchdog watchdog(std::chrono::seconds(150));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    int clicks = 0;
    std::vector<std::string> opened;
    std::vector<EventRefusal> refused;
    {
        gtk::WindowOptions options{.title = "Nembra", .width = 800, .height = 600};
        options.open_external = [&](std::string_view url) { opened.emplace_back(url); };
        options.on_refused = [&](EventRefusal r) { refused.push_back(r); };
        Assets assets;
        assets.allow_style_element(kDemoCss);
        gtk::WebViewHost host(std::move(assets), std::move(options));
        host.mount(component<Demo>({.clicks = &clicks}));
        host.show();
        ASSERT_TRUE(spin_until([&] { return host.page_ready(); })) << "the page did not load";
        ASSERT_TRUE(
            page_shows(host, "document.querySelector('p.count')?.textContent ?? null", "\"Clics : 0\""));
        // Drawn before the page loaded, the tree came with the page, marked as what the window opens with.
        EXPECT_EQ(eval(host, "document.querySelector('main.demo').hasAttribute('data-opening')"), "true");

        // Text stays text, and an inline script slipped in by hand is stopped by the policy.
        EXPECT_EQ(eval(host, "document.querySelector('p.hostile').textContent"),
                  "\"<script>window.__pwned=1</script>\"");
        EXPECT_EQ(eval(host, "document.scripts.length"), "2") << "the page script and the opening one";
        eval(host, "const s = document.createElement('script'); s.textContent = 'window.__pwned = 2'; "
                   "document.body.appendChild(s); true");
        EXPECT_EQ(eval(host, "typeof window.__pwned"), "\"undefined\"");
        // Style elements and style attributes apply through the CSS object model.
        EXPECT_EQ(eval(host, "getComputedStyle(document.querySelector('button.go')).color"),
                  "\"rgb(1, 2, 3)\"");
        EXPECT_EQ(eval(host, "getComputedStyle(document.querySelector('main.demo')).paddingTop"), "\"24px\"");
        // A style element whose text the policy does not name is refused.
        eval(host,
             "const st = document.createElement('style'); st.textContent = '.demo h1{color:rgb(4, 5, 6)}'; "
             "document.body.appendChild(st); true");
        EXPECT_NE(eval(host, "getComputedStyle(document.querySelector('main.demo h1')).color"),
                  "\"rgb(4, 5, 6)\"");
        EXPECT_EQ(eval(host, "document.querySelectorAll('style').length"), "2");
        EXPECT_EQ(eval(host, "document.querySelector('circle').namespaceURI"),
                  "\"http://www.w3.org/2000/svg\"");

        // The click, made by the page.
        eval(host, "document.querySelector('button.go').click(); true");
        ASSERT_TRUE(spin_until([&] { return clicks == 1; })) << "the handler did not run";
        ASSERT_TRUE(page_shows(host, "document.querySelector('p.count').textContent", "\"Clics : 1\""));
        const auto kept = eval(host, "document.querySelector('button.go') === window.__button || "
                                     "(window.__button = document.querySelector('button.go'), true)");
        EXPECT_EQ(kept, "true");
        eval(host, "document.querySelector('button.go').click(); true");
        ASSERT_TRUE(page_shows(host, "document.querySelector('p.count').textContent", "\"Clics : 2\""));
        EXPECT_EQ(eval(host, "document.querySelector('button.go') === window.__button"), "true")
            << "the button's DOM node is kept across redraws";

        // A forged message is refused; a followed https link goes to the opener and the page stays.
        eval(host, "window.webkit.messageHandlers.nembra.postMessage(JSON.stringify({binding: 99999, type: "
                   "'click', value: null})); true");
        ASSERT_TRUE(spin_until([&] { return !refused.empty(); }));
        EXPECT_EQ(refused.front(), EventRefusal::UnknownBinding);
        eval(host, "document.querySelector('a.ext').click(); true");
        ASSERT_TRUE(spin_until([&] { return !opened.empty(); }));
        EXPECT_EQ(opened.front(), "https://example.org/aide");
        NavigationsSeen seen{.uri = "https://example.org/"};
        const guint decide_policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        const gulong hook = g_signal_add_emission_hook(decide_policy, 0, count_navigation, &seen, nullptr);
        eval(host, "location.href = 'https://example.org/'; true");
        ASSERT_TRUE(spin_until([&] { return seen.count == 1; })) << "the navigation was never decided";
        g_signal_remove_emission_hook(decide_policy, hook);
        EXPECT_STREQ(webkit_web_view_get_uri(host.web_view()), "app://nembra/");
        EXPECT_EQ(eval(host, "location.href"), "\"app://nembra/\"");
        EXPECT_EQ(clicks, 2);
        EXPECT_EQ(refused.size(), 1u);

        // A lost page comes back with the same content, and its controls still answer.
        webkit_web_view_terminate_web_process(host.web_view());
        ASSERT_TRUE(
            page_shows(host, "document.querySelector('p.count')?.textContent ?? null", "\"Clics : 2\""));
        EXPECT_EQ(eval(host, "typeof window.__button"), "\"undefined\"") << "a new page";
        EXPECT_EQ(eval(host, "document.querySelector('main.demo').hasAttribute('data-opening')"), "false")
            << "described again once the new page loaded";
        eval(host, "document.querySelector('button.go').click(); true");
        ASSERT_TRUE(page_shows(host, "document.querySelector('p.count').textContent", "\"Clics : 3\""));
        EXPECT_EQ(clicks, 3);

        bool saved = false, finished = false;
        host.save_snapshot(NEMBRA_VIEW_SNAPSHOT, [&](bool ok) {
            saved = ok;
            finished = true;
        });
        ASSERT_TRUE(spin_until([&] { return finished; }));
        EXPECT_TRUE(saved) << NEMBRA_VIEW_SNAPSHOT;
    }
}

} // namespace
} // namespace nembra::view
