/*
 * Builds small ZIP archives in memory, most of them with one thing broken, and checks that
 * read_archive returns the expected files or the expected error code and detail. The usual path
 * runs from entry() or two_entries() through a change to some Zip or ZipEntry fields, then
 * Zip::build(), then read_archive(). Faults in the archive's structure are expected with an empty
 * detail, while path, size and decompression faults on an entry carry its name. Several cases are
 * built to fail two checks at once, so the expected error also fixes the order in which the reader
 * checks.
 */
#include "pack/archive.hpp"

#include <gtest/gtest.h>

#include "pack/printers.hpp"

#include "pack/zip_writer.hpp"

namespace nembra::pack {

namespace {

// Text that deflates to well under 20:1.
std::string varied(std::size_t n, unsigned seed = 1) {
    // The generator is deterministic, so two calls with the same arguments give the same text, and
    // a test can rebuild the expected bytes instead of keeping them. Unsigned overflow wraps by
    // definition. The letter comes from bits 16 and up because the low bits of such a generator
    // repeat after very few steps.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += static_cast<char>('a' + (seed >> 16) % 26);
    }
    return s;
}

using testing::to_bytes;
using testing::Zip;
using testing::ZipEntry;

// Method 8 is Deflate and 0 is stored. The default is Deflate, so tests that need control over the
// compressed length pass 0 or set stored_data themselves.
ZipEntry entry(std::string name, std::string data = "hello hello hello", std::uint16_t method = 8) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = to_bytes(data);
    e.method = method;
    return e;
}

// The valid base archive that tests copy and then break in one place. Later cases rely on its
// sizes: the first entry holds 7 bytes and is deflated, the second holds 6 bytes and is stored.
Zip two_entries() {
    return Zip{.entries = {entry("manifest.json", "{\"a\":1}"), entry("b.txt", "stored", 0)}};
}

std::expected<PackageFiles, PackError> read(const Zip& zip) {
    return read_archive(zip.build());
}

// Compares code and detail together, so leaving out the detail demands an empty one. ASSERT_FALSE
// returns only from this helper: the calling test goes on, but r.error() is never read on a
// success.
void expect_error(const Zip& zip, std::string_view code, std::string_view detail = {}) {
    auto r = read(zip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pack_error(code, detail));
}

TEST(ReadArchive, ReadsStoredAndDeflatedEntriesInByteOrder) {
    // The entries are written in an order that differs from the sorted one. In byte order "Z.txt"
    // comes first, because 'Z' (0x5A) is below 'a' (0x61).
    Zip zip{.entries = {entry("manifest.json", "{}"), entry("assets/icon.svg", "<svg/>", 0),
                        entry("Z.txt", ""), entry("contract.json", varied(5000))}};
    auto files = read(zip);
    ASSERT_TRUE(files) << files.error().code;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : *files)
        names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Z.txt", "assets/icon.svg", "contract.json", "manifest.json"}));
    EXPECT_EQ(files->at("contract.json"), to_bytes(varied(5000)));
    EXPECT_TRUE(files->at("Z.txt").empty());
    // Flag bit 11 (UTF-8 names) alone is accepted.
    Zip utf8 = two_entries();
    utf8.entries[0].flags = 0x0800;
    EXPECT_TRUE(read(utf8));
}

TEST(ReadArchive, PackageLengthLimits) {
    // An end record without a comment takes 22 bytes, so 21 is the longest input that cannot hold
    // one. Both length bounds give ArchiveLimit, whereas input of an allowed length that is
    // malformed gives InvalidArchive.
    EXPECT_EQ(read_archive(Bytes(21, 0)).error(), pack_error(codes::ArchiveLimit));
    EXPECT_EQ(read_archive(Bytes(kMaxPackageBytes + 1, 0)).error(), pack_error(codes::ArchiveLimit));
    // An end record alone, with no entry.
    EXPECT_EQ(read_archive(Zip{}.build()).error(), pack_error(codes::InvalidArchive));
}

TEST(ReadArchive, EndRecordRules) {
    // The end record must close the file exactly: an archive comment is refused, and so is a
    // single byte after the record.
    Zip comment = two_entries();
    comment.archive_comment = "x";
    expect_error(comment, codes::InvalidArchive);
    Zip trailing = two_entries();
    trailing.trailing = {0};
    expect_error(trailing, codes::InvalidArchive);
    for (auto change : std::vector<std::function<void(Zip&)>>{
             [](Zip& z) { z.disk = 1; },
             [](Zip& z) { z.directory_disk = 1; },
             [](Zip& z) { z.entries_on_disk = 1; },
             [](Zip& z) { z.total_entries = 3; },
             [](Zip& z) { z.directory_offset = 0xFFFFFFFF; }, // offset + size would wrap in 32 bits
             [](Zip& z) { z.directory_size = 0xFFFFFFF0; },
         }) {
        // Each change gets a fresh copy, so exactly one end-record field disagrees with the two
        // real entries.
        Zip z = two_entries();
        change(z);
        expect_error(z, codes::InvalidArchive);
    }
}

TEST(ReadArchive, EntryCount) {
    // 256 entries is the inclusive maximum. Stored one-byte files with distinct names keep the
    // size, ratio and duplicate-name rules out of play, so only the count can refuse the 257th.
    Zip many;
    for (int i = 0; i < 256; ++i)
        many.entries.push_back(entry("f" + std::to_string(i), "x", 0));
    auto files = read(many);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), 256u);
    many.entries.push_back(entry("f256", "x", 0));
    expect_error(many, codes::InvalidArchive);
}

TEST(ReadArchive, HeaderFieldRules) {
    // All cases share one loop and one expected error, so the label is what tells a failing case
    // apart.
    struct Case {
        const char* what;
        std::function<void(ZipEntry&)> change;
    };
    // The upper 16 bits of external_attributes hold the Unix mode and the low byte the DOS
    // attributes: 0xA1FF0000 is mode 0xA1FF, a symlink. Flags 0x0802 combine the accepted bit 11
    // with bit 1, so an allowed bit does not excuse another one. The differing local name keeps
    // the length of "b.txt", which leaves every offset unchanged and tests the name comparison
    // alone.
    const std::vector<Case> cases = {
        {"data descriptor", [](ZipEntry& e) { e.flags = 0x0008; }},
        {"encryption", [](ZipEntry& e) { e.flags = 0x0001; }},
        {"other flag", [](ZipEntry& e) { e.flags = 0x0802; }},
        {"method 12", [](ZipEntry& e) { e.method = 12; }},
        {"method 14", [](ZipEntry& e) { e.method = 14; }},
        {"zip64 version", [](ZipEntry& e) { e.version_needed = 45; }},
        {"version 21", [](ZipEntry& e) { e.version_needed = 21; }},
        {"extra field", [](ZipEntry& e) { e.extra = std::string("\x55\x54\x01\x00\x00", 5); }},
        {"entry comment", [](ZipEntry& e) { e.comment = "c"; }},
        {"symlink mode", [](ZipEntry& e) { e.external_attributes = 0xA1FF0000U; }},
        {"directory mode", [](ZipEntry& e) { e.external_attributes = 0x41ED0000U; }},
        {"char device mode", [](ZipEntry& e) { e.external_attributes = 0x21A40000U; }},
        {"fifo mode", [](ZipEntry& e) { e.external_attributes = 0x11A40000U; }},
        {"dos directory bit", [](ZipEntry& e) { e.external_attributes = 0x10; }},
        {"dos volume label", [](ZipEntry& e) { e.external_attributes = 0x08; }},
        {"local flags differ", [](ZipEntry& e) { e.local_flags = 0x0800; }},
        {"local name differs", [](ZipEntry& e) { e.local_name = "b.txU"; }},
        {"local offset past directory", [](ZipEntry& e) { e.local_offset = 0x7FFFFFFF; }},
        {"local offset overflow", [](ZipEntry& e) { e.local_offset = 0xFFFFFFFF; }},
        // offset + 30 + name + size wraps to below the directory in 32 bits
        {"compressed size wraps", [](ZipEntry& e) { e.compressed_size = 0xFFFFFFF0; }},
    };
    for (const auto& c : cases) {
        Zip z = two_entries();
        // The change goes to the second entry, so the reader has to get past a valid first one.
        c.change(z.entries[1]);
        auto r = read(z);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), pack_error(codes::InvalidArchive)) << c.what;
    }
    Zip plain_modes = two_entries();
    plain_modes.entries[0].external_attributes = 0;           // no type at all
    plain_modes.entries[1].external_attributes = 0x81ED0020U; // regular file, DOS archive bit
    EXPECT_TRUE(read(plain_modes));
}

TEST(ReadArchive, EntryNames) {
    // These sit just outside the refused patterns: COM0, COM10 and LPT0 are not device names,
    // "conx" only starts like one, and dots inside a segment are fine as long as it does not end
    // in one.
    for (std::string ok : {".hidden", "COM0", "COM10", "a..b", "assets/icon.svg", "a/b/c-d_e.f", "LPT0.txt",
                           "conx.txt", "x"}) {
        EXPECT_TRUE(is_valid_entry_name(ok)) << ok;
    }
    const std::string long_name(257, 'a');
    EXPECT_TRUE(is_valid_entry_name(std::string(256, 'a')));
    // Device names are refused in any letter case, with or without an extension, and in any
    // segment, as in "a/aux.json". Empty segments, "." and "..", a trailing dot and characters
    // such as space, colon or backslash are refused too. The length limit is 256, so 257 fails.
    for (const std::string& bad : std::vector<std::string>{
             std::string(), long_name, "con.txt", "a/aux.json",  "LPT9", "nul", "Com1.x", "prn",
             "a/b.",        "a./b",    "/a",      "a/",          "a//b", "./a", "a/../b", "..",
             ".",           "a\\b",    "a b",     "caf\xC3\xA9", "a:b",  "a*b"}) {
        EXPECT_FALSE(is_valid_entry_name(bad)) << bad;
    }
    expect_error(Zip{.entries = {entry("../evil")}}, codes::InvalidPath, "../evil");
    expect_error(Zip{.entries = {entry("assets/")}}, codes::InvalidPath, "assets/");
    expect_error(Zip{.entries = {entry("a/CON.json")}}, codes::InvalidPath, "a/CON.json");
    // Not UTF-8: an archive fault, not a path fault.
    expect_error(Zip{.entries = {entry("bad\xFF")}}, codes::InvalidArchive);
    // A second name equal ignoring ASCII case names the later entry.
    expect_error(Zip{.entries = {entry("Icon.svg"), entry("other"), entry("icon.SVG")}}, codes::InvalidPath,
                 "icon.SVG");
}

TEST(ReadArchive, EachEntryPassesAllChecksBeforeTheNext) {
    // The space makes the first name invalid. If all local headers were compared before any name
    // was judged, the second entry would be reported first, as InvalidArchive.
    Zip z{.entries = {entry("a b"), entry("b.txt")}};
    z.entries[1].local_name = "b.txX"; // entry 2 would fail its local header check
    expect_error(z, codes::InvalidPath, "a b");
}

TEST(ReadArchive, DeclaredSizeLimits) {
    // Exactly 20 MiB declared passes the size limit (and then fails decompression: the data are short).
    Zip max{.entries = {entry("big")}};
    max.entries[0].uncompressed_size = kMaxEntryBytes;
    // 20 MiB / 20 is 1 MiB of compressed data, which puts the expansion ratio at exactly 20 and so
    // still within its limit.
    max.entries[0].stored_data = Bytes(kMaxEntryBytes / 20, 0);
    expect_error(max, codes::InvalidCrc, "big");
    Zip over = max;
    over.entries[0].uncompressed_size = kMaxEntryBytes + 1;
    expect_error(over, codes::ArchiveLimit, "big");
    // Sum of declared sizes over 25 MiB: reported on the entry that crosses it.
    Zip sum{.entries = {entry("a"), entry("b")}};
    // 13 + 13 = 26 MiB crosses the total, while each entry stays below 20 MiB and at a ratio of
    // 13. The zero bytes are not a valid Deflate stream, so an error on "b" rather than InvalidCrc
    // on "a" also shows that declared sizes are checked before anything is decompressed.
    for (auto& e : sum.entries) {
        e.uncompressed_size = 13 * 1024 * 1024;
        e.stored_data = Bytes(1024 * 1024, 0);
    }
    expect_error(sum, codes::ArchiveLimit, "b");
    // Expansion ratio: 20 x max(compressed, 1).
    Zip empty_stored{.entries = {entry("e", "", 0)}};
    // No compressed bytes count as one, so the limit is 20. A declared size of 20 passes it and
    // fails later, because the data are empty; 21 is already over.
    empty_stored.entries[0].uncompressed_size = 20;
    expect_error(empty_stored, codes::InvalidCrc, "e");
    empty_stored.entries[0].uncompressed_size = 21;
    expect_error(empty_stored, codes::ArchiveLimit, "e");
    // A real zip bomb: a highly compressible entry beyond 20:1.
    Zip bomb{.entries = {entry("bomb", std::string(1'000'000, '\0'))}};
    // One million bytes are far below the entry limit, so only the ratio can refuse this archive.
    expect_error(bomb, codes::ArchiveLimit, "bomb");
}

TEST(ReadArchive, TilingRefusesGapsOverlapsAndSharedData) {
    // Entries must cover every byte from the start of the file to the central directory. One stray
    // byte is tried in each possible place: before the first entry, between two entries and before
    // the directory.
    Zip leading = two_entries();
    leading.entries[0].gap_before = {0};
    expect_error(leading, codes::InvalidArchive);
    Zip between = two_entries();
    between.entries[1].gap_before = {0};
    expect_error(between, codes::InvalidArchive);
    Zip before_directory = two_entries();
    before_directory.gap_before_directory = {0};
    expect_error(before_directory, codes::InvalidArchive);
    // Both central records point at the first local record (shared data, the classic overlap bomb).
    Zip overlap{.entries = {entry("a", "same"), entry("a2", "same")}};
    overlap.entries[1].local_name = "a2";
    overlap.entries[1].local_offset = 0;
    overlap.entries[1].name = "a2";
    expect_error(overlap, codes::InvalidArchive);
    // Central records in another order than the local records are fine.
    Zip reordered = two_entries();
    // The first central record now has the higher local offset, so the tiling check cannot assume
    // that directory order follows file order.
    reordered.directory_order = {1, 0};
    EXPECT_TRUE(read(reordered));
}

TEST(ReadArchive, DecompressionMustMatchDeclaredSizeAndCrc) {
    Zip wrong_crc = two_entries();
    wrong_crc.entries[0].crc = 1234;
    expect_error(wrong_crc, codes::InvalidCrc, "manifest.json");
    Zip longer = two_entries();
    longer.entries[0].uncompressed_size = 3; // the stream decodes to 7 bytes
    expect_error(longer, codes::InvalidCrc, "manifest.json");
    Zip shorter = two_entries();
    // The stream ends after 7 bytes, two short of the declared 9, so a stream that finishes
    // normally is still refused when its length is wrong.
    shorter.entries[0].uncompressed_size = 9;
    expect_error(shorter, codes::InvalidCrc, "manifest.json");
    Zip stored_mismatch = two_entries();
    // Stored data have equal sizes on both sides, here 6 bytes. Declaring 5 is reported as
    // InvalidCrc with the entry's name, not as a header fault.
    stored_mismatch.entries[1].uncompressed_size = 5;
    expect_error(stored_mismatch, codes::InvalidCrc, "b.txt");
    // A Deflate stream cut short, and one that is not Deflate at all.
    Zip truncated{.entries = {entry("t", varied(8000))}};
    auto full = testing::raw_deflate(truncated.entries[0].data);
    // Only the compressed bytes are replaced. The cut removes the end of the stream, so decoding
    // cannot finish.
    truncated.entries[0].stored_data = Bytes(full.begin(), full.end() - 3);
    expect_error(truncated, codes::InvalidCrc, "t");
    Zip garbage{.entries = {entry("g", "abc")}};
    // The lowest three bits of 0xFF mark a final block of type 3, which Deflate reserves, so
    // decoding fails at the first block.
    garbage.entries[0].stored_data = Bytes{0xFF, 0xFF, 0xFF, 0xFF};
    expect_error(garbage, codes::InvalidCrc, "g");
}

TEST(ReadArchive, TruncatedArchivesNeverReadPastTheEnd) {
    const Bytes good = two_entries().build();
    // The loop stops before the full length, since that archive is valid. Each prefix is copied
    // into its own buffer, so a read past its end leaves the allocation and a memory checker can
    // report it. Which error comes back does not matter here.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(read_archive(prefix)) << cut;
    }
}

} // namespace
} // namespace nembra::pack
