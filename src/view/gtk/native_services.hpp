// The GTK side of the capability operations: native open and save dialogs and the text clipboard.
// GTK is single-threaded: called from another thread (a "nembra-native-io" operation thread), each call
// is run on the GTK main loop and the caller waits for its answer; called on the main loop, it runs
// there directly. The desktop wires these into the capability module's FileDialogs and Clipboard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkNativeDialog GtkNativeDialog;

namespace nembra::view::gtk {

// What a dialog gave: the user's choice, a dismissal, or no dialog at all (it could not be shown).
template <class T> struct DialogResult {
    enum Kind : std::uint8_t { NotShown, Dismissed, Chosen };
    Kind kind = NotShown;
    T chosen{}; // only for Chosen

    static DialogResult dismissed() { return {Dismissed, {}}; }
    static DialogResult choice(T value) { return {Chosen, std::move(value)}; }
};
using DialogAnswer = DialogResult<std::filesystem::path>;

// Open dialog, single selection, no title, filter, start folder or owner window.
DialogAnswer run_open_dialog();
// Save dialog proposing `name`, otherwise the same settings; asks before replacing a file. It opens in
// the folder of the file last chosen in an open dialog of this process, else in the documents folder.
DialogAnswer run_save_dialog(std::string_view name);
// Records a file the user chose to open (the open dialogs here do it themselves; the page's file inputs
// go through the window's own chooser).
void remember_opened_file(const std::filesystem::path& file);
// Open dialog with multiple selection: the chosen paths in the dialog's order.
DialogResult<std::vector<std::filesystem::path>> run_open_files_dialog();
// The dialogs above and a window's own choosers count as open from their show to their answer. A modal
// dialog keeps GTK from delivering its window's close request, so the window asks for them to go first:
// each open one answers as dismissed. Main loop only.
void dialog_opened(GtkNativeDialog* dialog);
void dialog_answered(GtkNativeDialog* dialog);
bool dialogs_open();
void dismiss_open_dialogs();
// Sets the CLIPBOARD selection's text; false when it cannot be set.
bool set_clipboard_text(std::string_view text);
// An X11 clipboard's text lives in its owner process: hands it to the clipboard manager so it stays
// after the window exits. Call on the main loop before a tool window closes.
void store_clipboard();

} // namespace nembra::view::gtk
