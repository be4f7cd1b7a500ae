/*
 * Opens files the user picked, reads them in chunks and saves bytes to a chosen path, answering in
 * JSON. open_picked_file keeps the descriptor in the table under a random id, and read_file_chunk
 * finds it by that id, so reads stay on the file that was opened even if its path later names
 * another. The table's mutex covers each use of the entries, including the read itself, so an
 * entry cannot be closed in mid-read.
 */
#include "capabilities/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capabilities/texts.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "verify/primitives.hpp"

namespace nembra::capabilities {

std::expected<void, std::string> reject_reparse_point(const Path& path) {
    return platform::check_not_link(path);
}

// The path check covers the ancestors, O_NOFOLLOW the last element at the moment of opening.
std::expected<platform::Fd, int> open_no_reparse(const Path& path, bool write, bool create) {
    if (!reject_reparse_point(path)) return std::unexpected(EACCES);
    int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (create) flags |= O_CREAT;
    int fd = ::open(path.c_str(), flags, 0600);
    // O_NOFOLLOW reports a link as ELOOP; callers get the same EACCES as from the path check.
    if (fd < 0) return std::unexpected(errno == ELOOP ? EACCES : errno);
    platform::Fd file(fd);
    // Asks the descriptor, not the path, so the answer is about the file actually opened.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EACCES);
    // Back to blocking reads: O_NONBLOCK only kept a FIFO from stalling the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

std::expected<void, std::string> replace_file_atomic(const Path& target, std::string_view bytes) {
    return platform::write_file_atomic(target, bytes);
}

namespace {

std::optional<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

} // namespace

// No chosen path means the user cancelled, which is a result and not an error. The file is opened
// and measured before the lock is taken, so a slow disk does not hold up other readers.
std::expected<Json, NativeError> open_picked_file(OpenFileTable& table, const InstanceKey& instance,
                                                  const std::optional<Path>& chosen, std::uint64_t now) {
    if (!chosen) return Json{{"cancelled", true}};
    auto file = open_no_reparse(*chosen, false, false);
    if (!file) return std::unexpected(NativeError::Denied);
    auto size = file_size(file->get());
    if (!size) return std::unexpected(NativeError::Unavailable);
    if (*size > kMaxFileBytes) return std::unexpected(NativeError::Quota);

    std::lock_guard lock(table.mutex);
    // Expired entries go before the count, so stale handles do not use up the 128 places.
    std::erase_if(table.entries, [&](const auto& e) { return now >= e.second.expires_at; });
    if (table.entries.size() >= kMaxOpenFiles) return std::unexpected(NativeError::Quota);
    std::string id = platform::random_identifier(*table.random);
    // The deadline is fixed here and reading does not extend it: opened at 1,000,000, the handle
    // works at 1,299,999 and is invalid at 1,300,000.
    table.entries.insert_or_assign(
        id, OpenFile{instance, std::move(*file), saturating_add(now, kOpenFileLifetimeMs)});
    // Only the last path element is given out. JSON text must be UTF-8, which a file name on Linux
    // need not be.
    std::string name = chosen->filename().string();
    if (!common::is_valid_utf8(name)) name = std::string(text::kFallbackFileName);
    return Json{{"backend", id}, {"name", name}, {"size", *size}};
}

std::expected<Json, NativeError> read_file_chunk(OpenFileTable& table, const InstanceKey& instance,
                                                 std::string_view backend_id, std::uint64_t offset,
                                                 std::uint64_t length, std::uint64_t now) {
    // Bounds the buffer allocated below.
    if (length == 0 || length > kMaxChunkBytes) return std::unexpected(NativeError::Quota);
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(backend_id);
    if (it == table.entries.end()) return std::unexpected(NativeError::InvalidHandle);
    // Another instance's handle and an expired one give the same error as an unknown id.
    if (!(it->second.owner == instance) || now >= it->second.expires_at)
        return std::unexpected(NativeError::InvalidHandle);
    int fd = it->second.file.get();
    // Measured again because the file may have changed since it was opened. An offset equal to the
    // size is allowed and gives an empty chunk with eof true.
    auto size = file_size(fd);
    if (!size) return std::unexpected(NativeError::Unavailable);
    if (*size > kMaxFileBytes || offset > *size) return std::unexpected(NativeError::Quota);
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        // pread leaves the shared file position alone, and the loop gathers short reads until the
        // chunk is full or the file ends.
        ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(NativeError::Unavailable);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // For a file of 300,000 bytes, the chunk at 0 ends at 262,144 and eof is false; the one at
    // 262,144 gets 37,856 bytes and eof is true.
    return Json{{"data_base64", verify::encode_base64(verify::as_bytes(bytes))},
                {"eof", offset + got >= *size},
                {"offset", offset}};
}

// Size is judged first, so oversized content gives Quota even if the user cancelled.
std::expected<Json, NativeError> save_file(const std::optional<Path>& chosen, std::string_view bytes) {
    if (bytes.size() > kMaxFileBytes) return std::unexpected(NativeError::Quota);
    if (!chosen) return Json{{"cancelled", true}};
    if (!replace_file_atomic(*chosen, bytes)) return std::unexpected(NativeError::Denied);
    return Json{{"saved", true}};
}

void close_instance_files(OpenFileTable& table, const InstanceKey& instance) {
    std::lock_guard lock(table.mutex);
    std::erase_if(table.entries, [&](const auto& e) { return e.second.owner == instance; });
}

} // namespace nembra::capabilities
