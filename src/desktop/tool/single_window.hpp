// One window per tool: a session lock per tool held while the tool is open, and a handle file naming the
// window that shows it, so that a second opening brings that window forward instead.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config.hpp"
#include "platform/files.hpp"

namespace nembra::desktop {

using platform::DesktopConfig;

// The held session lock of one tool; dropping it releases the lock.
using SessionLock = platform::FileLock;

// Native window handles are X11 window ids, kept as signed 64-bit values as the handle file holds them.
using WindowHandle = std::int64_t;

// Restores and raises a recorded window when it still belongs to this program; never fails.
using WindowRaiser = std::function<void(WindowHandle)>;

std::expected<SessionLock, std::string> acquire_tool_session_lock(const DesktopConfig& config,
                                                                  std::string_view tool_id);

// data_dir/sessions/<tool id>.hwnd; checks nothing.
platform::Path session_hwnd_path(const platform::Path& data_dir, std::string_view tool_id);

// The handle file's text: decimal digits, "-" first when negative.
std::string format_window_handle(WindowHandle handle);
// An optional sign and at least one digit, nothing else, within the signed 64-bit range.
std::optional<WindowHandle> parse_window_handle(std::string_view text);

// Writes the handle of the window showing the tool; failures are ignored.
void store_window_handle(const DesktopConfig& config, std::string_view tool_id, WindowHandle handle);

// True when the tool is open elsewhere (its lock cannot be taken, for any reason); the recorded window
// has then been raised if the handle file names one.
bool activate_existing_tool_window(const DesktopConfig& config, std::string_view tool_id,
                                   const WindowRaiser& raise);

} // namespace nembra::desktop
