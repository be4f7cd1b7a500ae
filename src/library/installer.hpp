// Installing one catalogue version: checks before any lock, then under library.lock and the tool's
// exclusive lease either adopting an intact version folder or downloading into staging, verifying, and
// moving the folder into place in one rename before recording it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contract/catalogue_records.hpp"
#include "library/catalogue_source.hpp"
#include "library/index.hpp"

namespace nembra::library {

inline constexpr std::uint64_t kInstallFreeSpace = 34'603'008;

struct InstallProgress {
    std::mutex mutex;
    std::optional<std::uint64_t> total;
    std::string phase;
    std::uint64_t done = 0;

    void set_phase(std::string_view phase_text);
};

// Free space of the volume that holds a path, or nothing when it cannot be asked. Injectable for tests.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const Path&)>;
void set_free_space_probe(FreeSpaceProbe probe);

std::expected<InstalledVersion, Text>
install_tool_version(const DesktopConfig& config, Catalogue& catalogue, const contract::ToolDetail& detail,
                     const std::vector<std::string>& confirmed_permissions, const std::atomic<bool>& cancel,
                     InstallProgress& progress, bool direct);

} // namespace nembra::library
