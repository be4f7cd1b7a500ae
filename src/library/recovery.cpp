#include "library/recovery.hpp"

#include <filesystem>
#include <vector>

#include "library/installed.hpp"
#include "library/updates.hpp"

namespace nembra::library {
namespace {

std::vector<Path> entries_of(const Path& folder) {
    std::vector<Path> out;
    if (!path_exists(folder) || !platform::check_not_link(folder)) return out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

bool has_transaction(const Path& trash) {
    for (const Path& folder : entries_of(trash))
        if (path_exists(folder / std::string(kTransactionRecord))) return true;
    return false;
}

} // namespace

RecoveryReport recover_library(const DesktopConfig& config) {
    RecoveryReport report;
    const Path staging = config.data_dir / "staging";
    const Path trash = config.data_dir / "trash";
    auto index = load_library_index(config);
    std::vector<std::string> stuck;
    if (index)
        for (const auto& [tool_id, entry] : index->tools)
            if (entry.pending && !resolve_active_version(config, tool_id)) stuck.push_back(tool_id);
    const bool files_to_settle = !entries_of(staging).empty() || has_transaction(trash);
    if (!files_to_settle && stuck.empty()) {
        report.nothing_to_do = true;
        return report;
    }
    if (files_to_settle) {
        auto lock = lock_library(config);
        if (!lock) {
            report.skipped_busy = true;
            return report;
        }
        // Staging folders are never named by the index: what is left there is an interrupted download.
        for (const Path& folder : entries_of(staging))
            if (platform::remove_tree_within(staging, folder)) ++report.staging_removed;
        // Decided on the index as it is under the lock.
        if (auto locked = load_library_index(config); locked) report.trash = recover_trash(config, *locked);
    }
    for (const auto& tool_id : stuck)
        if (rollback_tool_version(config, tool_id)) ++report.rolled_back;
    return report;
}

} // namespace nembra::library
