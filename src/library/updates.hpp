// Tool updates: the check against the catalogue, and applying one update (install beside, back up the
// tool's data, start probe, switch to a pending update); confirming and rolling back after the first start.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "contract/catalogue_records.hpp"
#include "library/catalogue_source.hpp"
#include "library/index.hpp"
#include "library/installer.hpp"
#include "library/probe.hpp"

namespace nembra::library {

struct UpdateOffer {
    InstalledVersion installed_version;
    contract::ToolDetail detail;
    std::vector<std::string> added_permissions;
};

std::expected<std::vector<UpdateOffer>, Text> check_tool_update(const DesktopConfig& config,
                                                                Catalogue& catalogue);

// The probe defaults to probe_version_start.
std::expected<InstalledVersion, Text>
apply_tool_update(const DesktopConfig& config, Catalogue& catalogue, const UpdateOffer& offer,
                  const std::vector<std::string>& confirmed_permissions, const std::atomic<bool>& cancel,
                  InstallProgress& progress, const StartProbe& probe = {});

// rollback/<tool id>-<backup>.json, or "Sauvegarde invalide.".
std::expected<Path, Text> rollback_file_path(const DesktopConfig& config, std::string_view tool_id,
                                             std::string_view backup);
std::expected<Path, Text> rollback_file_path(const DesktopConfig& config, const ToolId& tool_id,
                                             std::string_view backup);

// rollback/<tool id>-<backup>.probe beside the rollback file: the version an update is probing, written
// before its probe. It is removed before any save that drops the pending update naming `backup` (and
// after a probe that failed), so a start that finds it with no pending update naming `backup` knows the
// version the killed update installed and never switched to.
Path probe_record_path(const Path& rollback_file);

std::expected<void, Text> check_update_cancelled(const std::atomic<bool>& cancel);

std::expected<void, Text> confirm_tool_update(const DesktopConfig& config, std::string_view tool_id,
                                              std::string_view version);

std::expected<InstalledVersion, Text> rollback_tool_version(const DesktopConfig& config,
                                                            std::string_view tool_id);

// The start outcome: no failure text when the start succeeded. A message (possibly empty) or an error text.
std::expected<std::string, Text> settle_start_outcome(const DesktopConfig& config, std::string_view tool_id,
                                                      std::string_view version,
                                                      const std::optional<std::string>& failure);

} // namespace nembra::library
