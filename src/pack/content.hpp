// Package content rules, and the raw reader of a package's metadata and module.
#pragma once

#include <expected>
#include <utility>

#include "common/json.hpp"
#include "contract/records.hpp"
#include "core/error.hpp"
#include "pack/archive.hpp"

namespace nembra::pack {

inline constexpr std::size_t kMaxMetadataBytes = 1'048'576;

// Metadata present, small and JSON; manifest and contract valid and in agreement; icon under "assets/";
// exactly the four referenced files; module interface. The first failing rule wins.
std::expected<std::pair<contract::Manifest, contract::Contract>, PackError> validate_package(const PackageFiles& files);

struct PackageEntries {
    common::Json manifest; // parsed manifest.json, not validated
    common::Json contract; // parsed contract.json, not validated
    Bytes module;          // module.wasm
};

// read_archive, then the two metadata files parsed and the module taken out. No content rule is
// applied; every failure is IntegrityError.
std::expected<PackageEntries, core::CoreError> read_package_entries(ByteView package);

} // namespace nembra::pack
