// Helpers for tests that drive the real web view under a virtual display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "view/gtk/web_view_host.hpp"

namespace nembra::view::test_support {

using namespace std::chrono_literals;

// Runs the GTK loop until `done` holds or the limit passes. The limit only bounds a hang: a loaded machine
// can take seconds to start the web process.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline std::optional<std::string> eval(gtk::WebViewHost& host, std::string script) {
    std::optional<std::string> out;
    bool finished = false;
    host.run_script(std::move(script), [&](std::expected<std::string, std::string> r) {
        if (r)
            out = *r;
        else
            ADD_FAILURE() << "script error: " << r.error();
        finished = true;
    });
    if (!spin_until([&] { return finished; })) ADD_FAILURE() << "script did not answer";
    return out;
}

// Polls a page expression until it gives `expected` (JSON text).
inline bool page_shows(gtk::WebViewHost& host, const std::string& expression, const std::string& expected) {
    return spin_until([&] { return eval(host, expression) == expected; });
}

// Ends the process if the window test hangs anywhere (a web process that never answers).
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
                  std::fputs("window test: watchdog expired\n", stderr);
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace nembra::view::test_support
