#include "library/listing.hpp"

#include <algorithm>
#include <map>

#include "library/installed.hpp"
#include "library/updates.hpp"
#include "library/versions.hpp"

namespace nembra::library {
namespace {

LibraryListing folder_scan(const DesktopConfig& config) {
    RebuildResult scan = rebuild_library_index(config);
    std::map<std::string, InstalledVersion> kept;
    for (auto& record : scan.versions) {
        auto it = kept.find(record.tool_id);
        if (it == kept.end()) {
            kept.emplace(record.tool_id, std::move(record));
        } else if (auto c = compare_versions(record.version, it->second.version, true);
                   c && *c == std::strong_ordering::greater) {
            it->second = std::move(record);
        }
    }
    LibraryListing out;
    for (auto& [id, record] : kept)
        out.tools.push_back(std::move(record));
    out.problems = scan.skipped;
    return out;
}

} // namespace

LibraryListing list_library(const DesktopConfig& config) {
    for (;;) {
        if (!path_exists(index_path(config))) {
            if (path_exists(marker_path(config))) return LibraryListing{{}, {}, 1};
            return folder_scan(config);
        }
        auto index = load_library_index(config);
        if (!index) return LibraryListing{{}, {}, 1, index.error()};
        bool restarted = false;
        for (const auto& [tool_id, entry] : index->tools) {
            if (!entry.pending || resolve_active_version(config, tool_id)) continue;
            if (rollback_tool_version(config, tool_id)) {
                restarted = true;
                break;
            }
        }
        if (restarted) continue;
        LibraryListing out;
        for (const auto& [tool_id, entry] : index->tools) {
            const VersionRecord& record = entry.versions.at(entry.current);
            std::expected<InstalledVersion, Text> verified =
                record.blocked ? std::unexpected(Text())
                               : verify_version_files(config, tool_id, entry.current);
            if (!verified || verified->sha256 != record.sha256) {
                out.unavailable.push_back(tool_id);
                ++out.problems;
                continue;
            }
            verified->versions.clear();
            for (const auto& [version, unused] : entry.versions)
                verified->versions.push_back(version);
            verified->previous = entry.previous;
            out.tools.push_back(std::move(*verified));
        }
        std::stable_sort(
            out.tools.begin(), out.tools.end(),
            [](const InstalledVersion& a, const InstalledVersion& b) { return a.name < b.name; });
        return out;
    }
}

} // namespace nembra::library
