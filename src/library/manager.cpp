#include "library/manager.hpp"

#include "library/labels.hpp"
#include "library/probe.hpp"
#include "library/uninstall.hpp"

namespace nembra::library {
namespace {

template <class T> ManagerOutcome outcome(const std::expected<T, Text>& result, std::string_view success) {
    if (!result) return ManagerOutcome{true, result.error()};
    return ManagerOutcome{false, std::string(success)};
}

} // namespace

ManagerOutcome run_manager_job(const DesktopConfig& config, Catalogue& catalogue, const ManagerJob& job,
                               const std::atomic<bool>& cancel, InstallProgress& progress, bool remove_data,
                               const StartProbe& probe) {
    if (auto* install = std::get_if<InstallJob>(&job)) {
        auto installed = install_tool_version(config, catalogue, install->detail,
                                              install->detail.manifest.permissions, cancel, progress, true);
        // Compiled now, off the window's thread, the first open is as quick as a reopen; a failure here
        // only leaves that open to compile. (An update's start probe fills the cache the same way.)
        if (installed) (void)compile_into_module_cache(*installed);
        return outcome(installed, text::installed_done);
    }
    if (auto* update = std::get_if<UpdateJob>(&job))
        return outcome(apply_tool_update(config, catalogue, update->offer,
                                         update->offer.detail.manifest.permissions, cancel, progress, probe),
                       text::update_done);
    if (auto* uninstall = std::get_if<UninstallJob>(&job)) {
        auto removed = uninstall_tool(config, uninstall->tool_id, remove_data);
        // Erased only once the trash is empty: until then the data is still on disk.
        if (removed && removed->files_left)
            return outcome(removed,
                           remove_data ? text::uninstalled_data_pending : text::uninstalled_files_pending);
        return outcome(removed, remove_data ? text::uninstalled_data_erased : text::uninstalled_data_kept);
    }
    const auto& rollback = std::get<RollbackJob>(job);
    return outcome(rollback_tool_version(config, rollback.installed_version.tool_id), text::rollback_done);
}

} // namespace nembra::library
