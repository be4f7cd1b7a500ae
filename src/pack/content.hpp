// Package content rules, and the raw reader of a package's metadata and module.
#pragma once

#include <expected>
#include <utility>

#include "common/json.hpp"
#include "contract/records.hpp"
#include "core/artifact.hpp"
#include "core/error.hpp"
#include "pack/archive.hpp"

namespace nembra::pack {

inline constexpr std::size_t kMaxMetadataBytes = 1'048'576;

// What the content rules read from a package that passes them.
struct CheckedPackage {
    contract::Manifest manifest;
    contract::Contract contract;
    common::Json manifest_value; // manifest.json as parsed
    common::Json contract_value; // contract.json as parsed
};

// Metadata present, small and JSON; manifest and contract valid and in agreement; icon under "assets/";
// exactly the four referenced files; module interface. The first failing rule wins.
std::expected<CheckedPackage, PackError> check_package(const EntryViews& files);
std::expected<std::pair<contract::Manifest, contract::Contract>, PackError>
validate_package(const PackageFiles& files);

struct PackageEntries {
    common::Json manifest; // parsed manifest.json, not validated
    common::Json contract; // parsed contract.json, not validated
    Bytes module;          // module.wasm
};

// read_archive, then the two metadata files parsed and the module taken out. No content rule is
// applied; every failure is IntegrityError.
std::expected<PackageEntries, core::CoreError> read_package_entries(ByteView package);

// What opening a verified artifact reads of its package: the entries its verification kept, else those
// read_package_entries finds in its bytes (held in `read`). Views into the artifact or `read`.
struct OpenEntries {
    const common::Json& manifest;
    const common::Json& contract;
    ByteView module;
};
std::expected<OpenEntries, core::CoreError> open_entries(const core::VerifiedArtifact& artifact,
                                                         PackageEntries& read);

} // namespace nembra::pack
