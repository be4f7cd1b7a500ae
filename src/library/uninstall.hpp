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

std::expected<void, Text> uninstall_tool(const DesktopConfig& config, std::string_view tool_id,
                                         bool remove_data);

struct TrashRecovery {
    std::size_t restored = 0;  // transactions put back (their tool is still indexed)
    std::size_t committed = 0; // transactions deleted (their tool left the index)
    std::size_t kept = 0;      // transactions whose restore or removal failed, or unreadable records
};

// Start-up recovery of the transaction folders. The caller holds library.lock. Folders without a record
// are never touched: after a crash they may hold the only copy of something.
TrashRecovery recover_trash(const DesktopConfig& config, const LibraryIndex& index);

} // namespace nembra::library
