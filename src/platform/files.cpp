/*
 * Reads, writes, moves, locks and removes files while refusing paths that pass through symbolic
 * links. Most operations first run check_not_link on the path, then walk to the parent folder with
 * open_dir_nofollow, and from there act through that folder's descriptor and a single name, so a
 * later change to the path above cannot redirect them. New content goes to a temporary file that
 * is synced and renamed into place. Failures come back as a Message, often with the failed call
 * and its errno. Two atomic hooks let tests inject errors or act just before a change to the disk.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/try.hpp"
#include "platform/fd.hpp"
#include "platform/random.hpp"
#include "platform/texts.hpp"

namespace nembra::platform {
namespace {

std::unexpected<Message> fail(std::string_view text) {
    return std::unexpected(Message(text));
}
// A refusal caused by a failed call: the sentence, with the call and the errno it left.
std::unexpected<Message> fail_call(std::string_view text, std::string_view operation) {
    // errno is read here, so nothing that may change it can run between the failed call and this
    // one.
    return std::unexpected(Message(text, operation, errno));
}

// A lexically absolute path; links are never resolved here.
Path absolute_of(const Path& path) {
    std::error_code ec;
    Path abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs;
}

// Drops trailing separators ("/a/b/" becomes "/a/b"): lstat of "link/" would follow the link.
Path without_trailing_separators(Path path) {
    // The second condition stops at "/", which has no file name and is its own parent; without it
    // the loop would not end.
    while (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

// Callers turn Link into the link refusal and the other values into a sentence of their own. No
// errno travels with it.
enum class WalkError { Link, Missing, Other };

bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A failed openat under `dir`: the link refusal when a link stands at the name, otherwise `text` with the
// errno the open left.
std::unexpected<Message> fail_open(int dir, const std::string& name, std::string_view text) {
    // Saved first, because the fstatat inside is_link_at may overwrite errno.
    const int err = errno;
    if (err == ELOOP && is_link_at(dir, name)) return fail(text::link_refused);
    return std::unexpected(Message(text, "openat", err));
}

// Opens a folder by walking from "/" one component at a time without following any link; with `create`,
// missing folders are made on the way. The descriptor is an O_PATH one: good for *at() calls only.
std::expected<Fd, WalkError> open_dir_nofollow(const Path& folder, bool create) {
    const Path abs = absolute_of(folder);
    // An empty path names no folder; walking its (empty) components would land on "/".
    if (!abs.is_absolute()) return std::unexpected(WalkError::Other);
    Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return std::unexpected(WalkError::Other);
    for (const auto& part : abs.relative_path()) {
        const std::string name = part.string();
        if (name.empty()) continue;
        for (int attempt = 0;; ++attempt) {
            // O_PATH needs no read permission on the folder itself, so the walk can pass through
            // folders the user may enter but not list.
            int fd = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                Fd next(fd);
                struct stat st {};
                // The type is read from the open descriptor rather than from the name, which could
                // point to something else by now.
                if (fstat(next.get(), &st) != 0) return std::unexpected(WalkError::Other);
                if (S_ISLNK(st.st_mode)) return std::unexpected(WalkError::Link);
                if (!S_ISDIR(st.st_mode)) return std::unexpected(WalkError::Other);
                // Closes the folder above, so the walk holds one level between steps however deep
                // the path is.
                current = std::move(next);
                break;
            }
            const int err = errno;
            // Each missing component gets one attempt at creation, then the open is repeated.
            // EEXIST means someone else made the entry in between; the repeated open decides
            // whether it is a real folder. If the name is missing again, the walk reports Missing
            // instead of looping.
            if (err == ENOENT && create && attempt == 0) {
                write_point("create_local_dir");
                if (mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                    return std::unexpected(WalkError::Other);
                continue;
            }
            // With O_DIRECTORY, a link and a plain file can both fail with ENOTDIR, so the entry
            // itself is examined to choose the right refusal.
            if (err == ENOTDIR || err == ELOOP)
                return std::unexpected(is_link_at(current.get(), name) ? WalkError::Link : WalkError::Other);
            return std::unexpected(err == ENOENT ? WalkError::Missing : WalkError::Other);
        }
    }
    return current;
}

// An open folder and one name inside it. An *at() call on the pair keeps acting in that same
// folder even if its path is renamed or replaced meanwhile.
struct Parent {
    Fd dir;
    std::string leaf;
};

std::expected<Parent, WalkError> open_parent(const Path& abs) {
    const std::string leaf = abs.filename().string();
    // "/" and paths ending in a separator have an empty leaf, and "." or ".." would name a folder
    // other than a child of the opened one.
    if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(WalkError::Other);
    auto dir = TRY(open_dir_nofollow(abs.parent_path(), false));
    return Parent{std::move(dir), leaf};
}

// Component-wise: "/a/bc" is not below "/a/b".
bool strictly_below(const Path& target, const Path& root) {
    if (!root.is_absolute()) return false; // an empty root bounds nothing
    // Both paths advance together. For root "/a/b" and target "/a/b/c" the parts "/", "a" and "b"
    // match and "c" is left over, so the answer is true; for target "/a/b" nothing is left over
    // and it is false.
    auto t = target.begin(), r = root.begin();
    for (; r != root.end(); ++r, ++t) {
        if (r->empty()) break; // a trailing separator of root (always the last element)
        if (t == target.end() || *t != *r) return false;
    }
    // An empty part comes from a trailing separator, so "/a/b/" does not count as below "/a/b".
    for (; t != target.end(); ++t)
        if (!t->empty()) return true;
    return false;
}

std::optional<Path> canonical_of(const Path& path) {
    // realpath resolves every link and needs the whole path to exist, so a missing target gives
    // nothing. It allocates the result with malloc, hence the free below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    Path out(resolved);
    std::free(resolved);
    return out;
}

// Removes `name` inside the folder `dir`. `top` marks the target itself: a link there (swapped in after
// the checks) is removed as a file and never followed; a link met inside the tree stops the removal.
std::expected<void, Message> remove_entry(int dir, const std::string& name, bool top) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_call(text::file_busy, "fstatat");
    if (S_ISLNK(st.st_mode) && !top) return fail(text::link_refused);
    // Anything but a folder is unlinked by name, which includes a link when it is the top entry;
    // unlinkat removes the link and leaves what it points to.
    if (!S_ISDIR(st.st_mode)) {
        write_point("remove_tree.file");
        if (unlinkat(dir, name.c_str(), 0) != 0) return fail_call(text::file_busy, "unlinkat");
        return {};
    }
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
        // The entry was a folder a moment ago, so either error means it was replaced since; the
        // second look only chooses the message.
        if (errno == ELOOP || errno == ENOTDIR)
            return fail(is_link_at(dir, name) ? text::link_refused : text::folder_busy);
        return fail_call(text::folder_busy, "openat");
    }
    // Names are collected before anything is removed, because POSIX does not say whether readdir
    // sees entries that change during a listing.
    std::vector<std::string> entries;
    {
        // Opens the same folder a second time: fdopendir takes over this descriptor and closedir
        // closes it, while `sub` stays open for the removals below.
        int listing_fd = ::openat(sub.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
        if (!listing) {
            const int err = errno;
            if (listing_fd >= 0) ::close(listing_fd);
            return std::unexpected(Message(text::folder_busy, "fdopendir", err));
        }
        for (;;) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end. Clearing it before each call is what tells the two apart.
            errno = 0;
            dirent* entry = readdir(listing);
            if (!entry) {
                const int err = errno;
                closedir(listing);
                if (err != 0) return std::unexpected(Message(text::file_busy, "readdir", err));
                break;
            }
            std::string entry_name = entry->d_name;
            if (entry_name != "." && entry_name != "..") entries.push_back(std::move(entry_name));
        }
    }
    // Depth first, with one folder descriptor open per level. The first failure stops the removal,
    // and what was already deleted stays deleted.
    for (const auto& entry : entries)
        if (auto r = remove_entry(sub.get(), entry, false); !r) return r;
    sub.reset();
    write_point("remove_tree.folder");
    // AT_REMOVEDIR takes only an empty folder, so an entry added after the listing makes this fail
    // instead of being lost.
    if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail_call(text::folder_busy, "unlinkat");
    return {};
}

bool is_lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Keeps empty parts: "a..b" split at '.' gives "a", "" and "b", and an empty input gives one empty
// part. The validators rely on this to reject doubled, leading and trailing separators. The parts
// are views into the input and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

bool is_numeric_identifier(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return false;
    // "0" is accepted, "01" is not.
    return s.size() == 1 || s[0] != '0';
}

bool fits_u64(std::string_view digits) {
    constexpr std::string_view kMax = "18446744073709551615";
    // At equal length, text order of digits is numeric order, so no conversion that could overflow
    // is needed: "18446744073709551616" fails on its last digit. This assumes no leading zeros,
    // which is_numeric_identifier has ruled out before the call.
    return digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
}

} // namespace

std::optional<TempFile> TempFile::create(int dir) {
    std::string name = "." + random_hex_id() + ".tmp";
    // O_EXCL makes the open fail if the name already exists, so another file's content is not
    // overwritten.
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) return std::nullopt;
    // The empty Fd means that `dir` is only borrowed: the caller must keep it open for as long as
    // the TempFile lives, since renaming and discarding go through it.
    return TempFile(dir, Fd(), std::move(name), std::move(fd));
}

std::optional<TempFile> TempFile::beside(const Path& target) {
    const Path folder = target.has_parent_path() ? target.parent_path() : Path(".");
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    auto temp = create(dir.get());
    if (!temp) return std::nullopt;
    // Hands over the descriptor that create only borrowed. Its number does not change in the move,
    // so the one already stored in the TempFile stays valid.
    temp->owned_dir_ = std::move(dir);
    return temp;
}

// Clearing pending_ in the source leaves one object responsible for the file; otherwise the
// destructor of the moved-from object would try to delete it.
TempFile::TempFile(TempFile&& o) noexcept
    : owned_dir_(std::move(o.owned_dir_)), dir_(o.dir_), name_(std::move(o.name_)), fd_(std::move(o.fd_)),
      pending_(std::exchange(o.pending_, false)) {}

TempFile::~TempFile() {
    discard();
}

// Renames within the one folder and replaces an existing file of that name in a single step. If
// the rename fails, pending_ stays set, so the destructor still removes the temporary file.
bool TempFile::keep_as(const std::string& leaf) {
    fd_.reset();
    if (renameat(dir_, name_.c_str(), dir_, leaf.c_str()) != 0) return false;
    pending_ = false;
    return true;
}

void TempFile::discard() {
    fd_.reset();
    // The flag is cleared as it is read, so a second call does nothing, and after a successful
    // keep_as the file stays.
    if (std::exchange(pending_, false)) unlinkat(dir_, name_.c_str(), 0);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked: if 4 of 10 are accepted, the loop goes on with
        // the other 6. On failure errno is left for the caller to report.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string Message::with_cause() const {
    if (operation_.empty()) return *this;
    // Gives "sentence (openat: reason)" when an errno was recorded, and "sentence (parse_url)"
    // when the number is 0.
    std::string out = *this + " (" + operation_;
    if (error_number_ != 0) out += std::string(": ") + std::strerror(error_number_);
    return out + ")";
}

namespace {
std::atomic<DiskFaultHook> disk_fault_hook{nullptr};

// The errno the test hook makes the operation fail with, or 0.
int injected_fault(std::string_view operation, const Path& path) {
    // Loaded once into a local, so that clearing the hook from another thread between the test and
    // the call cannot lead to a null call.
    auto hook = disk_fault_hook.load();
    return hook ? hook(operation, path) : 0;
}
} // namespace

void set_disk_fault_hook(DiskFaultHook hook) {
    disk_fault_hook.store(hook);
}

std::expected<PathKind, int> path_kind(const Path& path, bool follow_links) {
    if (int err = injected_fault("stat", path); err != 0) return std::unexpected(err);
    struct stat st {};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        // ENOTDIR means that a plain file stands where a parent folder should be, so nothing can
        // exist at the path. Other errors, such as a denied permission, are passed on, because
        // they do not show that the path is free. With follow_links, a link to a missing target
        // also counts as Nothing.
        if (errno == ENOENT || errno == ENOTDIR) return PathKind::Nothing;
        return std::unexpected(errno);
    }
    if (S_ISREG(st.st_mode)) return PathKind::File;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    if (S_ISLNK(st.st_mode)) return PathKind::Link;
    return PathKind::Other;
}

std::expected<std::vector<std::string>, int> list_folder(const Path& folder) {
    if (int err = injected_fault("list", folder); err != 0) return std::unexpected(err);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    DIR* listing = fdopendir(fd);
    // fdopendir takes the descriptor over only when it succeeds, so it is closed by hand on
    // failure and by closedir afterwards.
    if (!listing) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(listing);
        if (!entry) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Taken before closedir, which may overwrite it; 0 means the listing reached its end. The
    // names are in the order of the file system, not sorted.
    const int err = errno;
    closedir(listing);
    if (err != 0) return std::unexpected(err);
    return names;
}

std::expected<void, Message> check_not_link(const Path& path) {
    Path current = without_trailing_separators(absolute_of(path));
    // Climbs from the path to the root: "/a/b/c" is tested as "/a/b/c", "/a/b", "/a" and "/".
    // Components that do not exist pass, so the check also works for a path still to be created.
    for (;;) {
        auto kind = path_kind(current);
        if (!kind) return std::unexpected(Message(text::folder_unavailable, "lstat", kind.error()));
        if (*kind == PathKind::Link) return fail(text::link_refused);
        Path parent = current.parent_path();
        if (parent == current || parent.empty()) return {};
        current = std::move(parent);
    }
}

std::expected<void, Message> create_local_dir(const Path& folder) {
    // Checked before the walk so that no folder is created beneath a link, and again afterwards
    // because the path may have changed during the creation.
    if (auto r = check_not_link(folder); !r) return r;
    if (auto dir = open_dir_nofollow(folder, true); !dir)
        return fail(dir.error() == WalkError::Link ? text::link_refused : text::cannot_create_folder);
    return check_not_link(folder);
}

namespace {

std::expected<FileLock, Message> take_lock(const Path& folder, std::string_view name, int operation) {
    TRY(create_local_dir(folder));
    // The set has no '/', so the name cannot lead out of the folder.
    const bool valid_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '_' ||
               c == '-';
    });
    if (!valid_name) return fail(text::invalid_lock);
    const std::string leaf(name);
    TRY(check_not_link(folder / leaf));
    auto dir = open_dir_nofollow(folder, false);
    if (!dir) return fail(dir.error() == WalkError::Link ? text::link_refused : text::lock_unavailable);
    // An existing lock file is reused and its content left alone. O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the type check then refuses.
    Fd fd(::openat(dir->get(), leaf.c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) return fail_open(dir->get(), leaf, text::lock_unavailable);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail_call(text::lock_unavailable, "fstat");
    int rc;
    // With LOCK_NB a lock held elsewhere fails at once and is reported as busy; without it flock
    // waits, and a signal during the wait only starts the call again.
    do {
        rc = ::flock(fd.get(), operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail_call(text::busy, "flock");
    // The flock lock belongs to the open file, so it lasts as long as the descriptor that is
    // handed over here.
    return FileLock(std::move(fd));
}

} // namespace

std::expected<FileLock, Message> lock_file(const Path& folder, std::string_view name, bool shared) {
    return take_lock(folder, name, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
}

std::expected<FileLock, Message> wait_for_lock_file(const Path& folder, std::string_view name) {
    return take_lock(folder, name, LOCK_EX);
}

std::expected<std::string, Message> read_file_limited(const Path& path, std::uint64_t limit) {
    TRY(check_not_link(path));
    if (int err = injected_fault("read", path); err != 0)
        return std::unexpected(Message(text::unreadable, "read", err));
    auto parent = open_parent(absolute_of(path));
    if (!parent) return fail(parent.error() == WalkError::Link ? text::link_refused : text::unreadable);
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read.
    Fd fd(::openat(parent->dir.get(), parent->leaf.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail_open(parent->dir.get(), parent->leaf, text::unreadable);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail_call(text::unreadable, "fstat");
    // Asking for one byte beyond the limit shows that a file is too large without reading all of
    // it: with limit 10, a file of 10 bytes ends by itself and a larger one yields 11. At the
    // maximum value, adding 1 would wrap to 0 and nothing would be read.
    const std::uint64_t wanted = limit == UINT64_MAX ? limit : limit + 1;
    std::string out;
    // The size is only a hint (files grow and shrink); reserving is capped so a huge file cannot make the
    // first allocation fail.
    constexpr std::uint64_t kReserveCap = 64u << 20;
    out.reserve(
        static_cast<std::size_t>(std::min({static_cast<std::uint64_t>(st.st_size), limit, kReserveCap}) + 1));
    char chunk[65536];
    while (out.size() < wanted) {
        // Each request is cut to what is still wanted, so `out` does not grow past `wanted`.
        const std::size_t ask =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, wanted - out.size()));
        ssize_t n = ::read(fd.get(), chunk, ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_call(text::unreadable, "read");
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    // EFBIG tells the file's own size from a failure to reach it.
    if (out.size() > limit) return std::unexpected(Message(text::too_large, "read", EFBIG));
    return out;
}

std::expected<void, Message> write_file_atomic(const Path& target, std::string_view bytes) {
    const Path abs = absolute_of(target);
    const std::string leaf = abs.filename().string();
    if (leaf.empty() || leaf == "." || leaf == ".." || abs.parent_path() == abs)
        return fail(text::invalid_folder);
    const Path folder = abs.parent_path();
    if (auto r = create_local_dir(folder); !r) return r;
    auto dir = open_dir_nofollow(folder, false);
    if (!dir) return fail(dir.error() == WalkError::Link ? text::link_refused : text::write_impossible);

    // Every early return below discards the temporary file.
    write_point("write_file_atomic.temp");
    // Made in the target's own folder so that the rename stays within one file system. `dir` is
    // declared earlier and therefore outlives `temp`, which borrows it.
    auto temp = TempFile::create(dir->get());
    if (!temp) return fail_call(text::write_impossible, "openat");
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // target's name on an empty or partial file.
    if (!write_all(temp->fd(), bytes) || ::fsync(temp->fd()) != 0)
        return fail_call(text::write_check_space, "write");
    // Closed before the rename because close can still report a delayed write error, and at this
    // point the old file is untouched.
    if (!temp->close()) return fail_call(text::write_check_space, "close");
    // The target may have become a link while the data was being written, so it is checked again
    // just before it is replaced.
    if (auto r = check_not_link(abs); !r) return r;
    write_point("write_file_atomic.replace");
    if (!temp->keep_as(leaf)) return fail_call(text::save_impossible, "renameat");
    // Make the rename itself durable. The new content is in place either way, so a failure here (some
    // file systems cannot sync a folder) is not reported.
    if (Fd sync(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync) ::fsync(sync.get());
    return {};
}

std::expected<void, Message> remove_tree_within(const Path& root, const Path& target) {
    if (auto r = check_not_link(root); !r) return r;
    struct stat st {};
    // A target that is already gone counts as removed.
    if (::stat(absolute_of(target).c_str(), &st) != 0) return {};
    if (auto r = check_not_link(target); !r) return r;
    auto canonical_root = canonical_of(absolute_of(root));
    auto canonical_target = canonical_of(absolute_of(target));
    if (!canonical_root || !canonical_target) return fail(text::invalid_folder);
    // The root itself is refused too, since it is not strictly below itself.
    if (!strictly_below(*canonical_target, *canonical_root)) return fail(text::removal_outside_root);
    // Passes the resolved root, because remove_tree compares it as given with a resolved target.
    return remove_tree(*canonical_target, *canonical_root);
}

std::expected<void, Message> remove_tree(const Path& target, const Path& root) {
    if (auto r = check_not_link(target); !r) return r;
    auto canonical = canonical_of(absolute_of(target));
    if (!canonical) return fail(text::invalid_folder);
    // The root is the bound as given: resolving it could move the bound through a link.
    if (!strictly_below(*canonical, absolute_of(root))) return fail(text::removal_refused);
    // Walks the resolved path again without following links; from here on the removal works from
    // the parent's descriptor and not from the path.
    auto parent = open_parent(*canonical);
    if (!parent) return fail(parent.error() == WalkError::Link ? text::link_refused : text::file_busy);
    return remove_entry(parent->dir.get(), parent->leaf, true);
}

std::string random_hex_id() {
    return random_hex(16);
}

bool is_tool_id(std::string_view id) {
    if (id.size() < 3 || id.size() > 64) return false;
    // "json-tool" passes, while "-ab", "a--b" and "Abc" fail. With no '.' or '/' allowed, an
    // accepted id is a single ordinary folder name.
    for (auto run : split(id, '-'))
        if (run.empty() || !std::all_of(run.begin(), run.end(), is_lower_alnum)) return false;
    return true;
}

std::optional<ToolId> ToolId::make(std::string_view id) {
    if (!is_tool_id(id)) return std::nullopt;
    return ToolId(id);
}

namespace {

bool semver_form(std::string_view version, bool u64_numbers) {
    if (version.empty()) return false;
    std::string_view build, pre;
    // The build part is cut off first because it may contain '-'. "1.2.3-rc.1+a-b" gives build
    // "a-b", then pre-release "rc.1", then core "1.2.3".
    if (auto plus = version.find('+'); plus != std::string_view::npos) {
        build = version.substr(plus + 1);
        version = version.substr(0, plus);
        if (build.empty()) return false;
        for (auto id : split(build, '.'))
            if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    }
    // Only the first '-' separates; later ones belong to the pre-release, so "1.0.0-a-b" has the
    // pre-release "a-b".
    if (auto dash = version.find('-'); dash != std::string_view::npos) {
        pre = version.substr(dash + 1);
        version = version.substr(0, dash);
        if (pre.empty()) return false;
        for (auto id : split(pre, '.')) {
            if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
            // A pre-release identifier made only of digits may not start with an extra zero: "01"
            // fails, while "0a1" passes because it contains a letter.
            if (std::all_of(id.begin(), id.end(), is_digit) && !is_numeric_identifier(id)) return false;
        }
    }
    auto core = split(version, '.');
    if (core.size() != 3) return false;
    // The 64-bit bound covers the three core numbers only; numbers in the pre-release may be
    // longer.
    for (auto part : core)
        if (!is_numeric_identifier(part) || (u64_numbers && !fits_u64(part))) return false;
    return true;
}

} // namespace

bool is_semantic_version(std::string_view version) {
    return version.size() <= 128 && semver_form(version, true);
}

bool is_semver(std::string_view version) {
    return semver_form(version, false);
}

std::expected<Path, Message> check_tool_identity(const Path& data_dir, std::string_view tool_id,
                                                 std::string_view version) {
    auto id = ToolId::make(tool_id);
    if (!id) return fail(text::invalid_tool_identity);
    return check_tool_identity(data_dir, *id, version);
}

// The ToolId was checked when make built it, so only the version is validated here.
std::expected<Path, Message> check_tool_identity(const Path& data_dir, const ToolId& tool_id,
                                                 std::string_view version) {
    if (!is_semantic_version(version)) return fail(text::invalid_tool_identity);
    // Neither the id nor the version can contain '/', and a valid version starts with three
    // numbers and so cannot be "..". The result therefore stays below "installed". The folder need
    // not exist.
    Path folder = data_dir / "installed" / tool_id.str() / std::string(version);
    TRY(check_not_link(folder));
    return folder;
}

std::optional<std::uint64_t> free_space(const Path& path) {
    struct statvfs info {};
    if (::statvfs(absolute_of(path).c_str(), &info) != 0) return std::nullopt;
    // Counts blocks open to ordinary users, leaving out the reserve for root, in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4,096,000. The path must exist, otherwise there is
    // no answer.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

namespace {
std::atomic<WritePointHook> write_point_hook{nullptr};
} // namespace

void set_write_point_hook(WritePointHook hook) {
    write_point_hook.store(hook);
}

// Called just before a step that changes the disk, with a name for that step; without a hook it
// does nothing.
void write_point(std::string_view point) {
    if (auto hook = write_point_hook.load()) hook(point);
}

std::expected<void, Message> move_no_replace(const Path& from, const Path& to) {
    if (auto r = check_not_link(from); !r) return r;
    if (auto r = check_not_link(to); !r) return r;
    auto source = open_parent(absolute_of(from));
    if (!source) return fail(source.error() == WalkError::Link ? text::link_refused : text::save_impossible);
    auto target = open_parent(absolute_of(to));
    if (!target) return fail(target.error() == WalkError::Link ? text::link_refused : text::save_impossible);
    write_point("move_no_replace");
    // The kernel tests for an existing target and renames in one step, so a file that appears at
    // the last moment is not overwritten. On failure the source stays where it was, including when
    // the two folders are on different file systems.
    if (renameat2(source->dir.get(), source->leaf.c_str(), target->dir.get(), target->leaf.c_str(),
                  RENAME_NOREPLACE) != 0)
        return fail(text::save_impossible);
    // Make the move durable in both folders; the move itself already happened.
    for (int dir : {source->dir.get(), target->dir.get()})
        if (Fd sync(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync) ::fsync(sync.get());
    return {};
}

std::expected<Path, Message> set_aside(const Path& path) {
    const Path abs = absolute_of(path);
    // Only the folders above are checked: the entry itself may be a link, and this function can
    // move such a link out of the way.
    if (auto r = check_not_link(abs.parent_path()); !r) return std::unexpected(r.error());
    auto parent = open_parent(abs);
    if (!parent) return fail(parent.error() == WalkError::Link ? text::link_refused : text::save_impossible);
    // "trust.json" becomes "trust.json.damaged-" followed by at most 16 random characters, in the
    // same folder.
    const std::string aside = parent->leaf + ".damaged-" + random_hex_id().substr(0, 16);
    write_point("set_aside");
    // renameat2 moves the entry itself: a link is renamed, never followed.
    if (renameat2(parent->dir.get(), parent->leaf.c_str(), parent->dir.get(), aside.c_str(),
                  RENAME_NOREPLACE) != 0)
        return fail_call(text::save_impossible, "renameat2");
    if (Fd sync(::openat(parent->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync)
        ::fsync(sync.get());
    return abs.parent_path() / aside;
}

std::expected<void, Message> write_file_after_set_aside(const Path& path, std::string_view bytes,
                                                        const DamageCheck& damaged) {
    auto kind = path_kind(path);
    if (!kind) return std::unexpected(Message(text::unreadable, "lstat", kind.error()));
    // When a damage check is given, it alone decides; without one, anything but a regular file is
    // set aside, links included. An error from the check or from the move returns before anything
    // is written. An entry that is kept goes on to write_file_atomic, which replaces a file but
    // refuses a link.
    if (*kind != PathKind::Nothing && (damaged ? TRY(damaged(path)) : *kind != PathKind::File))
        TRY(set_aside(path));
    return write_file_atomic(path, bytes);
}

std::expected<void, Message> remove_file(const Path& path) {
    if (auto r = check_not_link(path); !r) return r;
    auto parent = open_parent(absolute_of(path));
    if (!parent) return fail(parent.error() == WalkError::Link ? text::link_refused : text::file_busy);
    struct stat st {};
    // Folders are refused, and unlike in remove_tree_within a missing file is an error.
    if (fstatat(parent->dir.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode))
        return fail(text::file_busy);
    write_point("remove_file");
    if (unlinkat(parent->dir.get(), parent->leaf.c_str(), 0) != 0)
        return fail_call(text::file_busy, "unlinkat");
    return {};
}

} // namespace nembra::platform
