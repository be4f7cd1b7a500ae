// The real GTK file chooser and clipboard under a virtual display, asked from a worker thread as an
// operation thread asks them: each call is marshalled to the main loop, which the test runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtk/gtk.h>

#include "capabilities/temp_dir.hpp"
#include "view/gtk/native_services.hpp"

namespace nembra::view::gtk {
namespace {

// Runs the main loop until `done`. `each` runs from a timer of the loop, so it also runs inside the nested
// loop of a dialog.
void run_until(const std::atomic<bool>& done, std::function<void()> each = {}) {
    if (!each) each = [] {}; // the timer also wakes the loop once `done` is set
    guint timer = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        &each);
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(timer);
}

GtkWidget* open_chooser() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found;
}

TEST(GtkServices, ClipboardTextFromAnotherThread) {
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread worker([&] {
        ok = set_clipboard_text("copié depuis l'outil");
        done = true;
    });
    run_until(done);
    worker.join();
    ASSERT_TRUE(ok);
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "copié depuis l'outil");
    g_free(text);
    store_clipboard();
}

TEST(GtkServices, SaveChooserAcceptedAndOpenChooserDismissed) {
    capabilities::testing::TempDir dir;
    std::atomic<bool> done{false};
    DialogAnswer saved;
    std::thread worker([&] {
        saved = run_save_dialog("rapport.txt");
        done = true;
    });
    run_until(done, [&] {
        if (GtkWidget* d = open_chooser()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dir.path().c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "rapport.txt");
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        }
    });
    worker.join();
    ASSERT_EQ(saved.kind, DialogAnswer::Chosen);
    EXPECT_EQ(saved.chosen, dir.path() / "rapport.txt");

    done = false;
    DialogAnswer picked;
    std::thread picker([&] {
        picked = run_open_dialog();
        done = true;
    });
    run_until(done, [&] {
        if (GtkWidget* d = open_chooser()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    });
    picker.join();
    EXPECT_EQ(picked.kind, DialogAnswer::Dismissed);
}

} // namespace
} // namespace nembra::view::gtk

int main(int argc, char** argv) {
    // The GTK dialog itself, not a desktop portal's.
    ::setenv("GTK_USE_PORTAL", "0", 1);
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
