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

namespace nembra::view {
namespace {

using namespace std::chrono_literals;

struct DemoProps {
    int* clicks = nullptr;
    friend bool operator==(const DemoProps&, const DemoProps&) = default;
};

class Demo : public Component<DemoProps> {
    State<int> count_{0};

protected:
    Node render() override {
        auto circle = Element::svg("circle").attr("cx", "20").attr("cy", "20").attr("r", "16").attr("fill", "#244ec8");
        return Element::html("main")
            .attr("class", "demo")
            .attr("style", "padding:24px")
            .child(Element::html("style").add_text(".demo button.go{color:rgb(1, 2, 3);font-size:18px}"))
            .child(Element::html("h1").add_text("Fenêtre Nembra"))
            .child(Element::html("p").attr("class", "hostile").add_text("<script>window.__pwned=1</script>"))
            .child(Element::html("p").attr("class", "count").add_text("Clics : " + std::to_string(count_.get())))
            .child(Element::html("button").attr("type", "button").attr("class", "go").add_text("Envoyer").on(
                "click", [this](const DomEvent&) {
                    ++*props().clicks;
                    count_.set(count_.peek() + 1);
                }))
            .child(Element::html("a").attr("class", "ext").attr("href", "https://example.org/aide").add_text("Aide"))
            .child(Element::svg("svg").attr("width", "40").attr("height", "40").attr("viewBox", "0 0 40 40").child(circle));
    }
};

// Runs the GTK loop until `done` holds or the limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::optional<std::string> eval(gtk::WebViewHost& host, std::string script) {
    std::optional<std::string> out;
    bool finished = false;
    host.run_script(std::move(script), [&](std::expected<std::string, std::string> r) {
        if (r) out = *r;
        else ADD_FAILURE() << "script error: " << r.error();
        finished = true;
    });
    if (!spin_until([&] { return finished; })) ADD_FAILURE() << "script did not answer";
    return out;
}

// Polls a page expression until it gives `expected` (JSON text).
bool page_shows(gtk::WebViewHost& host, const std::string& expression, const std::string& expected) {
    return spin_until([&] { return eval(host, expression) == expected; }, 10s);
}

// Ends the process if the window test hangs anywhere (a web process that never answers).
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
                  std::fputs("window test: watchdog expired\n", stderr);
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

TEST(ViewWindow, ClickInThePageReachesCxxAndTheScreenshotIsSaved) {
    Watchdog watchdog(std::chrono::seconds(45));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    int clicks = 0;
    std::vector<std::string> opened;
    std::vector<EventRefusal> refused;
    {
        gtk::WindowOptions options{.title = "Nembra", .width = 800, .height = 600};
        options.open_external = [&](std::string_view url) { opened.emplace_back(url); };
        options.on_refused = [&](EventRefusal r) { refused.push_back(r); };
        gtk::WebViewHost host(Assets{}, std::move(options));
        host.mount(component<Demo>({.clicks = &clicks}));
        host.show();
        ASSERT_TRUE(spin_until([&] { return host.page_ready(); })) << "the page did not load";
        ASSERT_TRUE(page_shows(host, "document.querySelector('p.count')?.textContent ?? null", "\"Clics : 0\""));

        // Text stays text, and an inline script slipped in by hand is stopped by the policy.
        EXPECT_EQ(eval(host, "document.querySelector('p.hostile').textContent"), "\"<script>window.__pwned=1</script>\"");
        EXPECT_EQ(eval(host, "document.scripts.length"), "1");
        eval(host, "const s = document.createElement('script'); s.textContent = 'window.__pwned = 2'; "
                   "document.body.appendChild(s); true");
        EXPECT_EQ(eval(host, "typeof window.__pwned"), "\"undefined\"");
        // Style elements and style attributes apply through the CSS object model.
        EXPECT_EQ(eval(host, "getComputedStyle(document.querySelector('button.go')).color"), "\"rgb(1, 2, 3)\"");
        EXPECT_EQ(eval(host, "getComputedStyle(document.querySelector('main.demo')).paddingTop"), "\"24px\"");
        EXPECT_EQ(eval(host, "document.querySelector('circle').namespaceURI"), "\"http://www.w3.org/2000/svg\"");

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
        eval(host, "window.webkit.messageHandlers.nembra.postMessage(JSON.stringify({binding: 99999, type: 'click', value: null})); true");
        ASSERT_TRUE(spin_until([&] { return !refused.empty(); }));
        EXPECT_EQ(refused.front(), EventRefusal::UnknownBinding);
        eval(host, "document.querySelector('a.ext').click(); true");
        ASSERT_TRUE(spin_until([&] { return !opened.empty(); }));
        EXPECT_EQ(opened.front(), "https://example.org/aide");
        eval(host, "location.href = 'https://example.org/'; true");
        spin_until([] { return false; }, 300ms);
        EXPECT_EQ(eval(host, "location.href"), "\"app://nembra/\"");
        EXPECT_EQ(clicks, 2);
        EXPECT_EQ(refused.size(), 1u);

        // A lost page comes back with the same content, and its controls still answer.
        webkit_web_view_terminate_web_process(host.web_view());
        ASSERT_TRUE(page_shows(host, "document.querySelector('p.count')?.textContent ?? null", "\"Clics : 2\""));
        EXPECT_EQ(eval(host, "typeof window.__button"), "\"undefined\"") << "a new page";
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
