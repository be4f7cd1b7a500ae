// The verified package an instance runs, and the package verification that the tool session's start
// asks of the package subsystem.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/records.hpp"

namespace nembra::core {

// What a successful package verification yields: the tool's manifest and contract and the whole
// package file's bytes. An instance keeps it for its whole life.
struct VerifiedArtifact {
    contract::Manifest manifest;
    contract::Contract contract;
    std::vector<std::uint8_t> package;
};

class PackageVerifier {
public:
    virtual ~PackageVerifier() = default;

    // verify_installed_package: reads the installed package (at most 25 MiB) and its descriptor, the
    // trust file (at most 1 MiB; its SHA-256 must equal `expected_trust_sha256` when given), and checks
    // digest, signing key, signature and package rules. Failure texts are French and shown as they are.
    // Called from a "nembra-native-io" thread.
    virtual std::expected<VerifiedArtifact, std::string> verify_installed_package(
        const std::filesystem::path& package_path, const std::filesystem::path& trust_path,
        const std::optional<std::string>& expected_trust_sha256) = 0;
};

} // namespace nembra::core
