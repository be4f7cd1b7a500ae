// The pre-start check of an installed tool and its launch record.
//
// Until the library module provides resolve_active_version, leases and the revocation and catalogue
// checks, prepare_tool_launch here does the local part: session lock, library lock, the index's current
// version (not blocked), the package verified against the configuration's trust file with the index's
// digest, and the lease held shared. Online, the catalogue is reported unavailable, so the window offers
// the offline opening.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/single_window.hpp"

namespace nembra::desktop {

struct InstalledVersion {
    std::string tool_id;
    std::string version;
    std::string name;
    platform::Path package_path;
    platform::Path trust_path;
    std::string trust_sha256;
    std::string sha256;
    std::vector<std::string> permissions;
};

// Holds the tool's lease (shared) and, from prepare_tool_launch, its session lock; copies share them and
// the last one dropped releases them.
struct ToolLaunch {
    InstalledVersion installed_version;
    std::shared_ptr<platform::FileLock> lease;
    std::shared_ptr<SessionLock> session_lock;
};

std::expected<ToolLaunch, std::string> verify_installed_version(const DesktopConfig& config,
                                                                const std::string& tool_id);
std::expected<ToolLaunch, std::string> prepare_tool_launch(const DesktopConfig& config,
                                                           const std::string& tool_id);

// Whether the library index lists the tool (the offline opening is then worth offering).
bool tool_in_library_index(const DesktopConfig& config, const std::string& tool_id);

} // namespace nembra::desktop
