#include "library/recovery.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "api/trust_checks.hpp"
#include "library/installed.hpp"
#include "library/texts.hpp"
#include "library/updates.hpp"
#include "library/versions.hpp"
#include "platform/texts.hpp"
#include "verify/descriptor.hpp"
#include "verify/revocation.hpp"
#include "verify/trust_selection.hpp"

namespace nembra::library {
namespace {

// The entries of a folder; none when no folder is there or a link stands in its place. Fails when it
// cannot be listed whole.
std::expected<std::vector<Path>, int> list_entries(const Path& folder) {
    auto kind = platform::path_kind(folder, true);
    if (!kind) return std::unexpected(kind.error());
    if (*kind != platform::PathKind::Folder || !platform::check_not_link(folder)) return std::vector<Path>{};
    auto names = platform::list_folder(folder);
    if (!names) return std::unexpected(names.error());
    std::vector<Path> out;
    for (const auto& name : *names)
        out.push_back(folder / name);
    return out;
}

std::vector<Path> entries_of(const Path& folder) {
    return list_entries(folder).value_or(std::vector<Path>{});
}

// Whether every folder of the tree at `path` lists: the sweep removes nothing it did not see whole.
bool lists_whole(const Path& path, int depth = 0) {
    auto kind = platform::path_kind(path);
    if (!kind) return false;
    if (*kind != platform::PathKind::Folder) return true;
    auto names = platform::list_folder(path);
    if (!names || depth >= 32) return false;
    for (const auto& name : *names)
        if (!lists_whole(path / name, depth + 1)) return false;
    return true;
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
// install that was killed before its index save. Names the program never makes are left alone. Fails when
// a folder there cannot be listed: what was not seen cannot be told unrecorded.
std::expected<std::vector<Path>, int> unrecorded_versions(const DesktopConfig& config,
                                                          const LibraryIndex& index) {
    std::vector<Path> out;
    auto tools = list_entries(config.data_dir / "installed");
    if (!tools) return std::unexpected(tools.error());
    for (const Path& tool : *tools) {
        const std::string id = tool.filename().string();
        if (!platform::is_tool_id(id)) continue;
        auto entry = index.tools.find(id);
        if (entry == index.tools.end()) {
            out.push_back(tool);
            continue;
        }
        auto versions = list_entries(tool);
        if (!versions) return std::unexpected(versions.error());
        for (const Path& version : *versions) {
            const std::string name = version.filename().string();
            if (platform::is_semantic_version(name) && !entry->second.versions.contains(name))
                out.push_back(version);
        }
    }
    return out;
}

// The tool id and backup of a "<tool id>-<32 hex><extension>" name, the names rollback_file_path and
// probe_record_path give.
struct RollbackName {
    std::string tool_id;
    std::string backup;
};

std::optional<RollbackName> rollback_name(const DesktopConfig& config, std::string_view name,
                                          std::string_view extension) {
    if (name.size() <= 33 + extension.size() || !name.ends_with(extension)) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    const std::size_t dash = stem.size() - 33;
    if (stem[dash] != '-' || !rollback_file_path(config, stem.substr(0, dash), stem.substr(dash + 1)))
        return std::nullopt;
    return RollbackName{std::string(stem.substr(0, dash)), std::string(stem.substr(dash + 1))};
}

// Rollback files (and the temporary files of their writes) that no pending update needs: an update or a
// settling that was killed around its index save. They copy data the tool's data file still holds.
std::vector<Path> unneeded_rollback_files(const DesktopConfig& config, const LibraryIndex& index) {
    std::set<std::string> needed;
    for (const auto& [id, entry] : index.tools)
        if (entry.pending)
            if (auto path = rollback_file_path(config, id, entry.pending->backup))
                needed.insert(path->filename().string());
    std::vector<Path> out;
    for (const Path& file : entries_of(config.data_dir / "rollback")) {
        const std::string name = file.filename().string();
        if (needed.contains(name)) continue;
        if (is_atomic_write_temporary(name) || rollback_name(config, name, ".json")) out.push_back(file);
    }
    return out;
}

// What an update killed during its probe left: its record of the version it was probing, which no pending
// update names (the record goes before any save that drops the pending update naming it).
struct KilledProbe {
    Path record;
    std::string tool_id;
    // Nothing when no version is to go: the record holds none, or a pending update names it.
    std::optional<std::string> version;
};

std::vector<KilledProbe> killed_probes(const DesktopConfig& config, const LibraryIndex& index) {
    std::vector<KilledProbe> out;
    for (const Path& file : entries_of(config.data_dir / "rollback")) {
        auto named = rollback_name(config, file.filename().string(), ".probe");
        if (!named) continue;
        // A pending update naming it saved its switch: the record is done with, the version stays.
        auto entry = index.tools.find(named->tool_id);
        if (entry != index.tools.end() && entry->second.pending &&
            entry->second.pending->backup == named->backup) {
            out.push_back({file, named->tool_id, std::nullopt});
            continue;
        }
        auto bytes = platform::read_file_limited(file, 128);
        if (!bytes) {
            // A record the disk would not give is no proof of anything: left for a later start.
            if (bytes.error().error_number() != EFBIG) continue;
            out.push_back({file, named->tool_id, std::nullopt});
            continue;
        }
        std::optional<std::string> version;
        if (platform::is_semantic_version(*bytes)) version = std::move(*bytes);
        out.push_back({file, named->tool_id, std::move(version)});
    }
    return out;
}

// Undoes what each killed update left: the version it was probing leaves the index, then its folder, then
// its record goes. The data was not touched (the probe serves no capability); the rollback file goes
// after, with the other unneeded ones.
std::size_t remove_unconfirmed_versions(const DesktopConfig& config, const std::vector<KilledProbe>& probes) {
    std::size_t removed = 0;
    for (const auto& probe : probes) {
        auto index = stored_index(config);
        if (!index) return removed;
        auto found = index->tools.find(probe.tool_id);
        if (found != index->tools.end() && probe.version) {
            LibraryEntry& entry = found->second;
            const std::string& version = *probe.version;
            // Never a version the index switched to; the record's rules make this hold, and it is checked.
            const bool switched_to = version == entry.current || version == entry.previous ||
                                     (entry.pending && entry.pending->candidate == version);
            if (entry.versions.contains(version) && !switched_to) {
                entry.versions.erase(version);
                if (!save_library_index(config, *index)) continue;
                // Once saved, a folder left by a failed removal is an unrecorded version for the next start.
                const Path installed = config.data_dir / "installed";
                if (platform::remove_tree_within(installed, installed / probe.tool_id / version)) ++removed;
            }
        }
        (void)platform::remove_file(probe.record);
    }
    return removed;
}

// Whether anything (a file, a folder, a link, even a dangling one) stands at the path.
bool entry_exists(const Path& path) {
    auto kind = platform::path_kind(path);
    return kind && *kind != platform::PathKind::Nothing;
}

// A damaged index that an earlier start set aside, killed before it saved the rebuilt one.
bool index_set_aside(const DesktopConfig& config) {
    const std::string prefix = index_path(config).filename().string() + ".damaged-";
    for (const Path& entry : entries_of(config.data_dir))
        if (entry.filename().string().starts_with(prefix)) return true;
    return false;
}

// What the start makes of library.json: damage of its own to repair, or a disk that did not answer (its
// message), on which nothing is decided. An index lost on purpose (no entry, the marker kept) or written
// by another schema version is neither.
struct IndexCheck {
    bool damaged = false;
    std::optional<Text> unread;
};

IndexCheck check_stored_index(const DesktopConfig& config) {
    auto loaded = read_library_index(config);
    if (loaded) return {};
    switch (loaded.error().kind) {
    case IndexFailureKind::Damaged:
        return {true, std::nullopt};
    case IndexFailureKind::Unreachable:
        return {false, std::move(loaded.error().text)};
    case IndexFailureKind::Missing:
        return {index_set_aside(config), std::nullopt};
    case IndexFailureKind::Incompatible:
        break;
    }
    return {};
}

// The versions the cached revocation list names, by their descriptors; none when no list reads.
std::function<bool(const InstalledVersion&)> revoked_by_cache(const DesktopConfig& config) {
    auto root = api::revocation_root(config);
    if (!root) return {};
    auto cache = api::read_revocation_cache(config, *root);
    if (!cache || !*cache) return {};
    return [list = std::move((*cache)->document)](const InstalledVersion& version) {
        auto bytes = platform::read_file_limited(version.package_path.parent_path() / "package.tool.json",
                                                 kDescriptorMaxBytes);
        if (!bytes) return false;
        auto descriptor = verify::parse_descriptor(*bytes);
        return descriptor && verify::is_descriptor_revoked(list, *descriptor);
    };
}

} // namespace

std::string recovery_notice(const RecoveryReport& report) {
    std::string out;
    auto add = [&out](std::string_view sentence) {
        if (!out.empty()) out += ' ';
        out += sentence;
    };
    if (report.left_unread) {
        add(*report.left_unread);
        add(text::disk_unread);
    }
    if (report.index_rebuilt) add(text::index_rebuilt);
    if (report.versions_set_aside != 0) add(text::versions_set_aside);
    if (report.trust_cache_set_aside != 0) add(text::trust_cache_repaired);
    return out;
}

bool repair_damaged_index(const DesktopConfig& config, RecoveryReport& report) {
    auto found = check_stored_index(config);
    if (!found.damaged) {
        report.left_unread = std::move(found.unread);
        return false;
    }
    auto lock = lock_library(config);
    if (!lock) {
        report.skipped_busy = true;
        return false;
    }
    // Decided again under the lock: another process may have repaired it meanwhile.
    found = check_stored_index(config);
    if (!found.damaged) {
        report.left_unread = std::move(found.unread);
        return false;
    }
    // Nothing is set aside or saved unless every folder under `installed` was seen whole.
    auto index = index_from_version_folders(config, revoked_by_cache(config));
    if (!index) {
        report.left_unread = std::move(index.error());
        return false;
    }
    auto unrecorded = unrecorded_versions(config, *index);
    if (!unrecorded) {
        report.left_unread = Text(platform::text::folder_unavailable);
        return false;
    }
    if (entry_exists(index_path(config)) && !platform::set_aside(index_path(config))) return false;
    if (!save_library_index(config, *index)) return false;
    report.index_rebuilt = true;
    // What did not check is kept, beside itself, out of reach of the removal of unrecorded folders.
    for (const Path& folder : *unrecorded)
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
            files_to_settle = files_to_settle ||
                              !unrecorded_versions(config, *stored).value_or(std::vector<Path>{}).empty() ||
                              !unneeded_rollback_files(config, *stored).empty() ||
                              !killed_probes(config, *stored).empty();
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
            for (const Path& folder : unrecorded_versions(config, *stored).value_or(std::vector<Path>{}))
                if (lists_whole(folder) && platform::remove_tree_within(installed, folder))
                    ++report.versions_removed;
            const auto rollback_files = unneeded_rollback_files(config, *stored);
            report.unconfirmed_removed = remove_unconfirmed_versions(config, killed_probes(config, *stored));
            for (const Path& rollback : rollback_files)
                if (platform::remove_file(rollback)) ++report.rollback_removed;
        }
    }
    for (const auto& tool_id : stuck)
        if (rollback_tool_version(config, tool_id)) ++report.rolled_back;
    return report;
}

} // namespace nembra::library
