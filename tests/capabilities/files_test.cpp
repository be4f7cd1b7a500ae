// Picked files, chunked reads, atomic saves and the link checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include "capabilities/files.hpp"
#include "capabilities/temp_dir.hpp"

namespace nembra::capabilities {
namespace {

using testing::TempDir;

// The two keys differ in the last number alone, so a check that passes for kA and fails for kB
// shows that this number takes part in ownership, not just the tool name and version.
const InstanceKey kA{"text-tools", "1.0.0", 1};
const InstanceKey kB{"text-tools", "1.0.0", 2};

// Returns the id under "backend", which read_file_chunk takes. A refused pick records a failure
// without stopping the test and yields an empty string.
std::string pick(OpenFileTable& table, const Path& p, std::uint64_t now = 0, const InstanceKey& who = kA) {
    auto r = open_picked_file(table, who, p, now);
    EXPECT_TRUE(r) << p;
    return r ? (*r)["backend"].get<std::string>() : std::string();
}

TEST(PickedFiles, SizeLimitAndName) {
    TempDir dir;
    OpenFileTable table;
    // The limit is inclusive: a file of exactly kMaxFileBytes is accepted, one byte more gives
    // Quota.
    auto exact = dir.write("exact.bin", std::string(kMaxFileBytes, 'x'));
    auto r = open_picked_file(table, kA, exact, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["name"], "exact.bin");
    EXPECT_EQ((*r)["size"], kMaxFileBytes);
    EXPECT_EQ((*r)["backend"].get<std::string>().size(), 64u);
    auto big = dir.write("big.bin", std::string(kMaxFileBytes + 1, 'x'));
    EXPECT_EQ(open_picked_file(table, kA, big, 0).error(), NativeError::Quota);
    // No path means the dialog was dismissed. That is a successful result carrying "cancelled",
    // not an error.
    EXPECT_EQ(*open_picked_file(table, kA, std::nullopt, 0), (Json{{"cancelled", true}}));
    EXPECT_EQ(open_picked_file(table, kA, dir.path() / "missing", 0).error(), NativeError::Denied);
    EXPECT_EQ(open_picked_file(table, kA, dir.path(), 0).error(), NativeError::Denied);
    // The byte 0xff cannot occur in UTF-8, so the pick succeeds but reports the fixed name "file".
    auto odd = dir.write(std::string("n\xff.txt"), "1");
    EXPECT_EQ((*open_picked_file(table, kA, odd, 0))["name"], "file");
    // The link's target was accepted above under its own path, so Denied here comes from the link
    // itself.
    std::filesystem::create_symlink(exact, dir.path() / "link");
    EXPECT_EQ(open_picked_file(table, kA, dir.path() / "link", 0).error(), NativeError::Denied);
}

TEST(PickedFiles, TableHolds128LiveEntries) {
    TempDir dir;
    OpenFileTable table;
    auto f = dir.write("f", "abc");
    // These 127 picks and the one at time 0 fill the 128 places. The same path is used throughout,
    // so the table counts picks, not distinct files.
    for (int i = 0; i < 127; ++i)
        pick(table, f, 1000);
    pick(table, f, 0); // expires first
    EXPECT_EQ(open_picked_file(table, kA, f, 1000).error(), NativeError::Quota);
    EXPECT_TRUE(open_picked_file(table, kA, f, 300'000)); // the oldest has expired and is purged
    EXPECT_EQ(table.entries.size(), 128u);
}

TEST(PickedFiles, ChunkedReads) {
    TempDir dir;
    OpenFileTable table;
    auto f = dir.write("f", std::string(100, 'a'));
    std::string id = pick(table, f);
    auto all = read_file_chunk(table, kA, id, 0, 100, 1);
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["eof"], true);
    // Base64 writes 4 characters for every started group of 3 bytes: 100 bytes make 34 groups,
    // hence 136 characters.
    EXPECT_EQ((*all)["data_base64"].get<std::string>().size(), 136u);
    auto half = read_file_chunk(table, kA, id, 0, 50, 1);
    EXPECT_EQ((*half)["eof"], false);
    // An offset equal to the file size is valid and gives an empty last chunk; offset 101 is past
    // the end and refused.
    auto end = read_file_chunk(table, kA, id, 100, 10, 1);
    EXPECT_EQ(*end, (Json{{"data_base64", ""}, {"eof", true}, {"offset", 100}}));
    EXPECT_EQ(read_file_chunk(table, kA, id, 101, 10, 1).error(), NativeError::Quota);
    // The length is judged before the id: 0 and kMaxChunkBytes + 1 give Quota even for an unknown
    // id, which shows as InvalidHandle once the length is allowed.
    EXPECT_EQ(read_file_chunk(table, kA, "unknown", 0, 0, 1).error(), NativeError::Quota);
    EXPECT_EQ(read_file_chunk(table, kA, "unknown", 0, kMaxChunkBytes + 1, 1).error(), NativeError::Quota);
    EXPECT_EQ(read_file_chunk(table, kA, "unknown", 0, 1, 1).error(), NativeError::InvalidHandle);
    EXPECT_EQ(read_file_chunk(table, kB, id, 0, 1, 1).error(), NativeError::InvalidHandle);
    // The pick was made at time 0, so by 300'000 its entry has expired.
    EXPECT_EQ(read_file_chunk(table, kA, id, 0, 1, 300'000).error(), NativeError::InvalidHandle);
    // A file that grows past the limit after the pick is refused at the next read.
    ::truncate(f.c_str(), static_cast<off_t>(kMaxFileBytes + 1));
    EXPECT_EQ(read_file_chunk(table, kA, id, 0, 1, 1).error(), NativeError::Quota);
    close_instance_files(table, kA);
    EXPECT_TRUE(table.entries.empty());
}

TEST(Saves, AtomicAndRefusingLinks) {
    TempDir dir;
    auto target = dir.write("out.txt", "old");
    EXPECT_EQ(*save_file(target, "new"), (Json{{"saved", true}}));
    EXPECT_EQ(testing::read_all(target), "new");
    EXPECT_EQ(*save_file(std::nullopt, "x"), (Json{{"cancelled", true}}));
    EXPECT_EQ(save_file(target, std::string(kMaxFileBytes + 1, 'x')).error(), NativeError::Quota);
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "junction");
    // Here the link is a parent folder of the target, not the target itself. The next check proves
    // nothing was written through it.
    EXPECT_EQ(save_file(dir.path() / "junction" / "f", "x").error(), NativeError::Denied);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "real" / "f"));
    // A failed rename (the target is a folder) leaves no temporary file and the folder unchanged.
    std::filesystem::create_directory(dir.path() / "busy");
    std::filesystem::create_directory(dir.path() / "busy" / "inner");
    EXPECT_EQ(save_file(dir.path() / "busy", "x").error(), NativeError::Denied);
    // The iterator does not descend, so "inner" is not counted. A leftover temporary file beside
    // the target would make the count 5.
    std::size_t count = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++count;
    EXPECT_EQ(count, 4u); // out.txt, real, junction, busy
}

} // namespace
} // namespace nembra::capabilities
