// Hands the web view's key, button, touch and motion events on in the order they were made (see
// InputOrder): it counts the presses it passes, follows what the input method makes of the keys, and
// takes the page's count messages.
#pragma once

#include <memory>
#include <string_view>

#include "view/main_loop.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

namespace nembra::view::gtk {

class InputRelay {
public:
    // Connects to `view` and to its input method; both outlive the relay.
    InputRelay(MainLoop& loop, WebKitWebView* view);
    ~InputRelay();
    InputRelay(const InputRelay&) = delete;
    InputRelay& operator=(const InputRelay&) = delete;

    // The view's top-level window, whose own key handling comes after any key snooper.
    void watch_window(GtkWidget* window);
    // Dispatches a key event GDK has for that window (before GTK's key snoopers, which an input method
    // such as IBus uses to take presses before the view sees them).
    void window_key(GdkEvent* event);
    // A page message: true when it was the page's count of input seen (taken here).
    bool page_message(std::string_view message);
    // A new page counts from zero.
    void page_loaded();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace nembra::view::gtk
