// The real host: a GTK 3 window holding a WebKitGTK 4.1 web view that shows the component tree.
// Everything it loads comes from memory under app://nembra/; the page cannot navigate away or open
// windows; events from the page are checked by the root before any handler runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "view/assets.hpp"
#include "view/component.hpp"
#include "view/main_loop.hpp"
#include "view/root.hpp"
#include "view/thread_pool.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace nembra::view::gtk {

// The GTK main loop (the default main context). post() may be called from any thread.
class GtkLoop final : public MainLoop {
public:
    GtkLoop();
    ~GtkLoop() override;
    void post(Task task) override;
    TimerId add_timer(std::chrono::milliseconds delay, Task task) override;
    void cancel_timer(TimerId id) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Opens an https URL in the system browser. Injected so tests see the request without a browser.
using BrowserOpener = std::function<void(std::string_view url)>;

// Asks the user for files to hand to a page's file input and calls `answer` once on the GTK loop with
// their full paths (empty: dismissed). Injected so tests answer without a dialog.
using FileChooser =
    std::function<void(bool multiple, std::function<void(std::vector<std::filesystem::path>)> answer)>;

struct WindowOptions {
    std::string title = "Nembra";
    int width = 1000;
    int height = 760;
    std::size_t pool_threads = 4;
    // https links the user follows go here; without an opener they are refused like any navigation.
    BrowserOpener open_external;
    // A page's file input asks for files through this; by default a native open dialog over the window.
    // The paths go to the root's chosen files, the page gets the files and sees only their names.
    FileChooser choose_files;
    // Called for every page message the root refuses (tests; the window itself only drops them).
    std::function<void(EventRefusal)> on_refused;
    // Lets one WebDriver session (WebKitWebDriver, browserName "nembra") drive this window's page.
    // Developer builds only: a release build ignores it.
    bool automation = false;
};

// Developer builds: true when NEMBRA_DEV_AUTOMATION=1 asks for the end-to-end tests' WebDriver hook.
// Always false in a release build.
bool automation_requested();

class WebViewHost {
public:
    // gtk_init must have run. The window is created hidden; show() maps it.
    WebViewHost(Assets assets, WindowOptions options);
    ~WebViewHost();
    WebViewHost(const WebViewHost&) = delete;
    WebViewHost& operator=(const WebViewHost&) = delete;

    // Draws `node` as the page's content. Patches wait until the page has loaded.
    void mount(Node node);
    void show();
    // True once the page has loaded and received the patches so far.
    bool page_ready() const;
    // Closing the window calls this (default: nothing; an application quits its loop here).
    void on_close(std::function<void()> handler);
    // Shows the window and runs the GTK loop until the user closes it. Replaces the close handler.
    void run_until_closed();

    // Runs a script in the page and hands back its result as JSON text, or an error text. For tests and
    // diagnostics; components never need it.
    void run_script(std::string script, std::function<void(std::expected<std::string, std::string>)> done);
    // Writes a PNG of the visible page; `done(true)` once written.
    void save_snapshot(std::string path, std::function<void(bool)> done);

    Root& root();
    GtkLoop& loop();
    ThreadPool& pool();
    GtkWidget* window() const;
    WebKitWebView* web_view() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace nembra::view::gtk
