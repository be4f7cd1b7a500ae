// The pre-start check of an installed tool, and the launch record that holds the tool's locks while it
// runs.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/tool/single_window.hpp"
#include "library/catalogue_source.hpp"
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

// How long settling a failed start waits for the failed session to let go of the tool's lease.
inline constexpr std::chrono::milliseconds kStartLeaseWait{5'000};

// The end of a tool's start, in the store window and in a tool window alike: confirms a pending update
// after a start, or rolls it back after a failed one (`failure`) once the lease is free again (waited for
// up to `lease_wait`). The text to show, empty for none; "Enregistrement du démarrage impossible." when
// the settling itself could not run. Blocking; start it once the failed session is gone.
std::string settle_first_start(const DesktopConfig& config, const InstalledVersion& version,
                               const std::optional<std::string>& failure,
                               std::chrono::milliseconds lease_wait = kStartLeaseWait);

} // namespace nembra::desktop
