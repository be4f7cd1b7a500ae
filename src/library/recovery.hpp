// Start-up recovery of the library folder: leftovers of installs, updates and removals that a crash
// interrupted.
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
    std::size_t versions_removed = 0;    // version folders (or whole tool folders) that no index entry names
    std::size_t rollback_removed = 0;    // rollback files that no pending update names
    std::size_t unconfirmed_removed = 0; // versions a killed update installed but never switched to
    std::size_t rolled_back = 0;         // pending updates whose new version no longer resolves
};

// Reads the index without the lock first, so a clean start never meets (or shows) a busy lock. Only
// when there is something to settle does it take library.lock (try-only): it then sweeps leftover
// staging folders, finishes or undoes interrupted removals (never deleting other trash content), removes
// version folders and rollback files that the index does not name, removes the version an update killed
// before its switch had installed, and rolls back pending updates whose new version cannot start. Folders and
// files are judged against an index read from library.json only: without one (a rebuilt or a lost index) the
// version folders are the library and stay.
RecoveryReport recover_library(const DesktopConfig& config);

// Removes every folder under `staging`. The caller holds library.lock, so no install is writing there:
// what is left is an interrupted download. Gives the number removed.
std::size_t sweep_staging(const DesktopConfig& config);

} // namespace nembra::library
