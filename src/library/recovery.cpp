#include "library/recovery.hpp"

#include <filesystem>
#include <set>
#include <vector>

#include <sys/stat.h>

#include "library/installed.hpp"
#include "library/texts.hpp"
#include "library/updates.hpp"
#include "library/versions.hpp"
#include "verify/trust_selection.hpp"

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

// A transaction folder with its record, or one a removal killed before writing its record left behind.
bool has_transaction(const Path& trash) {
    for (const Path& folder : entries_of(trash))
        if (path_exists(folder / std::string(kTransactionRecord)) || holds_only_temporary_files(folder))
            return true;
    return false;
}

// The index as library.json holds it, or nothing: a rebuilt index names only what the folders hold, and
// a damaged or lost one names nothing reliably.
std::optional<LibraryIndex> stored_index(const DesktopConfig& config) {
    if (!path_exists(index_path(config))) return std::nullopt;
    auto index = load_library_index(config);
    if (!index) return std::nullopt;
    return std::move(*index);
}

// Tool folders and version folders under `installed` that the index does not name: the rename of an
// install that was killed before its index save. Names the program never makes are left alone.
std::vector<Path> unrecorded_versions(const DesktopConfig& config, const LibraryIndex& index) {
    std::vector<Path> out;
    for (const Path& tool : entries_of(config.data_dir / "installed")) {
        const std::string id = tool.filename().string();
        if (!platform::is_tool_id(id)) continue;
        auto entry = index.tools.find(id);
        if (entry == index.tools.end()) {
            out.push_back(tool);
            continue;
        }
        for (const Path& version : entries_of(tool)) {
            const std::string name = version.filename().string();
            if (platform::is_semantic_version(name) && !entry->second.versions.contains(name))
                out.push_back(version);
        }
    }
    return out;
}

struct UnneededRollback {
    Path file;
    std::string tool_id; // empty for the temporary file of a write
};

// Rollback files (and the temporary files of their writes) that no pending update needs: an update or a
// settling that was killed around its index save. They copy data the tool's data file still holds.
std::vector<UnneededRollback> unneeded_rollback_files(const DesktopConfig& config,
                                                      const LibraryIndex& index) {
    std::set<std::string> needed;
    for (const auto& [id, entry] : index.tools)
        if (entry.pending)
            if (auto path = rollback_file_path(config, id, entry.pending->backup))
                needed.insert(path->filename().string());
    std::vector<UnneededRollback> out;
    for (const Path& file : entries_of(config.data_dir / "rollback")) {
        const std::string name = file.filename().string();
        if (needed.contains(name)) continue;
        if (is_atomic_write_temporary(name)) {
            out.push_back({file, {}});
            continue;
        }
        // "<tool id>-<32 hex>.json", the name rollback_file_path gives.
        if (name.size() <= 38 || !name.ends_with(".json")) continue;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
        const std::size_t dash = stem.size() - 33;
        if (stem[dash] == '-' &&
            rollback_file_path(config, stem.substr(0, dash), stem.substr(dash + 1)).has_value())
            out.push_back({file, std::string(stem.substr(0, dash))});
    }
    return out;
}

// The version an update installed and was probing when it was killed: its rollback file is left with no
// pending update naming it, and the version is recorded but newer than the current one and never started.
// A killed confirmation leaves the same file, but then its version is current. The newest such wins.
std::optional<std::string> unconfirmed_version(const LibraryEntry& entry) {
    if (entry.pending) return std::nullopt;
    std::optional<std::string> newest;
    for (const auto& [version, record] : entry.versions) {
        if (record.blocked || version == entry.current || version == entry.previous) continue;
        if (is_newer_version(version, entry.current).value_or(false) &&
            (!newest || is_newer_version(version, *newest).value_or(false)))
            newest = version;
    }
    return newest;
}

// Undoes what the killed update left: the version that never passed its start probe leaves the index, then
// its folder. The data was not touched (the probe serves no capability) and the rollback file goes after.
std::size_t remove_unconfirmed_versions(const DesktopConfig& config,
                                        const std::vector<UnneededRollback>& rollback_files) {
    std::set<std::string> tools;
    for (const auto& rollback : rollback_files)
        if (!rollback.tool_id.empty()) tools.insert(rollback.tool_id);
    std::size_t removed = 0;
    for (const auto& tool_id : tools) {
        auto index = stored_index(config);
        if (!index) return removed;
        auto found = index->tools.find(tool_id);
        if (found == index->tools.end()) continue;
        auto version = unconfirmed_version(found->second);
        if (!version) continue;
        found->second.versions.erase(*version);
        if (!save_library_index(config, *index)) continue;
        // Once saved, a folder left by a failed removal is an unrecorded version for the next start.
        const Path installed = config.data_dir / "installed";
        if (platform::remove_tree_within(installed, installed / tool_id / *version)) ++removed;
    }
    return removed;
}

// Whether anything (a file, a folder, a link, even a dangling one) stands at the path.
bool entry_exists(const Path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A damaged index that an earlier start set aside, killed before it saved the rebuilt one.
bool index_set_aside(const DesktopConfig& config) {
    const std::string prefix = index_path(config).filename().string() + ".damaged-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(config.data_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) return true;
    return false;
}

// An index the user's disk spoiled, as opposed to one lost on purpose (no entry at all, the marker kept)
// or one written by another schema version.
bool is_damage(const DesktopConfig& config, const std::expected<LibraryIndex, Text>& loaded) {
    if (loaded || loaded.error() == text::index_incompatible) return false;
    if (entry_exists(index_path(config))) return true;
    return loaded.error() == text::index_missing && index_set_aside(config);
}

} // namespace

std::string recovery_notice(const RecoveryReport& report) {
    std::string out;
    auto add = [&out](std::string_view sentence) {
        if (!out.empty()) out += ' ';
        out += sentence;
    };
    if (report.index_rebuilt) add(text::index_rebuilt);
    if (report.versions_set_aside != 0) add(text::versions_set_aside);
    if (report.trust_cache_set_aside != 0) add(text::trust_cache_repaired);
    return out;
}

bool repair_damaged_index(const DesktopConfig& config, RecoveryReport& report) {
    if (!is_damage(config, load_library_index(config))) return false;
    auto lock = lock_library(config);
    if (!lock) {
        report.skipped_busy = true;
        return false;
    }
    // Decided again under the lock: another process may have repaired it meanwhile.
    if (!is_damage(config, load_library_index(config))) return false;
    LibraryIndex index = index_from_version_folders(config);
    if (entry_exists(index_path(config)) && !platform::set_aside(index_path(config))) return false;
    if (!save_library_index(config, index)) return false;
    report.index_rebuilt = true;
    // What did not check is kept, beside itself, out of reach of the removal of unrecorded folders.
    for (const Path& folder : unrecorded_versions(config, index))
        if (platform::set_aside(folder)) ++report.versions_set_aside;
    return true;
}

std::size_t sweep_staging(const DesktopConfig& config) {
    const Path staging = config.data_dir / "staging";
    std::size_t removed = 0;
    for (const Path& folder : entries_of(staging))
        if (platform::remove_tree_within(staging, folder)) ++removed;
    return removed;
}

RecoveryReport recover_library(const DesktopConfig& config) {
    RecoveryReport report;
    report.trust_cache_set_aside = verify::repair_trust_cache(config);
    (void)repair_damaged_index(config, report);
    const Path trash = config.data_dir / "trash";
    std::vector<std::string> stuck;
    bool files_to_settle = !entries_of(config.data_dir / "staging").empty() || has_transaction(trash);
    if (auto index = load_library_index(config)) {
        for (const auto& [tool_id, entry] : index->tools)
            if (entry.pending && !resolve_active_version(config, tool_id)) stuck.push_back(tool_id);
        if (auto stored = stored_index(config))
            files_to_settle = files_to_settle || !unrecorded_versions(config, *stored).empty() ||
                              !unneeded_rollback_files(config, *stored).empty();
    }
    if (!files_to_settle && stuck.empty()) {
        report.nothing_to_do = !report.index_rebuilt && !report.skipped_busy;
        return report;
    }
    if (files_to_settle) {
        auto lock = lock_library(config);
        if (!lock) {
            report.skipped_busy = true;
            return report;
        }
        report.staging_removed = sweep_staging(config);
        // Decided on the index as it is under the lock; removals first, so a restored tool folder is named.
        if (auto locked = load_library_index(config); locked) report.trash = recover_trash(config, *locked);
        if (auto stored = stored_index(config)) {
            const Path installed = config.data_dir / "installed";
            for (const Path& folder : unrecorded_versions(config, *stored))
                if (platform::remove_tree_within(installed, folder)) ++report.versions_removed;
            const auto rollback_files = unneeded_rollback_files(config, *stored);
            report.unconfirmed_removed = remove_unconfirmed_versions(config, rollback_files);
            for (const auto& rollback : rollback_files)
                if (platform::remove_file(rollback.file)) ++report.rollback_removed;
        }
    }
    for (const auto& tool_id : stuck)
        if (rollback_tool_version(config, tool_id)) ++report.rolled_back;
    return report;
}

} // namespace nembra::library
