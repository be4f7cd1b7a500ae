// Per-tool storage: one JSON record file per tool and profile with a revision and a SHA-256 checksum.
// Writers of one tool exclude each other with flock on a lock file beside the record (also across
// processes), replace the record atomically and compare-and-set its revision.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capabilities/storage_values.hpp"
#include "platform/config.hpp"
#include "platform/file_stamp.hpp"

namespace nembra::capabilities {

using Path = std::filesystem::path;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::uint64_t kMaxRecordBytes = 25'165'824;
inline constexpr std::uint32_t kLockRetryMs = 10;
inline constexpr std::uint32_t kLockWaitMs = 3'000;

struct StoreRecord {
    std::uint64_t revision = 0;
    StoredValues values;
};

// The last record a root read or wrote, kept while its file is unchanged: a full store takes tens of
// milliseconds to read and check.
struct CachedRecord {
    Path path;
    platform::FileStamp stamp;
    // Coarse wall clock before the file was last read or written: a file changed later shows a later ctime,
    // unless the change fell in the same clock tick as `stamp` — then the file's bytes are compared by
    // `fingerprint` (only set while the stamp is that recent).
    std::int64_t checked_at_ns = 0;
    std::uint64_t fingerprint = 0;
    StoreRecord record;
};

// One host's storage root, shared by its operation threads; used under its mutex.
struct StorageRoot {
    std::mutex mutex;
    Path root;         // canonical
    CancelFlag cancel; // the running request's flag; empty: never set
    // Sleep between lock attempts (tests may count attempts instead of waiting).
    std::function<void(std::uint32_t ms)> sleep_ms;
    std::optional<CachedRecord> cached;
    // Tools whose record was checked for damage before their first storage operation through this root.
    std::set<std::string, std::less<>> checked_tools;
    // A damaged record was set aside and the host has not told the user yet.
    bool set_aside_untold = false;
};

struct ToolStore {
    std::string profile;
    std::string tool_id;
    StorageRoot* root = nullptr;
    std::uint32_t key_number = 1;

    // AccessDenied for an empty profile or tool id, or key number 0.
    static std::expected<ToolStore, StorageError> make(std::string profile, std::string tool_id,
                                                       StorageRoot& root, std::uint32_t key_number = 1);
};

// Prepares a storage root: refuses links, creates the folder, gives its canonical path.
std::expected<Path, StorageError> ensure_plain_dir(const Path& folder);
// The default root: the user's local data folder, then "nembra", then "tools".
std::expected<Path, StorageError>
tools_root_dir(const platform::Environment& env = platform::process_environment());

std::expected<Path, StorageError> store_file_path(const Path& root, const ToolStore& store);
// The record's text as written: {"format":1,"revision":..,"values":[[n,"key",[bytes]]],"checksum":".."}.
std::string record_text(std::uint64_t revision, const StoredValues& values);
// Strict read of a record text (object form or the four-member array form).
std::expected<StoreRecord, StorageError> parse_record(std::string_view text);
std::expected<StoreRecord, StorageError> read_record(const Path& record_file);
std::expected<StoreRecord, StorageError> open_tool_store(const Path& root, const ToolStore& store);
std::expected<void, StorageError> write_record(const Path& root, const ToolStore& store,
                                               std::uint64_t base_revision, std::uint64_t new_revision,
                                               const StoredValues& values);

// Run with the root's mutex held.
std::expected<std::optional<std::string>, StorageError> store_read(const ToolStore& store,
                                                                   std::string_view key);
std::expected<void, StorageError> store_write(const ToolStore& store, std::string_view key,
                                              std::string value);
std::expected<void, StorageError> store_delete(const ToolStore& store, std::string_view key);

// Reads and writes refuse a damaged record for as long as it stays. A record the program could not have
// written (not a valid record, over the limits, a link or a folder in its place) is set aside beside the
// store, its bytes kept for the user, so the tool starts from an empty store instead of failing every read
// and write for good. Gives where it went; nothing when the record reads, is absent, or only cannot be
// opened now (permissions). Takes the tool's lock file only once the record looks damaged, so a healthy
// store gets its lock file at its first write. Run with the root's mutex held.
std::expected<std::optional<Path>, StorageError> set_aside_damaged_record(const ToolStore& store);

// The check before the first storage operation a host serves a tool through this root: a damaged record
// goes aside (set_aside_damaged_record) and the root notes it for the host to tell. A check that fails is
// made again before the next operation. Run with the root's mutex held, once the request is allowed.
void set_aside_before_first_use(const ToolStore& store);

// Whether a record was set aside since the last call: the host tells the user once. Takes the mutex.
bool take_set_aside_notice(StorageRoot& root);

} // namespace nembra::capabilities
