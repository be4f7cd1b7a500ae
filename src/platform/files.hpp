// Local file helpers: the data folder's file-system policy in one place.
//
// - No path that passes through a symbolic link, at any depth up to "/", is read, written, locked,
//   created or removed. Beyond the component walk, every open goes component by component from "/"
//   with O_NOFOLLOW, so a link swapped in after the check is refused too.
// - Every read names its byte limit.
// - Files are replaced whole: temporary file beside the target, fsync, rename, fsync of the folder.
// - Exclusion uses non-blocking flock on lock files; the lock lives as long as its FileLock.
// - Recursive removal happens only strictly inside a folder named by the caller.
//
// Every failure is one French sentence (texts.hpp) with the failed call and its errno beneath it
// (message.hpp). The operations block: run them in blocking jobs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/message.hpp"

namespace nembra::platform {

using Path = std::filesystem::path;

// An open, locked lock file. Moving transfers the lock; destruction (or the end of the process) releases it.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}

    bool held() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // Releases the lock early (closing the file ends its flock).
    void release() { fd_.reset(); }

private:
    Fd fd_;
};

// A temporary file beside its target, removed unless kept: keep_as() renames it over the target in the
// same folder; discard() or destruction closes and unlinks it.
class TempFile {
public:
    // In the open folder `dir`, which must outlive the file.
    static std::optional<TempFile> create(int dir);
    // In the folder of `target`, opened by its path: links on the way are followed (for caches and for
    // files the user chose, not for the data folder).
    static std::optional<TempFile> beside(const Path& target);
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    // Closes the file; false when close reports a delayed write error.
    bool close() { return fd_.close(); }
    // Renames the file to `leaf` in its folder; once it succeeds there is nothing left to discard.
    bool keep_as(const std::string& leaf);
    void discard();

private:
    TempFile(int dir, Fd owned_dir, std::string name, Fd fd)
        : owned_dir_(std::move(owned_dir)), dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
    Fd owned_dir_; // the folder when beside() opened it
    int dir_;
    std::string name_;
    Fd fd_;
    bool pending_ = true;
};

// Writes every byte, resuming after interrupted and partial writes; false on a write error.
bool write_all(int fd, std::string_view bytes);

// What stands at a path.
enum class PathKind { Nothing, File, Folder, Link, Other };

// What stands at the path itself (a link there is not followed unless `follow_links`). A path that does
// not exist (ENOENT, ENOTDIR) has Nothing; any other failure (EACCES, EIO, ...) gives its errno, since
// then nothing can be said of what stands there.
std::expected<PathKind, int> path_kind(const Path& path, bool follow_links = false);

// The names of a folder's entries ("." and ".." left out), the folder opened without following a link at
// its place. Fails with the errno of the open or of a listing that stopped midway: the names are all
// there or none is given.
std::expected<std::vector<std::string>, int> list_folder(const Path& folder);

// Succeeds when neither the path nor any ancestor up to "/" is a symbolic link. Missing elements are
// skipped, so the check can come before a file or folder is created. A relative path is taken from the
// current folder, whose ancestors are checked too.
std::expected<void, Message> check_not_link(const Path& path);

// Creates the folder and its missing parents (existing ones are fine), refusing links.
std::expected<void, Message> create_local_dir(const Path& folder);

// Creates the folder when needed and takes a shared or exclusive lock on folder/name without waiting.
// The name may hold only ASCII letters, digits, ".", "_" and "-".
std::expected<FileLock, Message> lock_file(const Path& folder, std::string_view name, bool shared);
// The same, exclusive, waiting while another holder keeps it: only for locks held over a few reads and
// renames that never wait for anything else.
std::expected<FileLock, Message> wait_for_lock_file(const Path& folder, std::string_view name);

// The whole content of a regular file of at most `limit` bytes.
std::expected<std::string, Message> read_file_limited(const Path& path, std::uint64_t limit);

// Replaces the target whole. On failure the target keeps its previous content (or stays absent) and no
// temporary file is left behind.
std::expected<void, Message> write_file_atomic(const Path& target, std::string_view bytes);

// Removes target and everything below it, provided it lies strictly below root. A missing target is a
// success that removes nothing.
std::expected<void, Message> remove_tree_within(const Path& root, const Path& target);

// Removes target depth first, provided its canonical form lies strictly below root as given (root is
// not resolved). A link found inside stops the removal; what was removed before stays removed.
std::expected<void, Message> remove_tree(const Path& target, const Path& root);

// 16 bytes from the system random source as 32 lower-case hex digits.
std::string random_hex_id();

using common::to_hex_lower;

// 3 to 64 bytes of runs of a-z and 0-9 joined by single hyphens.
bool is_tool_id(std::string_view id);

// A tool id that passed is_tool_id. make() is the only way in, so a function that takes a ToolId has
// nothing left to check: an id is checked once where it enters (an argument, a file read, a folder
// name) and travels as a ToolId below that.
class ToolId {
public:
    static std::optional<ToolId> make(std::string_view id);

    const std::string& str() const { return id_; }
    std::string_view view() const { return id_; }

    friend auto operator<=>(const ToolId&, const ToolId&) = default;
    friend bool operator==(const ToolId&, const ToolId&) = default;
    friend bool operator==(const ToolId& a, std::string_view b) { return a.id_ == b; }

private:
    explicit ToolId(std::string_view id) : id_(id) {}
    std::string id_;
};
// A semantic version (Semantic Versioning 2.0.0) of at most 128 bytes whose numbers fit 64 bits: the form
// of a tool's version.
bool is_semantic_version(std::string_view version);
// A semantic version of any length, as version comparisons read it.
bool is_semver(std::string_view version);

// The version folder data_dir/installed/<tool id>/<version> (which need not exist), after checking the
// id, the version and the path for links.
std::expected<Path, Message> check_tool_identity(const Path& data_dir, std::string_view tool_id,
                                                 std::string_view version);
// The same for an id already checked: the version and the path for links.
std::expected<Path, Message> check_tool_identity(const Path& data_dir, const ToolId& tool_id,
                                                 std::string_view version);

// Bytes available to the user on the volume holding path, or nothing when it cannot be asked.
std::optional<std::uint64_t> free_space(const Path& path);

// Moves a file or folder in one step (renameat2 with RENAME_NOREPLACE, parents opened without following
// links). Fails, rather than replaces or copies, when the destination exists or lies on another volume:
// a plain rename would silently replace an empty folder.
std::expected<void, Message> move_no_replace(const Path& from, const Path& to);

// Renames a damaged entry (a file, a folder or a link, which is not followed) to a free sibling name
// "<name>.damaged-<16 hex>" and gives that path; nothing is deleted. The parents must not be links.
std::expected<Path, Message> set_aside(const Path& path);

// Whether what stands at a path must be set aside rather than written over (it holds what cannot be
// rebuilt, say); a failure to tell stops the write.
using DamageCheck = std::function<std::expected<bool, Message>(const Path& path)>;

// Replaces the file whole (write_file_atomic), first setting aside (set_aside) what stands in its place and
// must not be written over: a link, a folder or anything but a plain file, or with `damaged` whatever that
// check says of the entry there.
std::expected<void, Message> write_file_after_set_aside(const Path& path, std::string_view bytes,
                                                        const DamageCheck& damaged = {});

// Deletes one file (never a folder), without following a link at its place. A missing file is a failure.
std::expected<void, Message> remove_file(const Path& path);

// Crash-test seam. Every helper above that changes the disk (folder creation, atomic write, move,
// removal) calls write_point with the name of the step just before taking it; callers that change the
// disk in other ways call it too. Without a hook it does nothing. The hook is process-wide: tests set it
// in a child process to count the points or to stop the process at one of them.
using WritePointHook = void (*)(std::string_view point);
void set_write_point_hook(WritePointHook hook);
void write_point(std::string_view point);

// Test seam for a disk that cannot be reached for a moment. path_kind ("stat"), list_folder ("list") and
// read_file_limited ("read") ask the hook first; a non-zero errno it gives is taken as the call's own
// failure. Without a hook nothing fails. Process-wide, like the write point hook.
using DiskFaultHook = int (*)(std::string_view operation, const Path& path);
void set_disk_fault_hook(DiskFaultHook hook);

} // namespace nembra::platform
