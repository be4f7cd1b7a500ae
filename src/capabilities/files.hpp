// File capabilities: the host's table of files the user picked (a tool only ever sees a handle for
// them), chunked reads, atomic saves, and the file-system helpers that refuse links.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capabilities/names.hpp"
#include "capabilities/policy.hpp"
#include "platform/fd.hpp"
#include "platform/random.hpp"

namespace nembra::capabilities {

using Path = std::filesystem::path;

inline constexpr std::uint64_t kMaxFileBytes = 10'485'760;
inline constexpr std::uint64_t kMaxChunkBytes = 262'144;
inline constexpr std::size_t kMaxOpenFiles = 128;
inline constexpr std::uint64_t kOpenFileLifetimeMs = 300'000;

struct OpenFile {
    InstanceKey owner;
    platform::Fd file; // read only
    std::uint64_t expires_at = 0;
};

// One per host, shared by its operation threads.
class OpenFileTable {
public:
    explicit OpenFileTable(platform::RandomSource& random = platform::system_random()) : random(&random) {}
    std::mutex mutex;
    std::map<std::string, OpenFile, std::less<>> entries;
    platform::RandomSource* random;
};

// Fails when the path or an ancestor is a symbolic link; missing elements are skipped.
std::expected<void, std::string> reject_reparse_point(const Path& path);
// Opens a regular file without following a link at any level (EACCES for a link, folder or device).
std::expected<platform::Fd, int> open_no_reparse(const Path& path, bool write, bool create);
// Temporary file beside the target, flushed, then renamed over it; the target is never written in place
// and no temporary file is left behind on failure.
std::expected<void, std::string> replace_file_atomic(const Path& target, std::string_view bytes);

// {"backend","name","size"} or {"cancelled":true}.
std::expected<Json, NativeError> open_picked_file(OpenFileTable& table, const InstanceKey& instance,
                                                  const std::optional<Path>& chosen, std::uint64_t now);
// {"data_base64","eof","offset"}.
std::expected<Json, NativeError> read_file_chunk(OpenFileTable& table, const InstanceKey& instance,
                                                 std::string_view backend_id, std::uint64_t offset,
                                                 std::uint64_t length, std::uint64_t now);
// {"saved":true} or {"cancelled":true}.
std::expected<Json, NativeError> save_file(const std::optional<Path>& chosen, std::string_view bytes);
void close_instance_files(OpenFileTable& table, const InstanceKey& instance);

} // namespace nembra::capabilities
