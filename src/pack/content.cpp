/*
 * Decides whether an unpacked set of entries forms an acceptable package, and separately extracts
 * metadata and module for opening one. check_package works on views and goes from limits to
 * metadata, cross-checks, file set and module interface, so later steps can rely on what earlier
 * ones proved; validate_package adapts owned buffers to it. open_entries uses what the artifact
 * already keeps and falls back to read_package_entries, which unpacks the package again.
 */
#include "pack/content.hpp"

#include <algorithm>
#include <set>

#include "common/try.hpp"
#include "contract/validation.hpp"
#include "pack/module_abi.hpp"

namespace nembra::pack {
namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kContract = "contract.json";
constexpr std::string_view kModule = "module.wasm";

std::string_view text_of(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One JSON document (the strict reader refuses a byte-order mark, which is no JSON whitespace).
std::expected<common::Json, common::JsonError> json_document(ByteView bytes) {
    return common::parse_strict(text_of(bytes));
}

// A metadata file: present, at most 1 MiB, one JSON document (repeated keys refused, nesting bounded).
std::expected<common::Json, PackError> metadata(const EntryViews& files, std::string_view name) {
    auto it = files.find(name);
    if (it == files.end()) return std::unexpected(pack_error(codes::MissingFile, name));
    // The size is tested before parsing, so the parser never sees more than the limit.
    if (it->second.size() > kMaxMetadataBytes) return std::unexpected(pack_error(codes::MetadataLimit, name));
    auto value = json_document(it->second);
    if (!value) return std::unexpected(pack_error(codes::InvalidJson, name));
    return std::move(*value);
}

} // namespace

std::expected<CheckedPackage, PackError> check_package(const EntryViews& files) {
    std::uint64_t total = 0;
    // The archive limits are applied here too because validate_package accepts a map that need not
    // come from the archive reader.
    bool oversized = files.size() > kMaxEntries;
    for (const auto& [name, bytes] : files) {
        oversized = oversized || bytes.size() > kMaxEntryBytes;
        total += bytes.size();
    }
    if (oversized || total > kMaxTotalBytes) return std::unexpected(pack_error(codes::ArchiveLimit));

    auto manifest_value = TRY(metadata(files, kManifest));
    auto manifest = contract::validate_manifest(manifest_value);
    // The manifest is validated before the contract is even looked up, so when both are bad the
    // manifest's error is reported. The validator's own error is replaced by the code and file
    // name.
    if (!manifest) return std::unexpected(pack_error(codes::InvalidManifest, kManifest));

    auto contract_value = TRY(metadata(files, kContract));
    auto contract = contract::validate_contract(contract_value);
    if (!contract) return std::unexpected(pack_error(codes::InvalidContract, kContract));

    if (contract->tool_id != manifest->id)
        return std::unexpected(pack_error(codes::MetadataMismatch, kContract));
    // The check runs one way: each permission an action uses must be in the manifest, but a
    // manifest permission that no action uses is accepted.
    for (const auto& action : contract->actions)
        for (const auto& permission : action.permissions)
            if (std::find(manifest->permissions.begin(), manifest->permissions.end(), permission) ==
                manifest->permissions.end())
                return std::unexpected(pack_error(codes::MetadataMismatch, kContract));

    const std::string& icon = manifest->icon_path;
    // The bare prefix "assets/" is 7 characters long and passes the first two tests; the name
    // check refuses it for its empty last segment.
    if (icon.size() < 7 || !icon.starts_with("assets/") || !is_valid_entry_name(icon))
        return std::unexpected(pack_error(codes::InvalidAsset, icon));

    // The icon starts with "assets/", so it cannot equal one of the three fixed names and the set
    // has four members. The two loops below then force the entries to match it exactly, with an
    // extra file reported before a missing one.
    const std::set<std::string, std::less<>> referenced{std::string(kManifest), std::string(kContract),
                                                        std::string(kModule), icon};
    for (const auto& [name, bytes] : files)
        if (!referenced.contains(name)) return std::unexpected(pack_error(codes::UnreferencedFile, name));
    for (const auto& name : referenced)
        if (!files.contains(name)) return std::unexpected(pack_error(codes::MissingFile, name));

    // Icon and module are known to be present after the loops, so the results of find can be
    // dereferenced without a test.
    if (files.find(icon)->second.empty()) return std::unexpected(pack_error(codes::InvalidAsset, icon));

    TRY(check_module_abi(files.find(kModule)->second));
    // `icon` refers into the manifest, so this move has to come after its last use.
    return CheckedPackage{std::move(*manifest), std::move(*contract), std::move(manifest_value),
                          std::move(contract_value)};
}

std::expected<std::pair<contract::Manifest, contract::Contract>, PackError>
validate_package(const PackageFiles& files) {
    EntryViews views;
    // The views borrow the buffers of `files`, which the caller keeps alive throughout the call.
    for (const auto& [name, bytes] : files)
        views.emplace(name, bytes);
    auto checked = TRY(check_package(views));
    return std::pair{std::move(checked.manifest), std::move(checked.contract)};
}

std::expected<PackageEntries, core::CoreError> read_package_entries(ByteView package) {
    const auto integrity = std::unexpected(core::CoreError(core::CoreError::IntegrityError));
    auto files = read_archive(package);
    if (!files) return integrity;
    auto manifest = files->find(kManifest);
    auto contract = files->find(kContract);
    if (manifest == files->end() || contract == files->end()) return integrity;
    if (manifest->second.size() > kMaxMetadataBytes || contract->second.size() > kMaxMetadataBytes)
        return integrity;
    auto manifest_value = json_document(manifest->second);
    if (!manifest_value) return integrity;
    auto contract_value = json_document(contract->second);
    if (!contract_value) return integrity;
    auto module = files->find(kModule);
    if (module == files->end()) return integrity;
    // `files` is local, so the module buffer can be moved out instead of copied.
    return PackageEntries{std::move(*manifest_value), std::move(*contract_value), std::move(module->second)};
}

std::expected<OpenEntries, core::CoreError> open_entries(const core::VerifiedArtifact& artifact,
                                                         PackageEntries& read) {
    if (const auto& kept = artifact.entries) {
        // A kept inflated module is used directly; otherwise the module is a range of the package
        // bytes given by offset and size.
        if (kept->inflated_module) return OpenEntries{kept->manifest, kept->contract, *kept->inflated_module};
        const ByteView package(artifact.package);
        // The subtraction runs only when the offset is within the package, and no sum is formed
        // that could wrap: for 100 bytes, offset 90 and size 20, 20 exceeds the remaining 10 and
        // is refused.
        if (kept->module_offset > package.size() || kept->module_size > package.size() - kept->module_offset)
            return std::unexpected(core::CoreError(core::CoreError::IntegrityError));
        return OpenEntries{kept->manifest, kept->contract,
                           package.subspan(kept->module_offset, kept->module_size)};
    }
    // The result is stored in the caller's object before references to it are returned, so `read`
    // must outlive the OpenEntries. When the artifact kept its entries, `read` is left untouched.
    read = TRY(read_package_entries(artifact.package));
    return OpenEntries{read.manifest, read.contract, read.module};
}

} // namespace nembra::pack
