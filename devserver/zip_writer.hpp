// A ZIP writer: one local record per entry, the central directory, the end record; no data descriptors.
// The loopback server packages tools with it; every header field can be overridden, so tests build
// well-formed and hostile archives with it too. Header only, with zlib.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace nembra::devserver {

using Bytes = std::vector<std::uint8_t>;

inline Bytes raw_deflate(const Bytes& data, int level = 6) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&zs, data.size()) + 16);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct ZipEntry {
    std::string name;
    Bytes data;
    std::uint16_t method = 8;
    // Overrides of what the writer would put in both headers (central and local unless said otherwise).
    std::optional<std::uint16_t> version_needed, flags, local_flags;
    std::optional<std::uint32_t> crc, compressed_size, uncompressed_size;
    std::optional<std::uint32_t> external_attributes;
    std::optional<std::uint32_t> local_offset; // central record's local header offset
    std::optional<Bytes> stored_data;          // bytes written as the entry's data, as they are
    std::optional<std::string> local_name;
    std::string extra;             // extra field in both headers
    std::string comment;           // central entry comment
    std::uint16_t dos_date = 0x21; // 1980-01-01 (the time is always 00:00)
    int level = 6;                 // deflate level
    Bytes gap_before;              // bytes before this local record
};

struct Zip {
    std::vector<ZipEntry> entries;
    Bytes gap_before_directory;
    std::string archive_comment;
    std::optional<std::uint16_t> total_entries, entries_on_disk, disk, directory_disk;
    std::optional<std::uint32_t> directory_offset, directory_size;
    Bytes trailing;
    std::vector<std::size_t> directory_order; // central records in this order of entries (default: in order)

    Bytes build() const {
        Bytes out;
        auto u16 = [&](Bytes& b, std::uint16_t v) {
            b.push_back(static_cast<std::uint8_t>(v));
            b.push_back(static_cast<std::uint8_t>(v >> 8));
        };
        auto u32 = [&](Bytes& b, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        auto append = [](Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
        std::vector<Bytes> central(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ZipEntry& e = entries[i];
            out.insert(out.end(), e.gap_before.begin(), e.gap_before.end());
            const auto offset = static_cast<std::uint32_t>(out.size());
            Bytes payload =
                e.stored_data ? *e.stored_data : (e.method == 8 ? raw_deflate(e.data, e.level) : e.data);
            const std::uint32_t crc = e.crc.value_or(
                static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size()))));
            const std::uint32_t csize =
                e.compressed_size.value_or(static_cast<std::uint32_t>(payload.size()));
            const std::uint32_t usize =
                e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
            const std::uint16_t needed = e.version_needed.value_or(20);
            const std::uint16_t flags = e.flags.value_or(0);
            const std::string& lname = e.local_name ? *e.local_name : e.name;
            // Local header.
            append(out, "PK\x03\x04");
            u16(out, needed);
            u16(out, e.local_flags.value_or(flags));
            u16(out, e.method);
            u16(out, 0);
            u16(out, e.dos_date);
            u32(out, crc);
            u32(out, csize);
            u32(out, usize);
            u16(out, static_cast<std::uint16_t>(lname.size()));
            u16(out, static_cast<std::uint16_t>(e.extra.size()));
            append(out, lname);
            append(out, e.extra);
            out.insert(out.end(), payload.begin(), payload.end());
            // Central header.
            Bytes& c = central[i];
            append(c, "PK\x01\x02");
            u16(c, 0x031E);
            u16(c, needed);
            u16(c, flags);
            u16(c, e.method);
            u16(c, 0);
            u16(c, e.dos_date);
            u32(c, crc);
            u32(c, csize);
            u32(c, usize);
            u16(c, static_cast<std::uint16_t>(e.name.size()));
            u16(c, static_cast<std::uint16_t>(e.extra.size()));
            u16(c, static_cast<std::uint16_t>(e.comment.size()));
            u16(c, 0);
            u16(c, 0);
            u32(c, e.external_attributes.value_or(0x81A40000U)); // regular file, rw-r--r--
            u32(c, e.local_offset.value_or(offset));
            append(c, e.name);
            append(c, e.extra);
            append(c, e.comment);
        }
        out.insert(out.end(), gap_before_directory.begin(), gap_before_directory.end());
        const auto cd_offset = static_cast<std::uint32_t>(out.size());
        std::vector<std::size_t> order = directory_order;
        if (order.empty())
            for (std::size_t i = 0; i < entries.size(); ++i)
                order.push_back(i);
        for (std::size_t i : order)
            out.insert(out.end(), central[i].begin(), central[i].end());
        const auto cd_size = static_cast<std::uint32_t>(out.size() - cd_offset);
        const auto count = static_cast<std::uint16_t>(order.size());
        append(out, "PK\x05\x06");
        u16(out, disk.value_or(0));
        u16(out, directory_disk.value_or(0));
        u16(out, entries_on_disk.value_or(total_entries.value_or(count)));
        u16(out, total_entries.value_or(count));
        u32(out, directory_size.value_or(cd_size));
        u32(out, directory_offset.value_or(cd_offset));
        u16(out, static_cast<std::uint16_t>(archive_comment.size()));
        append(out, archive_comment);
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }
};

// A tool package's archive: entries in name order, the module stored and every other entry deflated.
Bytes write_zip(const std::map<std::string, Bytes>& entries);

} // namespace nembra::devserver
