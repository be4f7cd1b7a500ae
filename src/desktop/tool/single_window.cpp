/*
 * Guards each tool with a lock file and records its window in a small text file beside it.
 * acquire_tool_session_lock decides who holds the tool, and store_window_handle writes the handle
 * in the form parse_window_handle reads back. activate_existing_tool_window joins the two: it
 * tries the lock, and when that fails reads the file and hands the number to the caller's raiser.
 */
#include "desktop/tool/single_window.hpp"

#include <charconv>

#include "desktop/texts.hpp"

namespace nembra::desktop {

namespace {
// The longest text format_window_handle makes, "-9223372036854775808", is 20 characters and fits.
constexpr std::uint64_t kHandleFileLimit = 32;
}

std::expected<SessionLock, std::string> acquire_tool_session_lock(const DesktopConfig& config,
                                                                  std::string_view tool_id) {
    // The id becomes part of a file name, so it is checked before any path is built from it.
    if (!platform::is_tool_id(tool_id)) return std::unexpected(std::string(text::invalid_id));
    return platform::lock_file(config.data_dir / "sessions", std::string(tool_id) + ".lock", false);
}

platform::Path session_hwnd_path(const platform::Path& data_dir, std::string_view tool_id) {
    return data_dir / "sessions" / (std::string(tool_id) + ".hwnd");
}

std::string format_window_handle(WindowHandle handle) {
    return std::to_string(handle);
}

std::optional<WindowHandle> parse_window_handle(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign alone, "-" or "+", ends here.
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative value reads back too.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > kMaxPositive) return std::nullopt;
        return static_cast<WindowHandle>(magnitude);
    }
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // "-9223372036854775808" has a magnitude one above INT64_MAX. Negating it as a signed value
    // would overflow, so it is returned as the constant.
    if (magnitude == kMaxPositive + 1) return INT64_MIN;
    return -static_cast<WindowHandle>(magnitude);
}

void store_window_handle(const DesktopConfig& config, std::string_view tool_id, WindowHandle handle) {
    (void)platform::write_file_atomic(session_hwnd_path(config.data_dir, tool_id),
                                      format_window_handle(handle));
}

bool activate_existing_tool_window(const DesktopConfig& config, std::string_view tool_id,
                                   const WindowRaiser& raise) {
    if (auto lock = acquire_tool_session_lock(config, tool_id)) return false; // free: released here at once
    auto bytes = platform::read_file_limited(session_hwnd_path(config.data_dir, tool_id), kHandleFileLimit);
    // The lock already showed the tool is open; an unreadable handle file only means no window is
    // raised.
    if (!bytes) return true;
    auto handle = parse_window_handle(*bytes);
    if (handle && raise) raise(*handle);
    return true;
}

} // namespace nembra::desktop
