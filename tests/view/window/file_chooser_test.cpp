// A page's file input in the real web view: the host's chooser answers (injected here instead of the
// native dialog), the page is handed the file and sees only its name, and the component's change
// handler receives the full path. A window asked to close while a native dialog is open closes.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "view/assets.hpp"
#include "view/gtk/native_services.hpp"
#include "view/gtk/web_view_host.hpp"
#include "view/state.hpp"
#include "view/window/gtk_test_support.hpp"

namespace nembra::view {
namespace {

using namespace test_support;

struct PickerProps {
    std::shared_ptr<std::vector<std::filesystem::path>> seen;
    friend bool operator==(const PickerProps&, const PickerProps&) = default;
};

class Picker : public Component<PickerProps> {
    Node render() override {
        return Element::html("input")
            .attr("type", "file")
            .attr("id", "f")
            .on("change", [this](const DomEvent& e) { *props().seen = e.files; });
    }
};

TEST(ViewWindowFileInput, TheHostsChooserKeepsThePathAndThePageGetsTheName) {
    Watchdog watchdog(std::chrono::seconds(100));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto dir = std::filesystem::temp_directory_path() / ("nembra-chooser-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "rapport.txt";
    std::ofstream(file) << "bonjour";

    int asked = 0;
    gtk::WindowOptions options{.title = "Nembra", .width = 800, .height = 600};
    options.choose_files = [&](bool multiple,
                               std::function<void(std::vector<std::filesystem::path>)> answer) {
        ++asked;
        EXPECT_FALSE(multiple);
        answer({file});
    };
    auto seen = std::make_shared<std::vector<std::filesystem::path>>();
    {
        gtk::WebViewHost host(Assets{}, options);
        host.mount(component<Picker>({seen}));
        host.show();
        ASSERT_TRUE(spin_until([&] { return host.page_ready(); }, 20s));
        ASSERT_TRUE(page_shows(host, "!!document.getElementById('f')", "true"));
        // A script run by the host counts as the user's gesture, as a click would.
        eval(host, "document.getElementById('f').click(), true");
        ASSERT_TRUE(spin_until([&] { return !seen->empty(); }, 20s)) << "asked " << asked;
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(*seen, std::vector<std::filesystem::path>{file});
        EXPECT_EQ(eval(host, "document.getElementById('f').files[0].name"), "\"rapport.txt\"");
        auto value = eval(host, "document.getElementById('f').value");
        ASSERT_TRUE(value);
        EXPECT_EQ(value->find(dir.string()), std::string::npos) << *value;
    }
    std::filesystem::remove_all(dir);
}

// The native open dialog is modal: GTK drops the window's close request meanwhile. The window still
// closes, and the dialog's caller is answered as dismissed.
TEST(ViewWindowFileInput, ACloseRequestWhileADialogIsOpenClosesTheWindowAndDismissesIt) {
    Watchdog watchdog(std::chrono::seconds(100));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    gtk::WebViewHost host(Assets{}, gtk::WindowOptions{.title = "Nembra", .width = 800, .height = 600});
    host.show();
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_window(host.window()) != nullptr; }));
    // As a tool's file.pick runs it: from a thread of its own, the dialog on the window's loop.
    std::atomic<int> answer{-1};
    std::thread caller([&] { answer = gtk::run_open_dialog().kind; });
    // Once the dialog shows (the loop is then the dialog's own), the window manager's close arrives.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            if (!gtk::dialogs_open()) return G_SOURCE_CONTINUE;
            GdkEvent* close = gdk_event_new(GDK_DELETE);
            close->any.window =
                GDK_WINDOW(g_object_ref(gtk_widget_get_window(static_cast<GtkWidget*>(data))));
            close->any.send_event = TRUE;
            gdk_event_put(close);
            gdk_event_free(close);
            return G_SOURCE_REMOVE;
        },
        host.window());
    host.run_until_closed();
    caller.join();
    EXPECT_EQ(answer, gtk::DialogAnswer::Dismissed);
    EXPECT_FALSE(gtk::dialogs_open());
}

} // namespace
} // namespace nembra::view
