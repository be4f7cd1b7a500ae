/*
 * Decides whether an installed tool may start, and records how its start ended.
 * prepare_tool_launch takes the session lock before verify_installed_version takes the lease and
 * checks the files and the catalogue. Both locks leave in the ToolLaunch, so they last as long as
 * its copies. After the start attempt, settle_first_start confirms or rolls back the version,
 * waiting first for the lease if the start failed.
 */
#include "desktop/tool/launch.hpp"

#include <thread>

#include "common/try.hpp"
#include "desktop/texts.hpp"
#include "library/installed.hpp"
#include "library/start_check.hpp"
#include "library/updates.hpp"
#include "verify/descriptor.hpp"
#include "view/component.hpp"

namespace nembra::desktop {

// An index that cannot be loaded counts as having no entry, so the caller gets false and no error.
bool tool_in_library_index(const DesktopConfig& config, const std::string& tool_id) {
    auto index = library::load_library_index(config);
    return index && index->tools.contains(tool_id);
}

std::expected<ToolLaunch, std::string> verify_installed_version(const DesktopConfig& config,
                                                                library::Catalogue& catalogue,
                                                                const std::string& tool_id) {
    // The library resolves the active version and takes the lease: a clean start reads the index without
    // library.lock (so another window's start or a running job never makes it busy), and only a pending
    // update that cannot start takes the lock, through its roll-back.
    auto resolved = TRY(library::resolve_for_start(config, tool_id));
    auto active = std::move(resolved.installed_version);
    auto lease = std::move(resolved.lease);

    // From here every failure releases the lease, by dropping it on return.
    platform::Path descriptor_path = active.package_path;
    // The descriptor lies beside the package: demo.tool leads to demo.tool.json.
    descriptor_path.replace_extension("tool.json");
    auto descriptor_bytes = TRY(platform::read_file_limited(descriptor_path, library::kDescriptorMaxBytes));
    auto descriptor = verify::parse_descriptor(descriptor_bytes);
    if (!descriptor) return std::unexpected(std::string(text::descriptor_invalid));

    // This check also runs offline. Only the revoked code blocks the version in the index; another
    // error refuses this start and leaves the version as it was.
    if (auto revocation = catalogue.check_artifact_revocation(config, *descriptor); !revocation) {
        lease.release();
        if (revocation.error() == text::revoked) {
            TRY(library::mark_version_blocked(config, tool_id, active.version));
        }
        return std::unexpected(revocation.error());
    }
    if (!config.offline) {
        // Two results are kept apart here: an error means the catalogue could not answer and
        // returns at once, while false means the version was withdrawn and has to be blocked.
        auto available = TRY(common::map_error(catalogue.check_remote_fingerprint(*descriptor),
                                               library::catalogue_error_message));
        if (!available) {
            lease.release();
            TRY(library::mark_version_blocked(config, tool_id, active.version));
            // Loaded after the block has been written, so the entry is current; without a pending
            // update there is nothing to roll back here.
            auto index = TRY(library::load_library_index(config));
            auto entry = index.tools.find(tool_id);
            if (entry != index.tools.end() && entry->second.pending) {
                TRY(library::rollback_tool_version(config, tool_id));
            }
            return std::unexpected(std::string(text::version_withdrawn));
        }
        // The detail itself is dropped; what counts is that an online start fails when it cannot
        // be fetched.
        TRY(common::map_error(catalogue.fetch_tool_detail(tool_id), library::catalogue_error_message));
    }

    ToolLaunch launch;
    launch.installed_version = std::move(active);
    launch.lease = std::make_shared<platform::FileLock>(std::move(lease));
    return launch;
}

std::expected<ToolLaunch, std::string>
prepare_tool_launch(const DesktopConfig& config, library::Catalogue& catalogue, const std::string& tool_id) {
    // Taken first, so a second window stops before it can check or block anything. If the
    // verification fails, this local lock is released on return.
    auto session_lock = acquire_tool_session_lock(config, tool_id);
    if (!session_lock) return std::unexpected(std::string(text::already_open));
    auto launch = TRY(verify_installed_version(config, catalogue, tool_id));
    launch.session_lock = std::make_shared<SessionLock>(std::move(*session_lock));
    return launch;
}

std::string settle_first_start(const DesktopConfig& config, const InstalledVersion& version,
                               const std::optional<std::string>& failure,
                               std::chrono::milliseconds lease_wait) {
    // The result has two layers: the outer one says whether the work could run, the inner one
    // holds the settling's own text or error.
    auto settled = view::attempt([&] {
        if (failure) {
            auto deadline = std::chrono::steady_clock::now() + lease_wait;
            // A lease obtained by this probe is a temporary and is dropped at once, so the
            // settling finds it free. With 5000 ms and 50 ms pauses there are about 100 tries;
            // when time runs out the settling is still attempted.
            while (!library::acquire_tool_lease(config, version.tool_id, false) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return library::settle_start_outcome(config, version.tool_id, version.version, failure);
    });
    if (!settled) return std::string(text::start_record_impossible);
    if (!*settled) return std::move(settled->error());
    return std::move(**settled);
}

} // namespace nembra::desktop
