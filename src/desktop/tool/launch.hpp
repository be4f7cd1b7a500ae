// The pre-start check of an installed tool, and the launch record that holds the tool's locks while it
// runs.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/tool/single_window.hpp"
#include "library/catalogue.hpp"
#include "library/index.hpp"

namespace nembra::desktop {

using library::InstalledVersion;

// The verified active version with the tool's lease (shared) and, from prepare_tool_launch, its session
// lock. Copies share both; the last copy dropped releases them.
struct ToolLaunch {
    InstalledVersion installed_version;
    std::shared_ptr<platform::FileLock> lease;
    std::shared_ptr<SessionLock> session_lock;
};

// Library lock, active version (rolling back a pending update that cannot start), lease, descriptor,
// revocation and, online, the catalogue's fingerprint and detail.
std::expected<ToolLaunch, std::string> verify_installed_version(const DesktopConfig& config,
                                                                library::Catalogue& catalogue,
                                                                const std::string& tool_id);
// The session lock first, then verify_installed_version.
std::expected<ToolLaunch, std::string>
prepare_tool_launch(const DesktopConfig& config, library::Catalogue& catalogue, const std::string& tool_id);

// Whether the library index has an entry for the tool (byte for byte), so that opening it without the
// catalogue could succeed.
bool tool_in_library_index(const DesktopConfig& config, const std::string& tool_id);

} // namespace nembra::desktop
