// The confirmed library operation and the blocking body that runs it for the store's manager task. The
// dialog and the tasks that show the outcome belong to the application's views.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "library/catalogue_source.hpp"
#include "library/installer.hpp"
#include "library/updates.hpp"

namespace nembra::library {

struct InstallJob {
    contract::ToolDetail detail;
};
struct UpdateJob {
    UpdateOffer offer;
};
struct UninstallJob {
    std::string tool_id;
    std::string name;
};
struct RollbackJob {
    InstalledVersion installed_version;
};

// Created once by the store and shared (never changed) by the dialog and the task.
using ManagerJob = std::variant<InstallJob, UpdateJob, UninstallJob, RollbackJob>;

struct ManagerOutcome {
    bool failed = false;
    std::string text;
};

// Runs the job's operation; the confirmed permissions are the catalogue manifest's. Never fails
// otherwise: the text is the operation's own on failure, the fixed sentence of the job on success.
ManagerOutcome run_manager_job(const DesktopConfig& config, Catalogue& catalogue, const ManagerJob& job,
                               const std::atomic<bool>& cancel, InstallProgress& progress, bool remove_data,
                               const StartProbe& probe = {});

} // namespace nembra::library
