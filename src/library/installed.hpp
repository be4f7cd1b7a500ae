// Installed versions (installed/<tool id>/<version> with package.tool and package.tool.json), the
// per-tool lease, and the path of a tool's stored data.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "library/index.hpp"

namespace nembra::library {

inline constexpr std::uint64_t kPackageMaxBytes = 26'214'400;
inline constexpr std::uint64_t kDescriptorMaxBytes = 1'048'576;
// The tool storage's record limit, also the limit of a rollback file.
inline constexpr std::uint64_t kDataMaxBytes = 25'165'824;

// Wall clock in milliseconds since the Unix epoch; injectable for the verification's key windows.
using Clock = std::uint64_t (*)();
std::uint64_t system_clock_ms();
void set_library_clock(Clock clock);
std::uint64_t library_now_ms();

// What a verification relied on besides the version's files and the trust document: the signing key, and
// the instants between which both the key list and that key are usable.
struct VerificationBasis {
    std::string signing_key_id;
    std::uint64_t usable_from = 0;
    std::uint64_t usable_until = 0;
};

// Proves one installed version intact, signed by a trusted key and runnable here; pins the trust
// document that verified it. `basis`, when given, receives what the result depends on.
std::expected<InstalledVersion, Text> verify_version_files(const DesktopConfig& config,
                                                           std::string_view tool_id, std::string_view version,
                                                           VerificationBasis* basis = nullptr);
std::expected<InstalledVersion, Text> verify_version_files(const DesktopConfig& config, const ToolId& tool_id,
                                                           std::string_view version,
                                                           VerificationBasis* basis = nullptr);

// The index's current version of the tool, verified and matched against the recorded digest.
std::expected<InstalledVersion, Text> resolve_active_version(const DesktopConfig& config,
                                                             std::string_view tool_id);

// leases/<tool id>.lock, shared for users of the tool's files, exclusive for the operations that change
// them; never waited for.
std::expected<FileLock, Text> acquire_tool_lease(const DesktopConfig& config, std::string_view tool_id,
                                                 bool shared);
std::expected<FileLock, Text> acquire_tool_lease(const DesktopConfig& config, const ToolId& tool_id,
                                                 bool shared);

// tools/<tool id>/<hex SHA-256 of "local">.json; creates the folders, never the file.
std::expected<Path, Text> tool_data_path(const DesktopConfig& config, std::string_view tool_id);
std::expected<Path, Text> tool_data_path(const DesktopConfig& config, const ToolId& tool_id);

// The lock beside a data file X.json: X.lock, exclusive, never waited for.
std::expected<FileLock, Text> lock_tool_data(const Path& data_file);

} // namespace nembra::library
