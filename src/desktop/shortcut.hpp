// Desktop shortcuts: one .desktop entry per tool in the user's desktop folder that starts this program
// with --tool and the tool id.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/config.hpp"
#include "platform/files.hpp"

namespace nembra::desktop {

// The XDG desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs when it names one, else $HOME/Desktop.
std::optional<platform::Path> desktop_folder(const platform::Environment& env);

// The shortcut's path: the name without control characters and < > : " / \ | ? *, trimmed of white
// space at both ends and of dots and spaces at the end (the tool id when nothing is left), + ".desktop".
platform::Path sanitize_file_name(const platform::Path& desktop, std::string_view name,
                                  std::string_view tool_id);

// An environment setting the shortcut's command carries: name and value.
using LaunchSetting = std::pair<std::string, std::string>;

// Developer builds: the settings of this process that point the program at its data folder, trust file
// and loopback catalogue, so that a shortcut opens the tool as the store that made it sees it. Always
// empty in a release build, whose shortcuts run the program alone.
std::vector<LaunchSetting> shortcut_launch_settings(const platform::Environment& env);

// The entry's text; Name and Comment are escaped so that a name cannot add lines or keys. With settings,
// Exec runs `env` with one quoted NAME=value argument each before the program.
std::string desktop_entry_text(const platform::Path& executable, std::string_view tool_id,
                               std::string_view name, const std::vector<LaunchSetting>& settings = {});

// True when written, false when something of that name already exists (left untouched), else the text.
std::expected<bool, std::string> create_desktop_shortcut(const platform::Path& desktop,
                                                         const platform::Path& executable,
                                                         std::string_view tool_id, std::string_view name,
                                                         const std::vector<LaunchSetting>& settings = {});

// The shortcut job as the store runs it: the message to show.
std::string create_shortcut_blocking(std::string_view tool_id, std::string_view name,
                                     const platform::Environment& env);

} // namespace nembra::desktop
