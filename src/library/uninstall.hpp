// Removing a tool: everything that goes is first moved into a transaction folder under `trash`, the index
// is saved, and only then is that folder deleted. A small record in the transaction folder, written
// before the first move, lets start-up recovery finish or undo a removal that a crash interrupted.
#pragma once

#include <expected>
#include <string_view>

#include "library/index.hpp"

namespace nembra::library {

// The record's name inside a transaction folder.
inline constexpr std::string_view kTransactionRecord = "transaction.json";

struct UninstallOutcome {
    // The tool left the index, but something it left in the trash could not be deleted yet (start-up
    // recovery deletes it): its files, or with data removal its data, are still on disk.
    bool files_left = false;
};

std::expected<UninstallOutcome, Text> uninstall_tool(const DesktopConfig& config, std::string_view tool_id,
                                                     bool remove_data);

struct TrashRecovery {
    std::size_t restored = 0;  // transactions put back (their tool is still indexed)
    std::size_t committed = 0; // transactions deleted (their tool left the index)
    std::size_t kept = 0;      // transactions whose restore or removal failed, or unreadable records
};

// Whether a file name is one platform::write_file_atomic gives its temporary file (".<32 hex>.tmp"): what
// a write killed before its final move leaves beside the target.
bool is_atomic_write_temporary(std::string_view name);
// An existing folder that is empty or holds only such temporary files.
bool holds_only_temporary_files(const Path& folder);

// Settles the transaction folders against the index: a removal the index still names is put back, one it
// no longer names is deleted. The caller holds library.lock. Folders without a record are never touched:
// after a crash they may hold the only copy of something.
TrashRecovery recover_trash(const DesktopConfig& config, const LibraryIndex& index);

} // namespace nembra::library
