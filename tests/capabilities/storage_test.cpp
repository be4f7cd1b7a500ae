// Per-tool storage: the exact record, strict reading, quota, revisions and the lock file shared with
// other processes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capabilities/names.hpp"
#include "capabilities/storage.hpp"
#include "capabilities/temp_dir.hpp"
#include "common/utf8.hpp"
#include "verify/primitives.hpp"

namespace nembra::capabilities {
namespace {

using testing::TempDir;

// Each test gets a new temporary folder with one tool store in it, and reaches the record file
// both through the store and directly on disk.
struct StorageFixture : ::testing::Test {
    TempDir dir;
    // The store keeps using this object after it is made: tests set cancel and sleep_ms or clear
    // cached here, and the store acts on it. It must therefore stay in place while the store is
    // used.
    StorageRoot root;
    ToolStore store;
    Path folder;
    Path record;
    void SetUp() override {
        root.root = *ensure_plain_dir(dir.path() / "tools");
        store = *ToolStore::make("local", "text-tools", root);
        folder = root.root / "text-tools";
        // The file is named by the hash of the first argument given to make, inside a folder named
        // after the tool.
        record = folder / (verify::sha256_hex(std::string_view("local")) + ".json");
    }
    // Builds a record whose checksum matches whatever values are passed, valid or not, so that a
    // refusal must come from the content. The checksum covers the text "[revision,values]":
    // revision 1 with [[1,"a",[49]]] hashes [1,[[1,"a",[49]]]].
    std::string record_for(std::string_view values, std::uint64_t revision = 1) {
        std::string v(values);
        return "{\"format\":1,\"revision\":" + std::to_string(revision) + ",\"values\":" + v +
               ",\"checksum\":\"" + verify::sha256_hex("[" + std::to_string(revision) + "," + v + "]") +
               "\"}";
    }
};

TEST_F(StorageFixture, FirstWriteMakesTheExactRecord) {
    // Reading a missing key succeeds without a value. It creates the tool's folder but no record.
    EXPECT_FALSE(*store_read(store, "a"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_TRUE(store_write(store, "a", "true"));
    EXPECT_TRUE(std::filesystem::exists(Path(record).replace_extension("lock")));
    // A value is stored as the numbers of its bytes, so "true" becomes 116,114,117,101. The 1
    // before the key is the number half of the map key.
    std::string expected =
        "{\"format\":1,\"revision\":1,\"values\":[[1,\"a\",[116,114,117,101]]],\"checksum\":\"" +
        verify::sha256_hex(std::string_view("[1,[[1,\"a\",[116,114,117,101]]]]")) + "\"}";
    EXPECT_EQ(testing::read_all(record), expected);
    EXPECT_EQ(**store_read(store, "a"), "true");
    // Deleting a key that does not exist succeeds and still writes the record, which raises the
    // revision from 1 to 2.
    ASSERT_TRUE(store_delete(store, "missing"));
    EXPECT_EQ(read_record(record)->revision, 2u);
}

TEST_F(StorageFixture, StrictReading) {
    // This read creates the tool's folder; without it the streams below could not create the
    // record file.
    ASSERT_TRUE(store_read(store, "a"));
    struct Case {
        std::string text;
        std::optional<StorageError> error;
    };
    // Checksum of revision 1 with "a" holding the single byte 49, the character "1".
    std::string sum = verify::sha256_hex(std::string_view("[1,[[1,\"a\",[49]]]]"));
    // The same digest in capital letters, which the reader must refuse although the number is
    // equal.
    std::string upper = sum;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A record may also be a plain array of its four fields in order. The refused ones cover an
    // extra field, another format number, a repeated key, a number of 0, a byte above 255, a
    // fourth item in an entry, a malformed key, trailing text and excess size.
    std::vector<Case> cases = {
        {record_for("[[1,\"a\",[49]]]"), {}},
        {"[1,1,[[1,\"a\",[49]]],\"" + sum + "\"]", {}},
        {record_for("[[1,\"b\",[49]],[1,\"a\",[50]]]"), {}}, // file order is checksummed, not map order
        {"{\"format\":1,\"revision\":1,\"values\":[[1,\"a\",[49]]],\"checksum\":\"" + sum + "\",\"x\":1}",
         StorageError::Invalid},
        {"{\"format\":2,\"revision\":1,\"values\":[[1,\"a\",[49]]],\"checksum\":\"" + sum + "\"}",
         StorageError::Invalid},
        {"{\"format\":1,\"revision\":1,\"values\":[[1,\"a\",[49]]],\"checksum\":\"" + upper + "\"}",
         StorageError::Invalid},
        {record_for("[[1,\"a\",[49]],[1,\"a\",[50]]]"), StorageError::Invalid},
        {record_for("[[0,\"a\",[49]]]"), StorageError::Invalid},
        {record_for("[[1,\"a\",[256]]]"), StorageError::Invalid},
        {record_for("[[1,\"a\",[49],1]]"), StorageError::Invalid},
        {record_for("[[1,\"a/\",[49]]]"), StorageError::Invalid},
        {record_for("[[1,\"a\",[49]]]") + " x", StorageError::Invalid},
        {std::string(kMaxRecordBytes + 1, ' '), StorageError::TooLarge},
    };
    for (const auto& c : cases) {
        {
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before the read. The file is written anew for each case because an accepted case has
            // its record replaced by the write.
            std::ofstream(record, std::ios::binary | std::ios::trunc) << c.text;
        }
        auto read = store_read(store, "a");
        // A write has to read the current record first, so it fails with the same error and does
        // not replace a record it can't understand.
        auto write = store_write(store, "z", "1");
        if (c.error) {
            ASSERT_FALSE(read) << c.text.substr(0, 200);
            EXPECT_EQ(read.error(), *c.error) << c.text.substr(0, 200);
            ASSERT_FALSE(write);
            EXPECT_EQ(write.error(), *c.error);
        } else {
            EXPECT_TRUE(read) << c.text;
            EXPECT_TRUE(write) << c.text;
        }
    }
    // The reordered record is written back in map order.
    std::ofstream(record, std::ios::binary | std::ios::trunc)
        << record_for("[[1,\"b\",[49]],[1,\"a\",[50]]]", 7);
    // Revision 7 becomes 8, and the keys come out as a, b, c whatever their order in the file was.
    ASSERT_TRUE(store_write(store, "c", "3"));
    EXPECT_EQ(testing::read_all(record), record_for("[[1,\"a\",[50]],[1,\"b\",[49]],[1,\"c\",[51]]]", 8));
}

// The record as this program writes it is read by a dedicated reader; every other spelling goes to the
// generic reader, so both must agree on what is a record.
TEST_F(StorageFixture, WrittenFormAndOtherSpellingsReadAlike) {
    struct Case {
        std::string values;    // as written in the file
        std::string canonical; // what the checksum covers
        std::optional<StorageError> error;
    };
    // The plain spelling of one entry; other spellings below are checked against its checksum.
    const std::string a49 = "[[1,\"a\",[49]]]";
    // Refused spellings such as 049, 4.9e1 and 49.0 carry the checksum of the plain 49. A reader
    // that took them for 49 would find the checksum right and accept the record, and the case
    // would fail. 4294967295 is the largest 32-bit number and is accepted, one more is not.
    std::vector<Case> cases = {
        {"[]", "[]", {}},
        {"[[1,\"a\",[]]]", "[[1,\"a\",[]]]", {}},
        {"[[1,\"a\",[0,9,10,99,100,255]]]", "[[1,\"a\",[0,9,10,99,100,255]]]", {}},
        {"[[4294967295,\"a/b.c_d-E\",[49]]]", "[[4294967295,\"a/b.c_d-E\",[49]]]", {}},
        {"[ [1,\"a\",[49]] ]", a49, {}},     // whitespace: the generic reader
        {"[[1,\"\\u0061\",[49]]]", a49, {}}, // an escaped key
        {"[[1,\"a\",[049]]]", a49, StorageError::Invalid},
        {"[[1,\"a\",[4.9e1]]]", a49, StorageError::Invalid},
        {"[[1,\"a\",[49.0]]]", a49, StorageError::Invalid},
        {"[[1,\"a\",[1000]]]", "[[1,\"a\",[1000]]]", StorageError::Invalid},
        {"[[1,\"a\",[49,]]]", a49, StorageError::Invalid},
        {"[[1,\"a\",[,49]]]", a49, StorageError::Invalid},
        {"[[1,\"a\",[49]],]", a49, StorageError::Invalid},
        {"[[4294967296,\"a\",[49]]]", "[[4294967296,\"a\",[49]]]", StorageError::Invalid},
        {"[[1,\"a\",[49]],[1,\"a\",[49]]]", "[[1,\"a\",[49]],[1,\"a\",[49]]]", StorageError::Invalid},
        {"[[1,\"\",[49]]]", "[[1,\"\",[49]]]", StorageError::Invalid},
        {"[[1,\"a\",[48]]]", a49, StorageError::Invalid}, // checksum of other values
    };
    // The revision is passed as text, so it can be given a leading zero or a value too large for
    // 64 bits and still match its checksum.
    auto with = [](const std::string& values, const std::string& canonical, const std::string& revision) {
        return "{\"format\":1,\"revision\":" + revision + ",\"values\":" + values + ",\"checksum\":\"" +
               verify::sha256_hex("[" + revision + "," + canonical + "]") + "\"}";
    };
    for (const auto& c : cases) {
        auto read = parse_record(with(c.values, c.canonical, "3"));
        if (c.error) {
            ASSERT_FALSE(read) << c.values;
            EXPECT_EQ(read.error(), *c.error) << c.values;
        } else {
            EXPECT_TRUE(read) << c.values;
            EXPECT_EQ(read->revision, 3u);
        }
    }
    // Revisions at the edge of 64 bits, and spellings of the revision and the checksum.
    EXPECT_EQ(parse_record(with(a49, a49, "18446744073709551615"))->revision, UINT64_MAX);
    // One past the 64-bit maximum must be refused, not wrapped round to 0.
    EXPECT_FALSE(parse_record(with(a49, a49, "18446744073709551616")));
    EXPECT_FALSE(parse_record(with(a49, a49, "03")));
    std::string escaped = with(a49, a49, "3");
    escaped.replace(escaped.size() - 3, 1,
                    "\\u00" + common::to_hex_lower(escaped.substr(escaped.size() - 3, 1)));
    EXPECT_TRUE(parse_record(escaped)) << escaped;
    // White space after the record is allowed; any other text there is not.
    EXPECT_TRUE(parse_record(with(a49, a49, "3") + " \n"));
    EXPECT_FALSE(parse_record(" " + with(a49, a49, "3") + "x"));
}

// Every byte value is written as its decimal number and read back.
TEST_F(StorageFixture, EveryByteValueRoundTrips) {
    std::string all;
    // The counter is an int because an unsigned byte would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    ASSERT_TRUE(store_write(store, "bytes", all));
    std::string numbers;
    for (int b = 0; b < 256; ++b)
        numbers += (b ? "," : "") + std::to_string(b);
    EXPECT_EQ(testing::read_all(record), record_for("[[1,\"bytes\",[" + numbers + "]]]"));
    // A second root on the same folder has no kept record, so the value must come from the file.
    StorageRoot fresh;
    fresh.root = root.root;
    auto other = *ToolStore::make("local", "text-tools", fresh);
    EXPECT_EQ(**store_read(other, "bytes"), all);
}

// The kept record is never used for a file that changed: not after another host's write, not after a
// change in place made within the same clock tick as the write it follows.
TEST_F(StorageFixture, KeptRecordFollowsTheFile) {
    // Plays another host: it shares the files but has its own kept record.
    StorageRoot other_root;
    other_root.root = root.root;
    auto other = *ToolStore::make("local", "text-tools", other_root);
    ASSERT_TRUE(store_write(store, "a", "1"));
    ASSERT_TRUE(store_write(other, "b", "2"));
    EXPECT_EQ(**store_read(store, "b"), "2");
    // This store last saw revision 2 and the other wrote it, so the write must build on that file.
    // Revision 3 with a, b and c all present shows that nothing was lost.
    ASSERT_TRUE(store_write(store, "c", "3"));
    EXPECT_EQ(**store_read(other, "a"), "1");
    EXPECT_EQ(**store_read(other, "c"), "3");
    EXPECT_EQ(read_record(record)->revision, 3u);

    // One value byte changed in place, keeping the size: the checksum no longer matches.
    auto tamper = [&] {
        // Opened for reading and writing without truncation. "[51]" is the stored "3"; at + 2 is
        // the position of its second digit, so the text becomes "[52]" and the file keeps its
        // size.
        std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto at = text.find("[51]");
        ASSERT_NE(at, std::string::npos);
        f.seekp(static_cast<std::streamoff>(at + 2));
        f.put('2');
    };
    tamper(); // right after the write, most often within its clock tick
    EXPECT_EQ(store_read(store, "a").error(), StorageError::Invalid);
    // The write is refused as well, otherwise the altered value would be saved again under a
    // fresh, matching checksum.
    EXPECT_EQ(store_write(store, "d", "4").error(), StorageError::Invalid);

    // Once the clock has moved past the file's times, the kept record is trusted on its stamp alone; a
    // later change in place still shows in the stamp.
    std::ofstream(record, std::ios::binary | std::ios::trunc) << record_for("[[1,\"c\",[51]]]", 9);
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // Waits until the coarse clock is strictly later than the file's change time. From then on a
    // new change gets a different time, whereas within the same tick it could carry an equal one.
    for (struct timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                                (now.tv_sec < st.st_ctim.tv_sec ||
                                 (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));)
        std::this_thread::yield();
    EXPECT_EQ(**store_read(store, "c"), "3");
    // Reading twice lets the second read be served from the record the first one kept.
    EXPECT_EQ(**store_read(store, "c"), "3");
    tamper();
    EXPECT_EQ(store_read(store, "c").error(), StorageError::Invalid);
}

// Reads and writes refuse a damaged record; a host's start sets aside one the program could not have
// written, the tool starts from an empty store and writes work again. A record that only cannot be
// opened is no damage.
TEST_F(StorageFixture, DamagedRecordIsSetAsideAndTheStoreStartsEmpty) {
    std::filesystem::create_directory(dir.path() / "elsewhere");
    // Target of the link case. It holds a sound record, so the link alone is the reason for
    // refusal, and the last check on it shows that it was not touched.
    const Path outside = dir.path() / "elsewhere" / "record.json";
    const std::string good = record_for("[[1,\"a\",[49]]]", 3);
    struct Case {
        const char* damage;
        // Puts the damage in place; called after the folder has been emptied.
        std::function<void()> make;
        StorageError refused; // what reads and writes answer while it stays
    };
    auto text = [&](std::string bytes) {
        // The bytes are captured by copy because the returned function runs after this call's
        // parameter is gone.
        return [&, bytes] { std::ofstream(record, std::ios::binary | std::ios::trunc) << bytes; };
    };
    // The checksum case changes 49 to 50 in a sound record and keeps the old checksum. It takes
    // the position from good, which has the same text.
    const std::vector<Case> cases = {
        {"truncated", text(good.substr(0, good.size() / 2)), StorageError::Invalid},
        {"empty", text(""), StorageError::Invalid},
        {"garbage", text("\x89PNG\r\n\x1a\n\xff\xfe not a record"), StorageError::Invalid},
        {"checksum", text(record_for("[[1,\"a\",[49]]]", 3).replace(good.find("[49]") + 1, 2, "50")),
         StorageError::Invalid},
        {"over the size limit", text(std::string(kMaxRecordBytes + 1, ' ')), StorageError::TooLarge},
        {"link elsewhere",
         [&] {
             std::ofstream(outside, std::ios::binary | std::ios::trunc) << good;
             std::filesystem::create_symlink(outside, record);
         },
         StorageError::AccessDenied},
        {"folder", [&] { std::filesystem::create_directories(record / "x"); }, StorageError::AccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        // Removes the record, the lock file and the file set aside by the previous case, so that
        // one case can't influence the next.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // The kept record describes a file that has just been deleted, so it is dropped along with
        // it.
        root.cached.reset();
        c.make();
        std::error_code ec;
        // Taken without following links, to check later that the link or folder itself was
        // renamed.
        const auto before = std::filesystem::symlink_status(record, ec).type();
        EXPECT_EQ(store_read(store, "a").error(), c.refused);
        EXPECT_EQ(store_write(store, "b", "2").error(), c.refused);
        auto set_aside = set_aside_damaged_record(store);
        ASSERT_TRUE(set_aside);
        // The outer result says that the call did not fail, the inner one that something was in
        // fact set aside.
        ASSERT_TRUE(*set_aside);
        const Path aside = **set_aside;
        EXPECT_FALSE(*store_read(store, "a"));
        ASSERT_TRUE(store_write(store, "b", "2"));
        // The record written now is sound: nothing more to set aside.
        EXPECT_EQ(*set_aside_damaged_record(store), std::nullopt);
        EXPECT_EQ(aside.parent_path(), folder);
        EXPECT_TRUE(aside.filename().string().starts_with(record.filename().string() + ".damaged-"));
        EXPECT_EQ(std::filesystem::symlink_status(aside).type(), before) << "renamed, not followed";
        // The revision starts again at 1 and the old key "a" is gone: nothing is carried over from
        // the damaged record.
        EXPECT_EQ(testing::read_all(record), record_for("[[1,\"b\",[50]]]", 1));
        EXPECT_EQ(**store_read(store, "b"), "2");
    }
    EXPECT_EQ(testing::read_all(outside), good);

    // A record that cannot be opened for want of permission is left where it is.
    if (::geteuid() != 0) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        root.cached.reset();
        std::ofstream(record, std::ios::binary) << good;
        // Permission bits do not hold back the superuser, so this part runs for other users only.
        std::filesystem::permissions(record, std::filesystem::perms::none);
        EXPECT_EQ(*set_aside_damaged_record(store), std::nullopt);
        EXPECT_EQ(store_read(store, "a").error(), StorageError::AccessDenied);
        std::filesystem::permissions(record, std::filesystem::perms::owner_all);
    }
}

TEST_F(StorageFixture, QuotaAndKeys) {
    // The largest value that fits under a one-byte key. The next write would replace it with one
    // byte more and is refused.
    ASSERT_TRUE(store_write(store, "k", std::string(kStorageQuotaBytes - 1, '1')));
    EXPECT_EQ(store_write(store, "k", std::string(kStorageQuotaBytes, '1')).error(), StorageError::TooLarge);
    EXPECT_EQ(store_write(store, "a//b", "1").error(), StorageError::Invalid);
    EXPECT_EQ(store_read(store, "").error(), StorageError::Invalid);
}

TEST_F(StorageFixture, RevisionCompareAndSet) {
    // Four writes bring the revision to 4, the number that the first write_record call expects.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(store_write(store, "a", std::to_string(i)));
    StoredValues values{{{1, "a"}, "9"}};
    ASSERT_TRUE(write_record(root.root, store, 4, 5, values));
    // The file is now at 5, so a writer that still expects 4 has missed a change and gets
    // Conflict.
    EXPECT_EQ(write_record(root.root, store, 4, 5, values).error(), StorageError::Conflict);
    // The expected revision is right this time, but the new one must be exactly one higher, not
    // two.
    EXPECT_EQ(write_record(root.root, store, 5, 7, values).error(), StorageError::Conflict);
    EXPECT_EQ(read_record(record)->revision, 5u);
}

TEST_F(StorageFixture, RefusedToolsAndLinks) {
    for (auto id : {"ab", "Text-tools", "a_b"}) {
        // make accepts these ids; they are refused when the store is first used.
        auto other = *ToolStore::make("local", id, root);
        EXPECT_EQ(store_read(other, "a").error(), StorageError::AccessDenied) << id;
    }
    EXPECT_FALSE(ToolStore::make("", "text-tools", root));
    EXPECT_FALSE(ToolStore::make("local", "text-tools", root, 0));
    std::filesystem::create_directory(dir.path() / "elsewhere");
    // The tool's folder itself is a link here. The same rule holds one level up, for the root
    // folder, in the last check.
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", root.root / "linked-tool");
    auto linked = *ToolStore::make("local", "linked-tool", root);
    EXPECT_EQ(store_write(linked, "a", "1").error(), StorageError::AccessDenied);
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "root-link");
    EXPECT_EQ(ensure_plain_dir(dir.path() / "root-link").error(), StorageError::AccessDenied);
}

TEST_F(StorageFixture, CancelStopsAWaitingWriter) {
    // The flag is set before the write starts, and the write ends with Cancelled although nobody
    // else holds the lock.
    root.cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(store_write(store, "a", "1").error(), StorageError::Cancelled);
}

// Another process holds the tool's lock file with flock(1) until the test closes its standard input.
class FlockHolder {
public:
    // The child takes the lock through flock and prints a line once it has it; the parent blocks
    // on that line, so the lock is held when the constructor returns.
    explicit FlockHolder(const Path& lock) {
        int in[2], out[2];
        // Close-on-exec drops the child's copies of the pipe ends, while the two made by dup2 stay
        // open. Otherwise the child would itself hold the writing end of its input and would not
        // see it close.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execlp("flock", "flock", lock.c_str(), "sh", "-c", "echo locked; read x", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        char buf[16] = {};
        ssize_t n = ::read(out[0], buf, sizeof buf); // the lock is held once it says so
        ::close(out[0]);
        // If the command could not be started, the child exits, the pipe closes and the read
        // returns 0, which fails here.
        EXPECT_GT(n, 0);
    }
    // Closing the input ends the child's read, and with it the shell and the lock. The close must
    // come before the wait, or both sides would wait for each other. Resetting both members makes
    // a second call do nothing.
    void release() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Frees the lock and collects the child even when a failed assertion leaves the test early.
    ~FlockHolder() { release(); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

TEST_F(StorageFixture, LockHeldByAnotherProcessForMoreThanThreeSeconds) {
    ASSERT_TRUE(store_write(store, "a", "1"));
    FlockHolder holder(Path(record).replace_extension("lock"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store_write(store, "a", "2").error(), StorageError::Conflict);
    // The writer keeps trying for about three seconds before it gives up; the bound is set 100 ms
    // lower to leave some room.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    holder.release();
    EXPECT_TRUE(store_write(store, "a", "2"));
}

TEST_F(StorageFixture, LockReleasedSoonerLetsTheWriteGoOn) {
    ASSERT_TRUE(store_write(store, "a", "1"));
    FlockHolder holder(Path(record).replace_extension("lock"));
    std::atomic<int> attempts{0};
    // The retries do not sleep, so the sixth comes long before the 3 s limit however loaded the machine.
    root.sleep_ms = [&](std::uint32_t) {
        // fetch_add returns the count before adding, so 5 means the sixth call. release waits for
        // the child to exit, so the lock is free when the writer tries again.
        if (attempts.fetch_add(1) == 5) holder.release();
    };
    EXPECT_TRUE(store_write(store, "a", "2"));
    EXPECT_GE(attempts.load(), 6);
    EXPECT_EQ(**store_read(store, "a"), "2");
}

} // namespace
} // namespace nembra::capabilities
