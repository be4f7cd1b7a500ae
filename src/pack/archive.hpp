// Package archive reader: the narrow, canonical ZIP subset a tool package may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nembra::pack {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A package rule failure: an upper-case code (compared as text) and the entry or file name, or empty.
struct PackError {
    std::string code;
    std::string detail;
    friend bool operator==(const PackError&, const PackError&) = default;
};

PackError pack_error(std::string_view code, std::string_view detail = {});

// The complete set of pack error codes.
namespace codes {
inline constexpr std::string_view ArchiveLimit = "ARCHIVE_LIMIT";
inline constexpr std::string_view InvalidArchive = "INVALID_ARCHIVE";
inline constexpr std::string_view InvalidPath = "INVALID_PATH";
inline constexpr std::string_view InvalidCrc = "INVALID_CRC";
inline constexpr std::string_view MissingFile = "MISSING_FILE";
inline constexpr std::string_view MetadataLimit = "METADATA_LIMIT";
inline constexpr std::string_view InvalidJson = "INVALID_JSON";
inline constexpr std::string_view InvalidManifest = "INVALID_MANIFEST";
inline constexpr std::string_view InvalidContract = "INVALID_CONTRACT";
inline constexpr std::string_view MetadataMismatch = "METADATA_MISMATCH";
inline constexpr std::string_view InvalidAsset = "INVALID_ASSET";
inline constexpr std::string_view UnreferencedFile = "UNREFERENCED_FILE";
inline constexpr std::string_view InvalidWasmAbi = "INVALID_WASM_ABI";
} // namespace codes

inline constexpr std::uint64_t kMaxPackageBytes = 26'214'400;
inline constexpr std::uint64_t kMaxEntryBytes = 20'971'520;
inline constexpr std::uint64_t kMaxTotalBytes = 26'214'400;
inline constexpr std::size_t kMaxEntries = 256;

// Entry name to decompressed bytes, ordered by byte-wise comparison of the names.
using PackageFiles = std::map<std::string, Bytes, std::less<>>;

// Entry name to a view of its decompressed bytes, ordered like PackageFiles.
using EntryViews = std::map<std::string, ByteView, std::less<>>;

// The entries of an archive without copies: a stored entry's view is a range of the package bytes, a
// deflated one's a range of the buffer `inflated` keeps under its name. The views stay valid while the
// package bytes and this object live, moves included; copying would leave them behind, so it is refused.
struct ArchiveEntries {
    EntryViews views;
    std::map<std::string, Bytes, std::less<>> inflated;

    ArchiveEntries() = default;
    ArchiveEntries(ArchiveEntries&&) = default;
    ArchiveEntries& operator=(ArchiveEntries&&) = default;
    ArchiveEntries(const ArchiveEntries&) = delete;
    ArchiveEntries& operator=(const ArchiveEntries&) = delete;
};

// Every structural, name and limit check of every entry runs before any data is decompressed; the
// first failing rule is reported and no partial map is returned.
std::expected<ArchiveEntries, PackError> read_archive_entries(ByteView package);

// read_archive_entries with each entry copied out.
std::expected<PackageFiles, PackError> read_archive(ByteView package);

// 1 to 256 bytes of [A-Za-z0-9._/-]; '/'-separated segments non-empty, not "." or "..", not ending with
// '.', and whose stem (before the first '.') is no MS-DOS device name.
bool is_valid_entry_name(std::string_view name);

} // namespace nembra::pack
