#include "library/start_check.hpp"

#include "common/try.hpp"
#include "library/installed.hpp"
#include "library/texts.hpp"
#include "library/updates.hpp"

namespace nembra::library {

std::expected<LeasedVersion, Text> resolve_for_start(const DesktopConfig& config, std::string_view tool_id) {
    // An index replaced between the resolution and the lease is met by the check after the lease; a few
    // rounds settle any realistic race.
    std::optional<Text> last_error;
    for (int round = 0; round < 3; ++round) {
        auto resolved = resolve_active_version(config, tool_id);
        if (!resolved) {
            auto index = TRY(load_library_index(config));
            auto entry = index.tools.find(std::string(tool_id));
            if (entry == index.tools.end() || !entry->second.pending)
                return std::unexpected(resolved.error());
            TRY(rollback_tool_version(config, tool_id));
            return std::unexpected(std::string(text::new_version_cannot_start_prefix) + resolved.error());
        }
        auto lease = TRY(acquire_tool_lease(config, tool_id, true));
        // Under the shared lease no change of this tool can start; check that none ended meanwhile.
        auto index = TRY(load_library_index(config));
        auto entry = index.tools.find(std::string(tool_id));
        if (entry != index.tools.end() && entry->second.current == resolved->version) {
            auto record = entry->second.versions.find(resolved->version);
            if (record != entry->second.versions.end() && !record->second.blocked &&
                record->second.sha256 == resolved->sha256)
                return LeasedVersion{std::move(*resolved), std::move(lease)};
        }
        last_error = Text(text::other_update_running);
    }
    return std::unexpected(*last_error);
}

} // namespace nembra::library
