/*
 * Uses Linux's /proc/self/exe link both to find the running program's path and to start another
 * copy of it.
 */
#include "desktop/process.hpp"

#include <system_error>

#include "platform/process.hpp"

namespace nembra::desktop {

std::optional<platform::Path> self_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable or empty link gives nothing rather than an empty path.
    if (ec || path.empty()) return std::nullopt;
    return path;
}

bool spawn_self(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/proc/self/exe"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return platform::start_detached(argv, {});
}

} // namespace nembra::desktop
