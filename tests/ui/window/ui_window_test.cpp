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
#include "view/window/gtk_test_support.hpp"

namespace nembra {
namespace {

using namespace std::chrono_literals;
using common::Json;
using namespace view::test_support;

// The note's text is a script element that would set a global if the page took it as markup. The
// test looks for both the visible text and the missing global.
constexpr std::string_view kTree = R"({"type":"column","key":"root","props":{},"children":[
    {"type":"heading","key":"title","props":{"text":"Convertisseur","level":1},"children":[]},
    {"type":"text","key":"note","props":{"text":"<script>window.__pwned=1</script>"},"children":[]},
    {"type":"input","key":"amount","props":{"label":"Montant"},"children":[]},
    {"type":"button","key":"convert","props":{"text":"Convertir"},"children":[]}]})";

// Holds the tree as a State and not as plain Json; the screen reads its current value at render
// time. The defaulted comparison needs each member to be comparable.
struct ToolProps {
    view::State<Json> tree;
    ui::UiEventHandler on_event;
    friend bool operator==(const ToolProps&, const ToolProps&) = default;
};

// Stands where the tool session places the boundary.
class ToolScreen : public view::Component<ToolProps> {
protected:
    view::Node render() override {
        return view::component<ui::UiBoundary>({props().tree.get(), props().on_event});
    }
};

TEST(UiWindow, ClickOnAToolButtonArrivesAsTheToolsUiEvent) {
    Watchdog watchdog(150s);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // The events, the handler and the tree are declared before the host, so they are destroyed
    // after it. The handler refers to `events` and must not outlive it.
    std::vector<ui::UiEvent> events;
    ui::UiEventHandler handler{[&](const ui::UiEvent& e) { events.push_back(e); }};
    view::State<Json> tree(*common::parse_strict(kTree));

    view::gtk::WebViewHost host(view::Assets{},
                                view::gtk::WindowOptions{.title = "Nembra", .width = 800, .height = 600});
    host.mount(view::component<ToolScreen>({tree, handler}));
    host.show();
    ASSERT_TRUE(spin_until([&] { return host.page_ready(); })) << "the page did not load";
    // A loaded page does not yet mean a drawn tree, so this waits for the button before anything
    // is clicked.
    ASSERT_TRUE(spin_until([&] { return eval(host, "document.querySelectorAll('button').length") == "1"; }));

    EXPECT_EQ(eval(host, "document.querySelector('.nembra-tool').textContent.includes('<script>')"), "true");
    // eval() gives the result as JSON text, hence the quotes inside the expected string.
    EXPECT_EQ(eval(host, "typeof window.__pwned"), "\"undefined\"");

    eval(host, "document.querySelector('button').click(); true");
    ASSERT_TRUE(spin_until([&] { return !events.empty(); })) << "no UI event reached C++";
    EXPECT_EQ(events.front(), (ui::UiEvent{"convert", ui::UiEventType::Click, nullptr}));
    // Compared as text, which also fixes the order of the members in the output.
    EXPECT_EQ(*common::write_compact(ui::ui_event_to_json(events.front())),
              R"({"event_type":"click","node_key":"convert","value":null})");

    // Typing in the tool's input arrives as an input event with the text.
    eval(host, "const i = document.querySelector('input'); i.value = '42'; "
               "i.dispatchEvent(new Event('input', {bubbles: true})); true");
    // Setting `value` from a script fires no event by itself, so the script dispatches one,
    // bubbling so that a listener higher up the page hears it too.
    ASSERT_TRUE(spin_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events[1], (ui::UiEvent{"amount", ui::UiEventType::Input, "42"}));

    // Two flags, because a failed save must also end the wait: `finished` says that the callback
    // ran, `saved` whether it succeeded.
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
