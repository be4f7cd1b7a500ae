#include "platform/browser.hpp"

#include <string>

#include "platform/process.hpp"

namespace nembra::platform {

UrlOpener system_url_opener() {
    return [](std::string_view url) -> std::optional<UrlLaunch> {
        // An address starting with "-" would read as an option of xdg-open.
        if (url.empty() || url.front() == '-') return std::nullopt;
        auto failed = std::make_shared<std::atomic<bool>>(false);
        // The process may outlive every window; its waiting thread holds nothing but the flag.
        if (!start_detached(
                {"xdg-open", std::string(url)},
                DetachedStart{.search_path = true, .null_stdin = true, .thread_name = "nembra-opener"},
                failed))
            return std::nullopt;
        return UrlLaunch(failed);
    };
}

} // namespace nembra::platform
