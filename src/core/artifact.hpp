// The verified package an instance runs, and the package verification that the tool session's start
// asks of the package subsystem.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "contract/records.hpp"

namespace nembra::core {

// The entries a verification read, kept so that opening the tool does not read the archive again.
struct VerifiedEntries {
    common::Json manifest; // manifest.json as parsed, before validation
    common::Json contract; // contract.json as parsed, before validation
    // module.wasm: when stored as is, the range [module_offset, module_offset + module_size) of the
    // package bytes (no copy while the instance lives); when deflated, its own bytes.
    std::uint64_t module_offset = 0;
    std::uint64_t module_size = 0;
    std::optional<std::vector<std::uint8_t>> inflated_module;
};

// What a successful package verification yields: the tool's manifest and contract and the whole
// package file's bytes. An instance keeps it for its whole life.
struct VerifiedArtifact {
    contract::Manifest manifest;
    contract::Contract contract;
    std::vector<std::uint8_t> package;
    // Lower-case hexadecimal SHA-256 of `package`, computed once by the verification (a key for whatever
    // is derived from the package); empty when the artifact was built another way.
    std::string package_sha256;
    // Absent when the artifact was built another way: the entries are then read from `package`.
    std::optional<VerifiedEntries> entries;
};

class PackageVerifier {
public:
    virtual ~PackageVerifier() = default;

    // verify_installed_package: reads the installed package (at most 25 MiB) and its descriptor, the
    // trust file (at most 1 MiB; its SHA-256 must equal `expected_trust_sha256` when given), and checks
    // digest, signing key, signature and package rules. Failure texts are French and shown as they are.
    // Called from a "nembra-native-io" thread.
    virtual std::expected<VerifiedArtifact, std::string>
    verify_installed_package(const std::filesystem::path& package_path,
                             const std::filesystem::path& trust_path,
                             const std::optional<std::string>& expected_trust_sha256) = 0;
};

} // namespace nembra::core
