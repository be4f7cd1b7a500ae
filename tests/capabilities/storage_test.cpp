// Per-tool storage: the exact record, strict reading, quota, revisions and the lock file shared with
// other processes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capabilities/names.hpp"
#include "capabilities/storage.hpp"
#include "capabilities/temp_dir.hpp"
#include "verify/primitives.hpp"

namespace nembra::capabilities {
namespace {

using testing::TempDir;

struct StorageFixture : ::testing::Test {
    TempDir dir;
    StorageRoot root;
    ToolStore store;
    Path folder;
    Path record;
    void SetUp() override {
        root.root = *ensure_plain_dir(dir.path() / "tools");
        store = *ToolStore::make("local", "text-tools", root);
        folder = root.root / "text-tools";
        record = folder / (verify::sha256_hex(std::string_view("local")) + ".json");
    }
    std::string record_for(std::string_view values, std::uint64_t revision = 1) {
        std::string v(values);
        return "{\"format\":1,\"revision\":" + std::to_string(revision) + ",\"values\":" + v +
               ",\"checksum\":\"" + verify::sha256_hex("[" + std::to_string(revision) + "," + v + "]") +
               "\"}";
    }
};

TEST_F(StorageFixture, FirstWriteMakesTheExactRecord) {
    EXPECT_FALSE(*store_read(store, "a"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_TRUE(store_write(store, "a", "true"));
    EXPECT_TRUE(std::filesystem::exists(Path(record).replace_extension("lock")));
    std::string expected =
        "{\"format\":1,\"revision\":1,\"values\":[[1,\"a\",[116,114,117,101]]],\"checksum\":\"" +
        verify::sha256_hex(std::string_view("[1,[[1,\"a\",[116,114,117,101]]]]")) + "\"}";
    EXPECT_EQ(testing::read_all(record), expected);
    EXPECT_EQ(**store_read(store, "a"), "true");
    ASSERT_TRUE(store_delete(store, "missing"));
    EXPECT_EQ(read_record(record)->revision, 2u);
}

TEST_F(StorageFixture, StrictReading) {
    ASSERT_TRUE(store_read(store, "a"));
    struct Case {
        std::string text;
        std::optional<StorageError> error;
    };
    std::string sum = verify::sha256_hex(std::string_view("[1,[[1,\"a\",[49]]]]"));
    std::string upper = sum;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
            std::ofstream(record, std::ios::binary | std::ios::trunc) << c.text;
        }
        auto read = store_read(store, "a");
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
    ASSERT_TRUE(store_write(store, "c", "3"));
    EXPECT_EQ(testing::read_all(record), record_for("[[1,\"a\",[50]],[1,\"b\",[49]],[1,\"c\",[51]]]", 8));
}

TEST_F(StorageFixture, QuotaAndKeys) {
    ASSERT_TRUE(store_write(store, "k", std::string(kStorageQuotaBytes - 1, '1')));
    EXPECT_EQ(store_write(store, "k", std::string(kStorageQuotaBytes, '1')).error(), StorageError::TooLarge);
    EXPECT_EQ(store_write(store, "a//b", "1").error(), StorageError::Invalid);
    EXPECT_EQ(store_read(store, "").error(), StorageError::Invalid);
}

TEST_F(StorageFixture, RevisionCompareAndSet) {
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(store_write(store, "a", std::to_string(i)));
    StoredValues values{{{1, "a"}, "9"}};
    ASSERT_TRUE(write_record(root.root, store, 4, 5, values));
    EXPECT_EQ(write_record(root.root, store, 4, 5, values).error(), StorageError::Conflict);
    EXPECT_EQ(write_record(root.root, store, 5, 7, values).error(), StorageError::Conflict);
    EXPECT_EQ(read_record(record)->revision, 5u);
}

TEST_F(StorageFixture, RefusedToolsAndLinks) {
    for (auto id : {"ab", "Text-tools", "a_b"}) {
        auto other = *ToolStore::make("local", id, root);
        EXPECT_EQ(store_read(other, "a").error(), StorageError::AccessDenied) << id;
    }
    EXPECT_FALSE(ToolStore::make("", "text-tools", root));
    EXPECT_FALSE(ToolStore::make("local", "text-tools", root, 0));
    std::filesystem::create_directory(dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", root.root / "linked-tool");
    auto linked = *ToolStore::make("local", "linked-tool", root);
    EXPECT_EQ(store_write(linked, "a", "1").error(), StorageError::AccessDenied);
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "root-link");
    EXPECT_EQ(ensure_plain_dir(dir.path() / "root-link").error(), StorageError::AccessDenied);
}

TEST_F(StorageFixture, CancelStopsAWaitingWriter) {
    root.cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(store_write(store, "a", "1").error(), StorageError::Cancelled);
}

// Another process holds the tool's lock file with flock(1) until the test closes its standard input.
class FlockHolder {
public:
    explicit FlockHolder(const Path& lock) {
        int in[2], out[2];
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
        EXPECT_GT(n, 0);
    }
    void release() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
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
        if (attempts.fetch_add(1) == 5) holder.release();
    };
    EXPECT_TRUE(store_write(store, "a", "2"));
    EXPECT_GE(attempts.load(), 6);
    EXPECT_EQ(**store_read(store, "a"), "2");
}

} // namespace
} // namespace nembra::capabilities
