// The library index: library.json in the data folder, its reader, its exact written form, and the
// operations every change of the library goes through.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.hpp"
#include "platform/files.hpp"

namespace nembra::library {

using platform::DesktopConfig;
using platform::FileLock;
using platform::Path;
using platform::ToolId;
// A French sentence for the user.
using Text = std::string;

inline constexpr std::uint64_t kIndexMaxBytes = 4'194'304;
inline constexpr std::size_t kMaxTools = 10'000;
inline constexpr std::size_t kMaxVersions = 64;

struct VersionRecord {
    std::string sha256;
    bool blocked = false;
    friend bool operator==(const VersionRecord&, const VersionRecord&) = default;
};

struct PendingUpdate {
    std::string previous;
    std::string candidate;
    std::string backup;
    bool had_data = false;
    friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

struct LibraryEntry {
    std::string current;
    std::optional<std::string> previous;
    // Keys in byte order: the order of checks and of writing.
    std::map<std::string, VersionRecord> versions;
    std::optional<PendingUpdate> pending;
    friend bool operator==(const LibraryEntry&, const LibraryEntry&) = default;
};

struct LibraryIndex {
    std::uint8_t schema_version = 1;
    std::uint64_t revision = 0;
    std::map<std::string, LibraryEntry> tools;
    friend bool operator==(const LibraryIndex&, const LibraryIndex&) = default;
};

// The file's reader rules: one value; records as objects (unknown, repeated or missing keys refused) or
// arrays of exactly their values; a key repeated inside `tools` or `versions` keeps its last value.
// Shape and types only; the meaning is checked by load_library_index. "Index local endommagé.".
std::expected<LibraryIndex, Text> parse_library_index(std::string_view text);

// Compact JSON, every key written (absent values as null), keys in declared order, map members in
// ascending byte order.
std::string write_library_index(const LibraryIndex& index);

Path index_path(const DesktopConfig& config);
Path marker_path(const DesktopConfig& config);

// Why an index could not be loaded, so that a repair acts only on an index whose own bytes it has proved
// damaged.
enum class IndexFailureKind {
    // library.json's own entry: cut, emptied, garbage, too large, not an index, contradicting itself, a
    // link or a folder in its place.
    Damaged,
    // The disk did not answer (EACCES, EIO, ...) or refused a link on the way: nothing is known of the
    // index or of the version folders it names.
    Unreachable,
    // An index of another schema version: a newer program's file.
    Incompatible,
    // No library.json while the marker says the folder was managed through one.
    Missing,
};

struct IndexFailure {
    IndexFailureKind kind;
    Text text; // the message load_library_index gives
};

// Reads and checks the index; without library.json and without the marker, an index rebuilt in memory
// from the verified version folders (failing as Unreachable when a folder there cannot be listed or read,
// so that nothing is decided on half a view). Takes no lock.
std::expected<LibraryIndex, IndexFailure> read_library_index(const DesktopConfig& config);

// read_library_index with its message alone.
std::expected<LibraryIndex, Text> load_library_index(const DesktopConfig& config);

// Increments the revision in place and replaces library.json (a file there that does not read as an
// index is first set aside as library.json.damaged-<16 hex>, as the start sets it aside). The caller holds
// library.lock. Once the index is replaced the save has happened: a failure to write the marker afterwards is
// not reported (the next save tries again), since callers act on a failed save as if the index were
// unchanged.
std::expected<void, Text> save_library_index(const DesktopConfig& config, LibraryIndex& index);

// Sets `blocked` on one recorded version, under library.lock; absent tool or version changes nothing.
std::expected<void, Text> mark_version_blocked(const DesktopConfig& config, std::string_view tool_id,
                                               std::string_view version);

// The id checked once for the operations below it, or "Identifiant invalide.".
std::expected<ToolId, Text> check_tool_id(std::string_view tool_id);

// library.lock in the data folder, exclusive, without waiting.
std::expected<FileLock, Text> lock_library(const DesktopConfig& config);

// One verified installed version.
struct InstalledVersion {
    std::string tool_id;
    std::string version;
    std::string name;
    Path package_path;
    Path trust_path;
    std::string trust_sha256;
    std::string sha256;
    std::vector<std::string> permissions;
    std::vector<std::string> versions;
    std::optional<std::string> previous;
    friend bool operator==(const InstalledVersion&, const InstalledVersion&) = default;
};

struct RebuildResult {
    std::vector<InstalledVersion> versions;
    std::size_t skipped = 0;
};

// The verified version folders under `installed`, in listing order, with the count of skipped ones (a
// link at a tool or version folder is skipped). Fails with "Dossier local indisponible." when a folder
// there cannot be listed or a version folder that did not verify cannot be read whole: a passing disk
// fault is no reason to leave a version out.
std::expected<RebuildResult, Text> rebuild_library_index(const DesktopConfig& config);

// For the repair of a damaged index: an index of the verified version folders, each tool's highest
// version that `revoked` does not name current (revoked versions recorded blocked; a tool whose versions
// are all revoked keeps its highest one current, blocked, so it stays listed and removable), nothing
// previous or pending, revision 0. Fails like rebuild_library_index, and also on a link at `installed`,
// at a tool folder or at a version folder (moved to another disk and linked back): a repair acts only on
// what it saw whole.
std::expected<LibraryIndex, Text>
index_from_version_folders(const DesktopConfig& config,
                           const std::function<bool(const InstalledVersion&)>& revoked);

// Whether a path's metadata can be read, following links.
bool path_exists(const Path& path);

} // namespace nembra::library
