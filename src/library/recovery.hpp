// Start-up recovery of the library folder: leftovers of installs and removals that a crash interrupted.
#pragma once

#include <cstddef>

#include "library/index.hpp"
#include "library/uninstall.hpp"

namespace nembra::library {

struct RecoveryReport {
    bool nothing_to_do = false; // no lock was taken
    bool skipped_busy = false;  // another process holds library.lock: left for a later start
    std::size_t staging_removed = 0;
    TrashRecovery trash;
    std::size_t rolled_back = 0; // pending updates whose new version no longer resolves
};

// Reads the index without the lock first, so a clean start never meets (or shows) a busy lock. Only
// when there is something to settle does it take library.lock (try-only): it then sweeps leftover
// staging folders, finishes or undoes interrupted removals (never deleting other trash content), and
// rolls back pending updates whose new version cannot start.
RecoveryReport recover_library(const DesktopConfig& config);

} // namespace nembra::library
