/*
 * Runs the file functions against a real temporary folder that the fixture makes for each test and
 * removes afterwards. A typical test lays out files with put(), calls a function, compares its
 * error with a sentence from text::, and then looks at the disk with get() and names() to show
 * that nothing else changed or stayed behind. Where another process or a process-wide limit is
 * needed, the test forks and the child answers through its exit status, leaving by _exit so that
 * it never runs the fixture's clean-up. Two tests install hooks, one to record changes and one to
 * fake disk errors, and put nullptr back when done.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/texts.hpp"

using namespace nembra::platform;
namespace fs = std::filesystem;

namespace {

class LocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nembra-files-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so the text must be writable, and
        // afterwards it holds the real folder name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner's rights back first, since a folder without them could not be emptied.
        // The error_code forms keep a failed clean-up from throwing.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    // Makes the parent folders as needed and replaces any earlier content, so a test can lay out a
    // deep path in one call.
    static void put(const fs::path& path, std::string_view content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty text, so where absence matters the tests ask
    // fs::exists() or names() instead.
    static std::string get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Names in a folder, to find temporary files left behind.
    static std::set<std::string> names(const fs::path& folder) {
        // A set, because directory_iterator gives no particular order.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            out.insert(e.path().filename().string());
        return out;
    }

    fs::path root;
};

std::string msg(std::string_view t) {
    return std::string(t);
}

} // namespace

TEST_F(LocalFiles, ReadsUpToTheLimitAndNoFurther) {
    // 100 bytes pass a limit of 100 and fail a limit of 99: the limit itself is still allowed.
    put(root / "f", std::string(100, 'x'));
    auto exact = read_file_limited(root / "f", 100);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), 100u);
    EXPECT_EQ(read_file_limited(root / "f", 99).error(), msg(text::too_large));
    // The largest limit must work as well; adding one to it to detect a longer file would wrap
    // round to 0.
    EXPECT_EQ(read_file_limited(root / "f", UINT64_MAX)->size(), 100u);
    put(root / "empty", "");
    EXPECT_EQ(read_file_limited(root / "empty", 0).value(), "");

    // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so the
    // read has to refuse it without waiting.
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    for (const auto& path : {root, root / "missing", root / "fifo", root / "missing" / "deeper"})
        EXPECT_EQ(read_file_limited(path, 1024).error(), msg(text::unreadable)) << path;
}

TEST_F(LocalFiles, RefusesEveryOperationThroughALinkedFolder) {
    // The link sits in the middle of the path: "linked" points to "real", while "data" and "file"
    // below it are ordinary. Looking at the last element alone would not notice it.
    fs::create_directories(root / "real" / "data");
    put(root / "real" / "data" / "file", "secret");
    fs::create_directory_symlink(root / "real", root / "linked");
    const fs::path data = root / "linked" / "data";
    const std::string refused = msg(text::link_refused);

    EXPECT_EQ(check_not_link(data / "file").error(), refused);
    // The link comes before the missing elements, so the answer is a refusal and not "missing".
    EXPECT_EQ(check_not_link(data / "not" / "there" / "yet").error(), refused);
    EXPECT_EQ(read_file_limited(data / "file", 1024).error(), refused);
    EXPECT_EQ(write_file_atomic(data / "file", "changed").error(), refused);
    EXPECT_EQ(create_local_dir(data / "new").error(), refused);
    EXPECT_EQ(lock_file(data, "library.lock", false).error(), refused);
    EXPECT_EQ(remove_tree_within(root / "linked", data).error(), refused);
    // Here the root itself is free of links, and the link lies between it and the folder to
    // remove.
    EXPECT_EQ(remove_tree_within(root, data).error(), refused);
    EXPECT_EQ(check_tool_identity(root / "linked", "a1-b2", "1.2.3").error(), refused);

    // A linked file is refused too, and what it points at is untouched.
    fs::create_symlink(root / "real" / "data" / "file", root / "real" / "alias");
    EXPECT_EQ(read_file_limited(root / "real" / "alias", 1024).error(), refused);
    EXPECT_EQ(write_file_atomic(root / "real" / "alias", "changed").error(), refused);
    // A link as the lock file would put the lock on another file, so it is refused like a linked
    // folder.
    EXPECT_EQ(lock_file(root / "real", "alias", true).error(), refused);

    EXPECT_EQ(get(root / "real" / "data" / "file"), "secret");
    // The write to the linked target failed after its temporary file was made: none stays.
    EXPECT_EQ(names(root / "real"), (std::set<std::string>{"alias", "data"}));
    // Neither call created anything behind the link before refusing.
    EXPECT_FALSE(fs::exists(root / "real" / "data" / "new"));
    EXPECT_FALSE(fs::exists(root / "real" / "data" / "library.lock"));
}

TEST_F(LocalFiles, MissingElementsPassTheLinkCheck) {
    EXPECT_TRUE(check_not_link(root / "a" / "b" / "c").has_value());
    // Joining an empty element leaves a trailing "/", which must not change the result.
    EXPECT_TRUE(check_not_link(root / "a" / "b" / "c" / "").has_value());
    ASSERT_TRUE(create_local_dir(root / "a" / "b" / "c").has_value());
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    EXPECT_TRUE(create_local_dir(root / "a" / "b" / "c").has_value()); // existing is fine
    put(root / "file", "x");
    // "file" is a plain file, so no folder can be made below it.
    EXPECT_EQ(create_local_dir(root / "file" / "sub").error(), msg(text::cannot_create_folder));
    // An element whose attributes cannot be read (here: a name too long for the system) is no "missing".
    EXPECT_EQ(check_not_link(root / std::string(300, 'n') / "x").error(), msg(text::folder_unavailable));
}

// An empty path names no folder: nothing may land in "/" (an empty data folder setting is allowed).
TEST(LocalFilesEmptyPath, NamesNoFolder) {
    EXPECT_EQ(create_local_dir("").error(), msg(text::cannot_create_folder));
    // Joining "/" and the name after an empty folder would place the lock in the root of the file
    // system, hence the check that follows.
    EXPECT_EQ(lock_file("", "nembra-empty-path-test.lock", true).error(), msg(text::cannot_create_folder));
    EXPECT_FALSE(fs::exists("/nembra-empty-path-test.lock"));
    EXPECT_EQ(write_file_atomic("", "x").error(), msg(text::invalid_folder));
    EXPECT_EQ(read_file_limited("", 16).error(), msg(text::unreadable));
}

TEST_F(LocalFiles, FailuresCarryTheirCauseBeneathTheSentence) {
    auto missing = read_file_limited(root / "missing", 1024);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), msg(text::unreadable));
    // The caller sees the sentence, while the failed call and its errno travel with it for logs.
    EXPECT_EQ(missing.error().operation(), "openat");
    EXPECT_EQ(missing.error().error_number(), ENOENT);
    EXPECT_NE(missing.error().with_cause().find("openat: "), std::string::npos);

    auto held = lock_file(root, "a.lock", false);
    ASSERT_TRUE(held);
    // flock locks belong to the open file, not to the process, so a second open conflicts even
    // within one process.
    auto busy = lock_file(root, "a.lock", false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), msg(text::busy));
    EXPECT_EQ(busy.error().operation(), "flock");
    // The lock is tried without waiting: a held lock gives an error at once.
    EXPECT_EQ(busy.error().error_number(), EWOULDBLOCK);

    // A refusal that is not a failed call has no cause, and a caller whose error is the sentence keeps
    // only the sentence.
    auto named = lock_file(root, "../x", false);
    ASSERT_FALSE(named);
    EXPECT_TRUE(named.error().operation().empty());
    EXPECT_EQ(named.error().error_number(), 0);
    // Converting the error to a string keeps the sentence and drops operation and errno.
    std::expected<void, std::string> edge = std::unexpected(busy.error());
    EXPECT_EQ(edge.error(), msg(text::busy));
}

TEST_F(LocalFiles, SharedLocksCoexistAndExclusiveOnesConflict) {
    const std::string busy = msg(text::busy);
    // The last argument chooses the kind of lock: true for shared, false for exclusive. The
    // "leases" folder does not exist yet and is made by the call.
    auto first = lock_file(root / "leases", "tool.lock", true);
    auto second = lock_file(root / "leases", "tool.lock", true);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // Without close-on-exec, a program started meanwhile would inherit the descriptor and could
    // keep the lock held after its owner is gone.
    EXPECT_TRUE(fcntl(first->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(lock_file(root / "leases", "tool.lock", false).error(), busy);
    // One of two shared locks is gone; the other still keeps an exclusive one out.
    first->release();
    EXPECT_EQ(lock_file(root / "leases", "tool.lock", false).error(), busy);
    *second = FileLock();
    // Assigning an empty FileLock over the second one released it too, so the exclusive lock is
    // now free to take.
    auto exclusive = lock_file(root / "leases", "tool.lock", false);
    ASSERT_TRUE(exclusive.has_value());
    EXPECT_EQ(lock_file(root / "leases", "tool.lock", true).error(), busy);
    // The file serves for locking alone and nothing is written into it.
    EXPECT_EQ(fs::file_size(root / "leases" / "tool.lock"), 0u);
}

TEST_F(LocalFiles, LocksExcludeAnotherProcess) {
    // In each pair index 0 is the reading end and index 1 the writing end. The one-byte messages
    // set the order: the child holds its lock and sends L, the parent sees it busy and sends g,
    // the child releases and sends R, the parent takes both locks and sends g, and the child tries
    // other.lock.
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child holds library.lock until the parent says so, then reports whether it can take the
        // parent's lock.
        auto lock = lock_file(root, "library.lock", false);
        char c = lock ? 'L' : 'E';
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        // Released before R is sent; otherwise the parent could try the lock too early and find it
        // busy.
        if (lock) lock->release();
        (void)!write(to_parent[1], "R", 1);
        (void)!read(to_child[0], &c, 1);
        // Even a shared lock must fail while the parent holds the exclusive one.
        auto other = lock_file(root, "other.lock", true);
        // The error is looked at only when there is one.
        _exit(!other && other.error() == text::busy ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    EXPECT_EQ(lock_file(root, "library.lock", false).error(), msg(text::busy));
    EXPECT_EQ(lock_file(root, "library.lock", true).error(), msg(text::busy));
    // One byte of "go" is sent; the child waits for a byte and ignores which.
    ASSERT_EQ(write(to_child[1], "go", 1), 1);
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    auto mine = lock_file(root, "library.lock", false);
    EXPECT_TRUE(mine.has_value());
    auto other = lock_file(root, "other.lock", false);
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(write(to_child[1], "go", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        close(fd);
}

TEST_F(LocalFiles, LockNamesAreChecked) {
    // A space, a slash, an empty name, a letter outside ASCII and a backslash are each refused.
    for (std::string_view name : {"a b.lock", "a/b.lock", "", "é.lock", "x\\y"}) {
        EXPECT_EQ(lock_file(root / "sessions", name, false).error(), msg(text::invalid_lock)) << name;
    }
    // The folder is made even though the names were refused, but no lock file appears in it.
    EXPECT_TRUE(fs::is_directory(root / "sessions"));
    EXPECT_TRUE(fs::is_empty(root / "sessions"));
    // Letters of both cases, digits, "_", "." and "-" are accepted.
    EXPECT_TRUE(lock_file(root / "sessions", "Tool_1.lock-x", false).has_value());
}

TEST_F(LocalFiles, AtomicWritesReplaceWholeAndLeaveNothingBehind) {
    const fs::path target = root / "new" / "folder" / "library.json";
    // "new" and "folder" do not exist yet; the write makes them.
    ASSERT_TRUE(write_file_atomic(target, "first").has_value());
    EXPECT_EQ(get(target), "first");
    ASSERT_TRUE(write_file_atomic(target, "second, longer").has_value());
    // Shorter content, here none at all, must leave no rest of the longer text.
    ASSERT_TRUE(write_file_atomic(target, "").has_value());
    EXPECT_EQ(get(target), "");
    EXPECT_EQ(names(target.parent_path()), std::set<std::string>{"library.json"});

    // "/" and a path ending in "/" name no file, so there is nothing to write to. The last check
    // in this test also shows that "dir" was not created.
    EXPECT_EQ(write_file_atomic("/", "x").error(), msg(text::invalid_folder));
    EXPECT_EQ(write_file_atomic(root / "dir" / "", "x").error(), msg(text::invalid_folder));

    // The move fails over a folder that is not empty; no temporary file stays.
    put(root / "busy" / "inside", "x");
    EXPECT_EQ(write_file_atomic(root / "busy", "x").error(), msg(text::save_impossible));
    // The folder to look in is the target's parent, here root, where a leftover temporary file
    // would show up.
    EXPECT_EQ(names(root), (std::set<std::string>{"busy", "new"}));
}

TEST_F(LocalFiles, AFailedWriteKeepsTheOldContent) {
    const fs::path target = root / "state.json";
    put(target, "old content");
    // The limit below applies to a whole process and, once lowered, is not simply raised again, so
    // it is set in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit makes the write fail part-way, as a full disk would.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // 1 << 20 is 1,048,576 bytes, far over the 4096 allowed, so some data may be written
        // before the failure.
        auto r = write_file_atomic(target, std::string(1 << 20, 'n'));
        _exit(!r && r.error() == text::write_check_space ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The new content goes to a temporary file first and replaces the target only once it is
    // complete.
    EXPECT_EQ(get(target), "old content");
    EXPECT_EQ(names(root), std::set<std::string>{"state.json"});
}

TEST_F(LocalFiles, RemovalStaysStrictlyInsideItsRoot) {
    // "b" is a textual prefix of its neighbour "bc". A comparison of plain text would take "bc"
    // for something inside "b", so whole path elements have to be compared.
    const fs::path staging = root / "b";
    put(staging / "x" / "deep" / "file", "1");
    put(root / "bc" / "keep", "1");
    const std::string outside = msg(text::removal_outside_root);

    // The root itself is not inside the root, whether written plainly or with "." at the end.
    EXPECT_EQ(remove_tree_within(staging, staging).error(), outside);
    EXPECT_EQ(remove_tree_within(staging, staging / ".").error(), outside);
    EXPECT_EQ(remove_tree_within(staging, root / "bc").error(), outside);
    // ".." leads back out to "bc", although the path begins with the root.
    EXPECT_EQ(remove_tree_within(staging, staging / ".." / "bc").error(), outside);
    // remove_tree() takes the tree first and its root second, the reverse of remove_tree_within().
    EXPECT_EQ(remove_tree(root / "bc", staging).error(), msg(text::removal_refused));
    // What is already gone counts as removed.
    EXPECT_TRUE(remove_tree_within(staging, staging / "missing").has_value());
    EXPECT_TRUE(fs::exists(root / "bc" / "keep"));

    // Read-only files and folders' contents go too.
    fs::permissions(staging / "x" / "deep" / "file", fs::perms::owner_read);
    ASSERT_TRUE(remove_tree_within(staging, staging / "x").has_value());
    EXPECT_FALSE(fs::exists(staging / "x"));
    EXPECT_TRUE(fs::exists(staging));
    // A single file can be removed this way as well as a folder.
    put(staging / "single", "1");
    ASSERT_TRUE(remove_tree_within(staging, staging / "single").has_value());
    EXPECT_FALSE(fs::exists(staging / "single"));
}

// The root bounds the removal as written: a root reached through a link bounds nothing.
TEST_F(LocalFiles, RemovalRootIsNotResolvedThroughALink) {
    put(root / "real" / "victim" / "data", "keep");
    fs::create_directory_symlink(root / "real", root / "bound");
    // With the link resolved, "victim" would lie inside the root; as written it does not, so it is
    // refused and stays.
    EXPECT_EQ(remove_tree(root / "real" / "victim", root / "bound").error(), msg(text::removal_refused));
    EXPECT_EQ(get(root / "real" / "victim" / "data"), "keep");
    EXPECT_EQ(remove_tree(root / "real" / "victim", "").error(), msg(text::removal_refused));
    // Unlike remove_tree_within(), this function reports a missing tree as an error.
    EXPECT_EQ(remove_tree(root / "real" / "missing", root / "real").error(), msg(text::invalid_folder));
    // A trailing "/" on the root does no harm.
    ASSERT_TRUE(remove_tree(root / "real" / "victim", root / "real" / "").has_value());
    EXPECT_FALSE(fs::exists(root / "real" / "victim"));
}

TEST_F(LocalFiles, RemovalStopsAtALinkInsideTheTree) {
    put(root / "precious" / "data", "keep");
    put(root / "trash" / "t1" / "a", "1");
    fs::create_directory_symlink(root / "precious", root / "trash" / "t1" / "link");
    // The link is neither followed nor deleted: the removal stops with an error. Whether the plain
    // file "a" beside it is already gone is left open.
    EXPECT_EQ(remove_tree_within(root / "trash", root / "trash" / "t1").error(), msg(text::link_refused));
    EXPECT_EQ(get(root / "precious" / "data"), "keep");
    EXPECT_TRUE(fs::is_symlink(root / "trash" / "t1" / "link"));
}

TEST(Identifiers, HexRandomAndToolIdentity) {
    // The length is given because the text begins with a zero byte, which would otherwise end it.
    // Each byte becomes two digits, so ff stays ff and 0a keeps its leading zero.
    EXPECT_EQ(to_hex_lower(std::string("\x00\xff\x0a", 3)), "00ff0a");
    EXPECT_EQ(to_hex_lower(""), "");
    const auto a = random_hex_id(), b = random_hex_id();
    // 32 hex digits are 16 random bytes, which makes two equal ids practically impossible.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    const auto id = random_identifier();
    // 64 digits, so 32 bytes, twice the length of random_hex_id().
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Fills the buffer with 0, 1, 2 and so on, which makes the result predictable and shows that
    // bytes are neither skipped nor reordered.
    struct Counting : RandomSource {
        void fill(std::span<std::uint8_t> out) override {
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = static_cast<std::uint8_t>(i);
        }
    } counting;
    EXPECT_EQ(random_identifier(counting),
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // The number counts bytes, not digits: 3 bytes give 6 digits.
    EXPECT_EQ(random_hex(3, counting), "000102");

    // ToolId::make admits exactly what the rule admits, and keeps the id as given.
    for (const std::string& good : {std::string("a1-b2"), std::string("abc"), std::string("pdf-merge"),
                                    std::string("0-0"), std::string(64, 'a')}) {
        EXPECT_TRUE(is_tool_id(good)) << good;
        auto id = ToolId::make(good);
        ASSERT_TRUE(id) << good;
        EXPECT_EQ(id->str(), good);
    }
    // Two characters are too few and 65 too many; a dash may not begin, end or be doubled;
    // capitals, "_" and "." are not allowed. The last one has its length given so that the zero
    // byte in the middle stays part of it.
    for (const std::string& bad : {std::string(), std::string("ab"), std::string("-ab"), std::string("a--b"),
                                   std::string("ab-"), std::string("Abc"), std::string("a_b"),
                                   std::string("a.b"), std::string(65, 'a'), std::string("ab\0c", 4)}) {
        EXPECT_FALSE(is_tool_id(bad)) << bad;
        EXPECT_FALSE(ToolId::make(bad)) << bad;
    }

    // A leading zero is fine in the build part, as in +build.01, and a single 0 is fine before it.
    for (std::string_view good :
         {"1.2.3-beta.1", "0.0.0", "1.0.0+build.01", "1.0.0-alpha-1.0a+x-y", "1.0.0-0"})
        EXPECT_TRUE(is_semantic_version(good)) << good;
    // Elsewhere a leading zero is refused, as in 01.0.0 and 1.0.0-01. 18446744073709551616 is 2 to
    // the power of 64, one more than an unsigned 64-bit number can hold.
    for (std::string_view bad : {"1.0", "v1.0.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b",
                                 "1.0.0.0", "1..0", "18446744073709551616.0.0", "1.0.0-é"})
        EXPECT_FALSE(is_semantic_version(bad)) << bad;
    // "1.0.0-" has 6 characters, so this is 129 in all, and the next line with 128 is the longest
    // that passes.
    EXPECT_FALSE(is_semantic_version("1.0.0-" + std::string(123, 'a')));
    EXPECT_TRUE(is_semantic_version("1.0.0-" + std::string(122, 'a')));

    // The result is the tool's folder, put together from the data folder, the id and the version.
    // It does not have to exist.
    auto folder = check_tool_identity("/data", "a1-b2", "1.2.3-beta.1");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, fs::path("/data/installed/a1-b2/1.2.3-beta.1"));
    EXPECT_EQ(check_tool_identity("/data", "a1-b2", "1.0").error(), msg(text::invalid_tool_identity));
    EXPECT_EQ(check_tool_identity("/data", "ab", "1.0.0").error(), msg(text::invalid_tool_identity));
    // Joined unchecked, this version would lead out of the "installed" folder.
    EXPECT_EQ(check_tool_identity("/data", "a1-b2", "../../x").error(), msg(text::invalid_tool_identity));
}

TEST(FreeSpace, AsksTheVolume) {
    auto space = free_space(fs::temp_directory_path());
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(*space, 0u);
    EXPECT_FALSE(free_space("/nonexistent/nembra/folder").has_value());
}

TEST_F(LocalFiles, MovesNeverReplace) {
    put(root / "a" / "x", "1");
    fs::create_directories(root / "empty");
    // A plain rename would replace the empty folder; this move refuses.
    EXPECT_FALSE(move_no_replace(root / "a", root / "empty"));
    // The refused move left its source whole.
    EXPECT_EQ(get(root / "a" / "x"), "1");
    ASSERT_TRUE(move_no_replace(root / "a", root / "b"));
    EXPECT_EQ(get(root / "b" / "x"), "1");
    EXPECT_FALSE(fs::exists(root / "a"));
    // A missing source is an error here, unlike a missing target of remove_tree_within().
    EXPECT_FALSE(move_no_replace(root / "missing", root / "c"));
    fs::create_directory_symlink(root / "b", root / "link");
    // The link lies in the source path; moves refuse it as reads and writes do.
    EXPECT_EQ(move_no_replace(root / "link" / "x", root / "y").error(), msg(text::link_refused));
}

TEST_F(LocalFiles, RemovesOneFileOnly) {
    put(root / "f", "1");
    fs::create_directories(root / "d");
    ASSERT_TRUE(remove_file(root / "f"));
    EXPECT_FALSE(fs::exists(root / "f"));
    // The second call fails, because the file is already gone.
    EXPECT_FALSE(remove_file(root / "f"));
    // A folder is refused even when empty; remove_tree() and remove_tree_within() are there for
    // those.
    EXPECT_FALSE(remove_file(root / "d"));
    EXPECT_TRUE(fs::is_directory(root / "d"));
}

namespace {
// Kept outside the test because the hook is a plain function and cannot capture a local list.
std::vector<std::string> g_points;
void record_point(std::string_view point) {
    // Copies the text, since a string_view does not own what it points to.
    g_points.emplace_back(point);
}
} // namespace

TEST_F(LocalFiles, WritePointsNameEveryChange) {
    g_points.clear();
    set_write_point_hook(&record_point);
    // "new" is missing, so the write reports three points: making the folder, the temporary file
    // and the replacement.
    ASSERT_TRUE(write_file_atomic(root / "new" / "f", "1"));
    ASSERT_TRUE(move_no_replace(root / "new" / "f", root / "g"));
    // The move has emptied "new", so a single folder removal is reported and no file.
    ASSERT_TRUE(remove_tree_within(root, root / "new"));
    ASSERT_TRUE(remove_file(root / "g"));
    // Taken off before the comparison, so that later changes are not recorded.
    set_write_point_hook(nullptr);
    EXPECT_EQ(g_points, (std::vector<std::string>{"create_local_dir", "write_file_atomic.temp",
                                                  "write_file_atomic.replace", "move_no_replace",
                                                  "remove_tree.folder", "remove_file"}));
}

// The errno that fail_all() answers with; set before the hook is installed.
int g_fault = 0;
// Fails each disk call it is asked about with the same errno, whatever the operation or path.
int fail_all(std::string_view, const Path&) {
    return g_fault;
}

// What stands at a path, each kind once, and a disk that does not answer: "cannot tell", with its errno,
// never "nothing there".
TEST_F(LocalFiles, PathKindTellsWhatStandsThere) {
    put(root / "file", "x");
    fs::create_directory(root / "folder");
    fs::create_symlink(root / "folder", root / "link");
    fs::create_symlink(root / "nowhere", root / "dangling");
    mkfifo((root / "fifo").c_str(), 0600);
    // "kind" is the answer for the path itself, "followed" the one after following a link at its
    // end.
    struct Case {
        const char* name;
        PathKind kind;
        PathKind followed;
    };
    // "file/below" counts as Nothing although the system reports it differently from a missing
    // name. A dangling link is a Link by itself and Nothing when followed.
    const Case cases[]{
        {"missing", PathKind::Nothing, PathKind::Nothing},
        {"file/below", PathKind::Nothing, PathKind::Nothing},
        {"file", PathKind::File, PathKind::File},
        {"folder", PathKind::Folder, PathKind::Folder},
        {"link", PathKind::Link, PathKind::Folder},
        {"dangling", PathKind::Link, PathKind::Nothing},
        {"fifo", PathKind::Other, PathKind::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_kind(root / c.name), c.kind) << c.name;
        EXPECT_EQ(path_kind(root / c.name, true), c.followed) << c.name;
    }
    // An empty folder gives an empty list, which stays distinct from an error.
    EXPECT_EQ(list_folder(root / "folder"), std::vector<std::string>{});
    EXPECT_EQ(list_folder(root / "link").error(), ENOTDIR); // O_NOFOLLOW with O_DIRECTORY
    EXPECT_EQ(list_folder(root / "file").error(), ENOTDIR);
    // The hook supplies these errors because they are hard to produce for real: EIO needs a broken
    // disk, and permissions do not stop a test run as root.
    for (int error : {EACCES, EIO}) {
        g_fault = error;
        set_disk_fault_hook(&fail_all);
        EXPECT_EQ(path_kind(root / "file").error(), error);
        EXPECT_EQ(list_folder(root).error(), error);
        // path_kind() and list_folder() return the bare errno; these two wrap it in a message, so
        // it is read through error_number().
        EXPECT_EQ(read_file_limited(root / "file", 10).error().error_number(), error);
        EXPECT_EQ(check_not_link(root / "file").error().error_number(), error);
        set_disk_fault_hook(nullptr);
    }
}

// A write sets aside what it must not write over: by default anything but a plain file; with a check, what
// the check says (a plain file to keep), and a check that cannot tell (a link, a folder) stops the write.
TEST_F(LocalFiles, AWriteSetsAsideWhatItMustNotWriteOver) {
    // As the library index's check: a file to keep is set aside, anything that does not read stops the
    // write.
    auto keep_marked = [](const Path& path) -> std::expected<bool, Message> {
        auto bytes = read_file_limited(path, 100);
        // A folder or a link does not read as a file, so its error is passed on and stops the
        // write.
        if (!bytes) return std::unexpected(bytes.error());
        // True means the present file must be kept and is therefore set aside.
        return *bytes == "keep";
    };
    // "make" puts something at the target path, and "set_aside" tells whether it should survive
    // under another name.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool set_aside;
    };
    const std::vector<Case> cases{
        {"nothing", [](const fs::path&) {}, false},
        {"a plain file", [](const fs::path& p) { put(p, "old"); }, false},
        {"a file to keep", [](const fs::path& p) { put(p, "keep"); }, true},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }, true},
        {"a link", [&](const fs::path& p) { fs::create_symlink(root / "elsewhere", p); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so that its set-aside files can be counted on their own.
        const fs::path dir = root / c.name;
        fs::create_directory(dir);
        c.make(dir / "cache.json");
        // Taken before any write and without following links, so it can be compared with what is
        // set aside later.
        const auto type = fs::symlink_status(dir / "cache.json").type();
        const bool plain = type == fs::file_type::regular || type == fs::file_type::not_found;
        // Something other than a plain file makes the check fail, and the write with it; a plain
        // file or nothing lets it through.
        EXPECT_EQ(write_file_after_set_aside(dir / "cache.json", "other", keep_marked).has_value(), plain);
        // After a refused write, the second attempt passes an empty check, which selects the
        // default rule: a folder or a link is set aside and the write succeeds.
        ASSERT_TRUE(
            write_file_after_set_aside(dir / "cache.json", "new", plain ? keep_marked : DamageCheck{}));
        EXPECT_EQ(get(dir / "cache.json"), "new");
        std::size_t aside = 0;
        for (const auto& name : names(dir))
            if (name.starts_with("cache.json.damaged-")) {
                ++aside;
                // What was set aside is of the same type as before: a link is still a link and a
                // folder still a folder.
                EXPECT_EQ(fs::symlink_status(dir / name).type(), type);
            }
        // For "a file to keep", the first write sets "keep" aside and writes "other"; the second
        // finds "other", which is not to be kept, and replaces it. That leaves one set-aside file,
        // not two.
        EXPECT_EQ(aside, c.set_aside ? 1u : 0u);
    }
}
