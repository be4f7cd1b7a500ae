// Opening an address in the user's default browser.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace nembra::platform {

// A started opener. Some desktops keep xdg-open in the foreground for as long as the browser it started, so
// nobody waits for it: its exit arrives later, and an opener that exits with a failure shows here.
class UrlLaunch {
public:
    UrlLaunch() = default; // nothing to watch: a browser that cannot fail after its start
    explicit UrlLaunch(std::shared_ptr<const std::atomic<bool>> failed) : failed_(std::move(failed)) {}
    bool failed() const { return failed_ && failed_->load(); }

private:
    std::shared_ptr<const std::atomic<bool>> failed_;
};

// Starts opening the address and returns at once; nothing when the opener could not be started. Injected
// so tests can play the browser.
using UrlOpener = std::function<std::optional<UrlLaunch>(std::string_view url)>;

// xdg-open, started directly (no shell) with the address as its only argument. A thread of its own waits
// for its exit (so it never lingers as a zombie); any exit but status 0 counts as a failure.
UrlOpener system_url_opener();

} // namespace nembra::platform
