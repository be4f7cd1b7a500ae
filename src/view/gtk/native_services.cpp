/*
 * Shows file choosers and reaches the clipboard for callers on whichever thread. The GTK part of a
 * chooser run or clipboard call goes through on_main_loop, which runs it in place on the thread
 * that owns the default main context and otherwise queues it and blocks the caller until it is
 * done. The list of open dialogs has no lock and belongs to the main loop; the last opened file
 * has a mutex, as calling threads read and write it. A file chosen for opening is recorded once
 * its dialog has ended, and later save dialogs take their folder from it.
 */
#include "view/gtk/native_services.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/user_dirs.hpp"
#include "view/gtk/glib_handles.hpp"

namespace nembra::view::gtk {
namespace {

// The file the user last chose in an open dialog of this process: a save dialog starts in its folder.
std::mutex last_opened_mutex;
std::optional<std::filesystem::path> last_opened;

std::optional<std::filesystem::path> last_opened_file() {
    std::lock_guard lock(last_opened_mutex);
    return last_opened;
}

// The dialogs shown and not yet answered (main loop only).
std::vector<GtkNativeDialog*>& open_dialogs() {
    static std::vector<GtkNativeDialog*> dialogs;
    return dialogs;
}

// Shows the dialog and waits in a nested loop for its answer.
gint run_dialog(GtkNativeDialog* dialog) {
    dialog_opened(dialog);
    gint response = gtk_native_dialog_run(dialog);
    dialog_answered(dialog);
    return response;
}

// Runs `work` on the default main context and waits for it, or runs it at once on the main loop.
void on_main_loop(const std::function<void()>& work) {
    // Queueing from the loop's own thread and then waiting would block the one thread that could
    // run the work.
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    struct Call {
        const std::function<void()>* work;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    } call{&work};
    // The caller sleeps until the loop gets to this source, so the loop must not be waiting for
    // the calling thread.
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            (*c->work)();
            // Notified with the mutex held: `call` is on the waiter's stack, and the waiter cannot
            // leave its wait and destroy it until the lock is released.
            std::lock_guard lock(c->mutex);
            c->done = true;
            c->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    std::unique_lock lock(call.mutex);
    call.cv.wait(lock, [&] { return call.done; });
}

// `name` picks the kind of dialog: with one it is a save dialog, without one an open dialog.
// Without a chooser the answer keeps its initial NotShown.
DialogAnswer run_chooser(GtkFileChooserAction action, std::optional<std::string> name) {
    DialogAnswer answer;
    on_main_loop([&] {
        GObjectPtr<GtkFileChooserNative> chooser(
            gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr));
        if (!chooser) return;
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
        gtk_file_chooser_set_select_multiple(fc, FALSE);
        if (name) {
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            // Not the program's working folder: where the input came from, else the documents folder.
            if (auto folder =
                    platform::save_dialog_folder(last_opened_file(), platform::process_environment()))
                gtk_file_chooser_set_current_folder(fc, folder->c_str());
            gtk_file_chooser_set_current_name(fc, name->c_str());
        }
        gint response = run_dialog(GTK_NATIVE_DIALOG(chooser.get()));
        // Set before the response is looked at, so an accepted choice that has no local file name
        // also counts as dismissed.
        answer = DialogAnswer::dismissed();
        if (response == GTK_RESPONSE_ACCEPT) {
            if (GCharPtr file{gtk_file_chooser_get_filename(fc)})
                answer = DialogAnswer::choice(std::filesystem::path(file.get()));
        }
    });
    if (!name && answer.kind == DialogAnswer::Chosen) remember_opened_file(answer.chosen);
    return answer;
}

} // namespace

// The list holds a bare pointer without a reference: dialog_answered must come before the dialog
// is freed.
void dialog_opened(GtkNativeDialog* dialog) {
    open_dialogs().push_back(dialog);
}

// Does nothing for a dialog no longer listed, so a second call after dismiss_open_dialogs is
// harmless.
void dialog_answered(GtkNativeDialog* dialog) {
    std::erase(open_dialogs(), dialog);
}

bool dialogs_open() {
    return !open_dialogs().empty();
}

void dismiss_open_dialogs() {
    // Answering may end a dialog and change the list.
    std::vector<GObjectPtr<GtkNativeDialog>> dialogs;
    // The extra reference keeps each dialog alive through the emission below, whose handler may
    // give up the dialog's own.
    for (GtkNativeDialog* dialog : open_dialogs())
        dialogs.emplace_back(GTK_NATIVE_DIALOG(g_object_ref(dialog)));
    for (auto& dialog : dialogs) {
        gtk_native_dialog_hide(dialog.get());
        // This ends the nested loop run_dialog waits in, or calls the handler of a chooser shown
        // without blocking. Both take any response but ACCEPT as a dismissal.
        g_signal_emit_by_name(dialog.get(), "response", GTK_RESPONSE_DELETE_EVENT);
        // run_dialog removes its entry only after its nested loop has unwound; without this,
        // dialogs_open() would still say true on return.
        dialog_answered(dialog.get());
    }
}

void remember_opened_file(const std::filesystem::path& file) {
    std::lock_guard lock(last_opened_mutex);
    last_opened = file;
}

DialogAnswer run_open_dialog() {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, std::nullopt);
}

DialogAnswer run_save_dialog(std::string_view name) {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, std::string(name));
}

DialogResult<std::vector<std::filesystem::path>> run_open_files_dialog() {
    using Answer = DialogResult<std::vector<std::filesystem::path>>;
    Answer answer;
    on_main_loop([&] {
        GObjectPtr<GtkFileChooserNative> chooser(
            gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
        if (!chooser) return;
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
        gtk_file_chooser_set_select_multiple(fc, TRUE);
        gint response = run_dialog(GTK_NATIVE_DIALOG(chooser.get()));
        answer = response == GTK_RESPONSE_ACCEPT
                     ? Answer::choice(take_file_names(gtk_file_chooser_get_filenames(fc)))
                     : Answer::dismissed();
    });
    // An accepted dialog can still give an empty list, which has no front().
    if (answer.kind == Answer::Chosen && !answer.chosen.empty()) remember_opened_file(answer.chosen.front());
    return answer;
}

bool set_clipboard_text(std::string_view text) {
    bool ok = false;
    std::string copy(text);
    on_main_loop([&] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return;
        gtk_clipboard_set_text(clipboard, copy.data(), static_cast<gint>(copy.size()));
        ok = true;
    });
    return ok;
}

void store_clipboard() {
    on_main_loop([] {
        if (GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))
            gtk_clipboard_store(clipboard);
    });
}

} // namespace nembra::view::gtk
