// A tool's UI tree drawn in the real window under a virtual display: a click made in the page arrives in
// C++ as the tool's UI event, and a screenshot is left in the build folder.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "common/json.hpp"
#include "ui/ui_boundary.hpp"
#include "view/assets.hpp"
#include "view/gtk/web_view_host.hpp"
#include "view/state.hpp"

namespace nembra {
namespace {

using namespace std::chrono_literals;
using common::Json;

constexpr std::string_view kTree = R"({"type":"column","key":"root","props":{},"children":[
    {"type":"heading","key":"title","props":{"text":"Convertisseur","level":1},"children":[]},
    {"type":"text","key":"note","props":{"text":"<script>window.__pwned=1</script>"},"children":[]},
    {"type":"input","key":"amount","props":{"label":"Montant"},"children":[]},
    {"type":"button","key":"convert","props":{"text":"Convertir"},"children":[]}]})";

struct ToolProps {
    view::State<Json> tree;
    ui::UiEventHandler on_event;
    friend bool operator==(const ToolProps&, const ToolProps&) = default;
};

// Stands where the tool session places the boundary.
class ToolScreen : public view::Component<ToolProps> {
protected:
    view::Node render() override { return view::component<ui::UiBoundary>({props().tree.get(), props().on_event}); }
};

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::optional<std::string> eval(view::gtk::WebViewHost& host, std::string script) {
    std::optional<std::string> out;
    bool finished = false;
    host.run_script(std::move(script), [&](std::expected<std::string, std::string> r) {
        if (r) out = *r;
        finished = true;
    });
    spin_until([&] { return finished; });
    return out;
}

// Ends the process if a web process never answers.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
                  std::fputs("ui window test: watchdog expired\n", stderr);
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

TEST(UiWindow, ClickOnAToolButtonArrivesAsTheToolsUiEvent) {
    Watchdog watchdog(45s);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    std::vector<ui::UiEvent> events;
    ui::UiEventHandler handler{[&](const ui::UiEvent& e) { events.push_back(e); }};
    view::State<Json> tree(*common::parse_strict(kTree));

    view::gtk::WebViewHost host(view::Assets{}, view::gtk::WindowOptions{.title = "Nembra", .width = 800, .height = 600});
    host.mount(view::component<ToolScreen>({tree, handler}));
    host.show();
    ASSERT_TRUE(spin_until([&] { return host.page_ready(); })) << "the page did not load";
    ASSERT_TRUE(spin_until([&] { return eval(host, "document.querySelectorAll('button').length") == "1"; }));

    EXPECT_EQ(eval(host, "document.querySelector('.nembra-tool').textContent.includes('<script>')"), "true");
    EXPECT_EQ(eval(host, "typeof window.__pwned"), "\"undefined\"");

    eval(host, "document.querySelector('button').click(); true");
    ASSERT_TRUE(spin_until([&] { return !events.empty(); })) << "no UI event reached C++";
    EXPECT_EQ(events.front(), (ui::UiEvent{"convert", ui::UiEventType::Click, nullptr}));
    EXPECT_EQ(*common::write_compact(ui::ui_event_to_json(events.front())),
              R"({"event_type":"click","node_key":"convert","value":null})");

    // Typing in the tool's input arrives as an input event with the text.
    eval(host, "const i = document.querySelector('input'); i.value = '42'; "
               "i.dispatchEvent(new Event('input', {bubbles: true})); true");
    ASSERT_TRUE(spin_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events[1], (ui::UiEvent{"amount", ui::UiEventType::Input, "42"}));

    bool saved = false, finished = false;
    host.save_snapshot(NEMBRA_UI_SNAPSHOT, [&](bool ok) {
        saved = ok;
        finished = true;
    });
    ASSERT_TRUE(spin_until([&] { return finished; }));
    EXPECT_TRUE(saved) << NEMBRA_UI_SNAPSHOT;
}

} // namespace
} // namespace nembra
