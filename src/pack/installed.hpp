// Check of an installed package, from disk, before a tool starts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/artifact.hpp"
#include "pack/archive.hpp"

namespace nembra::pack {

// A short French message for the user (no final period).
using InstalledMessage = std::string;

// Milliseconds since 1970-01-01 UTC (0 before it).
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_wall_clock_ms();

// The whole file if it holds at most `limit` bytes; reads at most limit + 1 bytes.
std::expected<Bytes, InstalledMessage> read_bounded_file(const std::filesystem::path& path,
                                                         std::uint64_t limit);

// Package, its descriptor (package path + ".json") and the trust file (a host trust, or a map from key id
// to base64 public key), then the package checks. Blocking; writes nothing.
std::expected<core::VerifiedArtifact, InstalledMessage>
verify_installed_package(const std::filesystem::path& package_path, const std::filesystem::path& trust_path,
                         const std::optional<std::string>& expected_trust_sha256,
                         const WallClock& clock = system_wall_clock_ms);

// The core's package verifier seam, backed by verify_installed_package.
class InstalledPackageVerifier final : public core::PackageVerifier {
public:
    explicit InstalledPackageVerifier(WallClock clock = system_wall_clock_ms) : clock_(std::move(clock)) {}
    std::expected<core::VerifiedArtifact, std::string>
    verify_installed_package(const std::filesystem::path& package_path,
                             const std::filesystem::path& trust_path,
                             const std::optional<std::string>& expected_trust_sha256) override;

private:
    WallClock clock_;
};

} // namespace nembra::pack
