// Owning handles for what GLib hands over with its ownership ("transfer full"): a GObject reference, a
// GError, a g_free'd string, GBytes, a GMainLoop, a list of file names. Each releases with the matching GLib
// call.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <glib-object.h>

namespace nembra::view::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GMainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// One reference to a GObject of type T (WebKitWebContext, GInputStream, JSCValue...).
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GCharPtr = std::unique_ptr<char, GFree>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

// For a GError** out-parameter: `GErrorOut error; call(..., error.out()); if (error) ...`.
class GErrorOut {
public:
    GError** out() { return &raw_; }
    ~GErrorOut() {
        if (raw_) g_error_free(raw_);
    }
    explicit operator bool() const { return raw_ != nullptr; }
    const GError* operator->() const { return raw_; }

private:
    GError* raw_ = nullptr;
};

// The paths of a list of g_free'd file names (gtk_file_chooser_get_filenames); the list is released.
inline std::vector<std::filesystem::path> take_file_names(GSList* names) {
    std::vector<std::filesystem::path> paths;
    for (GSList* n = names; n; n = n->next)
        paths.emplace_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
    return paths;
}

} // namespace nembra::view::gtk
