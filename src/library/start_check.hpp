// The local part of the check before a tool starts: the active version resolved and verified, and the
// tool's lease taken shared. Readers of the index take no lock, so a clean start never meets (or shows)
// the busy lock of another window's start; only a pending update that cannot start takes the library
// lock, through its roll-back.
#pragma once

#include <expected>
#include <string_view>

#include "library/index.hpp"

namespace nembra::library {

struct LeasedVersion {
    InstalledVersion installed_version;
    FileLock lease; // shared
};

std::expected<LeasedVersion, Text> resolve_for_start(const DesktopConfig& config, std::string_view tool_id);

} // namespace nembra::library
