// Opening an address in the user's default browser.
#pragma once

#include <functional>
#include <string_view>

namespace nembra::platform {

// Opens the address; true when the opener reported success. Injected so tests can play the browser.
using UrlOpener = std::function<bool(std::string_view url)>;

// xdg-open, started directly (no shell) with the address as its only argument; success is its exit
// status 0.
UrlOpener system_url_opener();

} // namespace nembra::platform
