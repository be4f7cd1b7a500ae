/*
 * Reads a ZIP package held in memory from its tail forward: the end record locates the central
 * directory, whose headers locate the local headers and data. The first pass of
 * read_archive_entries checks each header pair and collects Entry and Span records, the spans must
 * then cover the bytes before the directory without a gap, and a last pass inflates and checks
 * CRCs. The byte readers check no bounds, so a range must be proved before they are called.
 * read_archive runs the same steps and turns the resulting views into owned buffers.
 */
#include "pack/archive.hpp"

#include <algorithm>
#include <set>

#include <zlib.h>

#include "common/utf8.hpp"
#include "pack/crc32.hpp"

namespace nembra::pack {
namespace {

// Fixed parts of the three record kinds; in central and local headers the entry name follows
// directly.
constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint64_t kCentralHeaderBytes = 46;
constexpr std::uint64_t kLocalHeaderBytes = 30;

std::uint16_t u16(ByteView b, std::uint64_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Little-endian, like u16. Each byte is widened to 32 unsigned bits before its shift, since a byte
// of 0x80 or more shifted left by 24 as an int would reach the sign bit.
std::uint32_t u32(ByteView b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool has_signature(ByteView b, std::uint64_t at, std::uint8_t third, std::uint8_t fourth) {
    return b[at] == 0x50 && b[at + 1] == 0x4B && b[at + 2] == third && b[at + 3] == fourth;
}

// Values taken from the central header once the local header has been found to agree; data_start
// is an offset into the package, past the local header and name.
struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t data_start = 0;
};

// Half-open range from an entry's local header to the end of its compressed data.
struct Span {
    std::uint64_t start;
    std::uint64_t end;
};

std::unexpected<PackError> error(std::string_view code, std::string_view detail = {}) {
    return std::unexpected(pack_error(code, detail));
}

// Case is ignored and only the digits 1 to 9 count: "com1" is a device, "COM0" and "COM10" are
// not. The caller passes the part before the first dot, so "nul.txt" is refused as well.
bool is_device_stem(std::string_view stem) {
    std::string upper(stem);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decodes exactly `declared` bytes; producing more (the extra byte of the buffer) or fewer is a failure.
bool inflate_exact(ByteView input, std::uint64_t declared, Bytes& out) {
    // The spare byte makes an overlong stream visible: with 5 bytes declared, a stream that yields
    // 6 or more fills all 6 and fails the comparison below. It also keeps the buffer non-empty
    // when 0 bytes are declared.
    out.assign(declared + 1, 0);
    z_stream zs{};
    // Negative window bits select raw deflate, the form ZIP stores, without a zlib header or
    // checksum.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(input.data());
    // The narrowing to uInt loses nothing because the package and entry limits are checked before
    // any call.
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = Z_OK;
    // A stream that needs input it does not have stops with Z_BUF_ERROR: it ended early.
    while (rc == Z_OK)
        rc = inflate(&zs, Z_NO_FLUSH);
    const std::uint64_t produced = zs.total_out;
    inflateEnd(&zs);
    // Both tests are needed: a stream can end properly with the wrong length, or reach the
    // declared length without having ended.
    if (rc != Z_STREAM_END || produced != declared) return false;
    out.resize(declared);
    return true;
}

} // namespace

PackError pack_error(std::string_view code, std::string_view detail) {
    return PackError{std::string(code), std::string(detail)};
}

bool is_valid_entry_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_' || c == '/';
        if (!ok) return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view segment =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        // An empty segment covers a leading, trailing or doubled slash, so "/a", "a/" and "a//b"
        // all fail; directory entries, whose names end in a slash, therefore cannot appear.
        if (segment.empty() || segment == "." || segment == ".." || segment.back() == '.') return false;
        if (is_device_stem(segment.substr(0, segment.find('.')))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::expected<ArchiveEntries, PackError> read_archive_entries(ByteView b) {
    // All offsets and sizes are 64-bit: 32-bit header fields added together cannot wrap.
    const std::uint64_t length = b.size();
    if (length < kEndRecordBytes || length > kMaxPackageBytes) return error(codes::ArchiveLimit);

    // The end record must be the very last 22 bytes. No backward search is made, and the comment
    // length tested below must be zero.
    const std::uint64_t end_at = length - kEndRecordBytes;
    if (!has_signature(b, end_at, 0x05, 0x06) || u16(b, end_at + 4) != 0 || u16(b, end_at + 6) != 0)
        return error(codes::InvalidArchive);
    if (u16(b, end_at + 20) != 0) return error(codes::InvalidArchive);
    const std::uint64_t total = u16(b, end_at + 10);
    if (total < 1 || total > kMaxEntries) return error(codes::InvalidArchive);
    if (u16(b, end_at + 8) != total) return error(codes::InvalidArchive);
    const std::uint64_t cd_size = u32(b, end_at + 12);
    const std::uint64_t cd_offset = u32(b, end_at + 16);
    // The directory must stop exactly where the end record starts, which leaves no room for bytes
    // between them.
    if (cd_offset + cd_size != end_at) return error(codes::InvalidArchive);

    std::vector<Entry> entries;
    std::vector<Span> spans;
    entries.reserve(total);
    spans.reserve(total);
    // Names are compared in lower case, so "A.txt" and "a.txt" count as duplicates, as they would
    // on a file system that ignores case.
    std::set<std::string, std::less<>> lower_names;
    std::uint64_t declared_total = 0;
    std::uint64_t pos = cd_offset;

    for (std::uint64_t i = 0; i < total; ++i) {
        if (pos + kCentralHeaderBytes > end_at || !has_signature(b, pos, 0x01, 0x02))
            return error(codes::InvalidArchive);
        const std::uint16_t needed = u16(b, pos + 6);
        const std::uint16_t flags = u16(b, pos + 8);
        const std::uint16_t method = u16(b, pos + 10);
        const std::uint32_t crc = u32(b, pos + 16);
        const std::uint64_t compressed = u32(b, pos + 20);
        const std::uint64_t uncompressed = u32(b, pos + 24);
        const std::uint64_t name_length = u16(b, pos + 28);
        const std::uint16_t extra_length = u16(b, pos + 30);
        const std::uint16_t comment_length = u16(b, pos + 32);
        const std::uint16_t disk = u16(b, pos + 34);
        const std::uint32_t external = u32(b, pos + 38);
        const std::uint64_t local = u32(b, pos + 42);
        // The flag mask leaves only bit 11, the UTF-8 name flag. Methods are 0 (stored) and 8
        // (deflate). In the upper half of the external attributes, a Unix regular file (0x8000)
        // passes while a directory (0x4000) or symbolic link (0xA000) is refused.
        if (needed > 20 || (flags & 0xF7FF) != 0 || (method != 0 && method != 8) || extra_length != 0 ||
            comment_length != 0 || disk != 0 || (external & 0x70000018U) != 0)
            return error(codes::InvalidArchive);
        const std::uint64_t name_at = pos + kCentralHeaderBytes;
        if (name_at + name_length > end_at) return error(codes::InvalidArchive);
        const std::string_view name(reinterpret_cast<const char*>(b.data() + name_at), name_length);
        if (!common::is_valid_utf8(name)) return error(codes::InvalidArchive);
        if (!is_valid_entry_name(name)) return error(codes::InvalidPath, name);
        if (!lower_names.insert(ascii_lower(name)).second) return error(codes::InvalidPath, name);

        if (uncompressed > kMaxEntryBytes) return error(codes::ArchiveLimit, name);
        declared_total += uncompressed;
        if (declared_total > kMaxTotalBytes) return error(codes::ArchiveLimit, name);
        // At most 20 output bytes per compressed byte: 10 compressed bytes may declare 200 but not
        // 201. Zero counts as one, so an empty stored entry passes and the product is never zero.
        if (uncompressed > 20 * std::max<std::uint64_t>(compressed, 1))
            return error(codes::ArchiveLimit, name);

        // The local header must repeat the central one and have no extra field, so the data offset
        // depends on the name length alone.
        if (local + kLocalHeaderBytes > cd_offset || !has_signature(b, local, 0x03, 0x04) ||
            u16(b, local + 4) != needed || u16(b, local + 6) != flags || u16(b, local + 8) != method ||
            u32(b, local + 14) != crc || u32(b, local + 18) != compressed ||
            u32(b, local + 22) != uncompressed || u16(b, local + 26) != name_length ||
            u16(b, local + 28) != 0)
            return error(codes::InvalidArchive);
        const std::uint64_t data_start = local + kLocalHeaderBytes + name_length;
        const std::uint64_t data_end = data_start + compressed;
        if (data_end > cd_offset) return error(codes::InvalidArchive);
        if (!std::equal(b.begin() + static_cast<std::ptrdiff_t>(local + kLocalHeaderBytes),
                        b.begin() + static_cast<std::ptrdiff_t>(data_start), name.begin(), name.end(),
                        [](std::uint8_t x, char y) { return x == static_cast<std::uint8_t>(y); }))
            return error(codes::InvalidArchive);

        spans.push_back({local, data_end});
        entries.push_back({std::string(name), method, crc, compressed, uncompressed, data_start});
        // Extra field and comment are known to be empty, so the next central header starts right
        // after the name.
        pos = name_at + name_length;
    }
    if (pos != end_at) return error(codes::InvalidArchive);

    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) {
        return x.start != y.start ? x.start < y.start : x.end < y.end;
    });
    std::uint64_t expected_start = 0;
    for (const Span& s : spans) {
        // With a directory at 90, spans 0-50 and 50-90 pass; 0-50 and 52-90 leave two unclaimed
        // bytes, and 0-50 and 40-90 overlap, so both are refused. Two entries sharing one local
        // header fail here too.
        if (s.start != expected_start) return error(codes::InvalidArchive);
        expected_start = s.end;
    }
    if (expected_start != cd_offset) return error(codes::InvalidArchive);

    ArchiveEntries files;
    for (Entry& e : entries) {
        ByteView data = b.subspan(e.data_start, e.compressed);
        if (e.method == 0) {
            if (e.compressed != e.uncompressed) return error(codes::InvalidCrc, e.name);
        } else {
            Bytes out;
            if (!inflate_exact(data, e.uncompressed, out)) return error(codes::InvalidCrc, e.name);
            // The buffer moves into the map node; its storage, which the view names, stays put.
            data = files.inflated.emplace(e.name, std::move(out)).first->second;
        }
        if (crc32(data) != e.crc) return error(codes::InvalidCrc, e.name);
        // The name is moved only now because the error returns above still need it.
        files.views.emplace(std::move(e.name), data);
    }
    return files;
}

std::expected<PackageFiles, PackError> read_archive(ByteView package) {
    auto entries = read_archive_entries(package);
    if (!entries) return std::unexpected(std::move(entries.error()));
    PackageFiles files;
    for (const auto& [name, data] : entries->views) {
        auto inflated = entries->inflated.find(name);
        // Inflated buffers are moved out of the entries, while stored data has to be copied
        // because its view points into the caller's package bytes.
        files.emplace(name, inflated != entries->inflated.end() ? std::move(inflated->second)
                                                                : Bytes(data.begin(), data.end()));
    }
    return files;
}

} // namespace nembra::pack
