// Semantic version order. Two orders are in use: listings break ties on build metadata (so the same
// folders always give the same answer), while the newer-than test ignores build metadata as SemVer says.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nembra::library {

// Precedence of two valid semantic versions (major, minor, patch, then pre-release, a version without
// pre-release being the greater); with `build_tie_break`, equal versions are then ordered by their build
// metadata (absent first, then identifier by identifier as pre-release identifiers are). Nothing when
// either text is not a semantic version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b,
                                                     bool build_tie_break);

// Whether a is greater than b by precedence (build metadata ignored); "Version distante invalide." when
// a is not a semantic version, "Version locale invalide." when b is not.
std::expected<bool, std::string> is_newer_version(std::string_view a, std::string_view b);

// The program's own version, compared with manifests' min_runtime.
inline constexpr std::string_view kRuntimeVersion = "1.0.3";

// True when min_runtime is not greater than the program's version; a text when it is not a version.
std::expected<bool, std::string> check_runtime_compatibility(std::string_view min_runtime);

} // namespace nembra::library
