// Start-up recovery of the library folder: leftovers of installs, updates and removals that a crash
// interrupted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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
    // A library.json that could not be read was set aside and rebuilt from the version folders that check.
    bool index_rebuilt = false;
    std::size_t versions_set_aside = 0; // version (or tool) folders that did not check in that rebuild
    std::size_t trust_cache_set_aside = 0;
    // Why the index or the version folders could not be read (EACCES, EIO, a link on the way): the
    // refusal's own message. Nothing was set aside, rebuilt or removed on their account.
    std::optional<std::string> left_unread;
};

// What the start did to damaged files, for the user, once; empty when it did nothing of the kind.
std::string recovery_notice(const RecoveryReport& report);

// When library.json's own entry is damaged (cut short, empty, garbage, too large, not an index,
// contradicting itself, a link or a folder in its place), takes library.lock (try-only), sets the entry
// aside as library.json.damaged-<16 hex> and saves an index rebuilt from the version folders that pass the
// start checks: the highest checked version of each tool that the cached revocation list does not name is
// current, nothing is pending. Folders that do not check are set aside beside themselves, so that no later
// start removes them as unrecorded. An index of another schema version is left alone, and so is one the
// disk would not let it read (EACCES, EIO, a link on the way): then, or when any folder under `installed`
// cannot be listed or read during the rebuild, nothing is set aside or saved and `left_unread` says why.
// Gives whether it rebuilt.
bool repair_damaged_index(const DesktopConfig& config, RecoveryReport& report);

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
