// Hands the web view's key, button, touch and motion events on in the order they were made (see
// InputOrder): it counts the presses it passes, follows what the input method makes of the keys, and
// takes the page's count messages.
#pragma once

#include <memory>
#include <string_view>

#include "view/main_loop.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace nembra::view::gtk {

class InputRelay {
public:
    // Connects to `view` and to its input method; both outlive the relay.
    InputRelay(MainLoop& loop, WebKitWebView* view);
    ~InputRelay();
    InputRelay(const InputRelay&) = delete;
    InputRelay& operator=(const InputRelay&) = delete;

    // A page message: true when it was the page's count of input seen (taken here).
    bool page_message(std::string_view message);
    // A new page counts from zero.
    void page_loaded();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace nembra::view::gtk
