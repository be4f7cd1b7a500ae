// The user's XDG folders (desktop, documents, ...) and where a save dialog starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/config.hpp"

namespace nembra::platform {

// XDG_<name>_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config), with $HOME expanded; nothing when the
// file does not name an absolute folder for it or HOME is not an absolute path.
std::optional<std::filesystem::path> xdg_user_dir(const Environment& env, std::string_view name);

// Where a save dialog opens: the folder of the file the user last opened when it is still a folder, else
// the documents folder when it exists, else HOME; nothing leaves the dialog's own choice.
std::optional<std::filesystem::path>
save_dialog_folder(const std::optional<std::filesystem::path>& last_opened, const Environment& env);

} // namespace nembra::platform
