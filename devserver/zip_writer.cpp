#include "devserver/zip_writer.hpp"

#include <string_view>

#include <zlib.h>

namespace nembra::devserver {
namespace {

Bytes raw_deflate(const Bytes& data) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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

void u16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append(Bytes& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}

} // namespace

Bytes write_zip(const std::map<std::string, Bytes>& entries) {
    constexpr std::uint32_t kDosDate = 0x5A21; // 2025-01-01, time 00:00
    Bytes out;
    Bytes central;
    for (const auto& [name, data] : entries) {
        const bool stored = name.ends_with(".wasm");
        const Bytes payload = stored ? data : raw_deflate(data);
        const auto crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint16_t method = stored ? 0 : 8;
        append(out, "PK\x03\x04");
        u16(out, 20);
        u16(out, 0);
        u16(out, method);
        u16(out, 0);
        u16(out, kDosDate);
        u32(out, crc);
        u32(out, static_cast<std::uint32_t>(payload.size()));
        u32(out, static_cast<std::uint32_t>(data.size()));
        u16(out, static_cast<std::uint32_t>(name.size()));
        u16(out, 0);
        append(out, name);
        out.insert(out.end(), payload.begin(), payload.end());

        append(central, "PK\x01\x02");
        u16(central, 0x031E);
        u16(central, 20);
        u16(central, 0);
        u16(central, method);
        u16(central, 0);
        u16(central, kDosDate);
        u32(central, crc);
        u32(central, static_cast<std::uint32_t>(payload.size()));
        u32(central, static_cast<std::uint32_t>(data.size()));
        u16(central, static_cast<std::uint32_t>(name.size()));
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u32(central, 0x81A40000U); // regular file, rw-r--r--
        u32(central, offset);
        append(central, name);
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    append(out, "PK\x05\x06");
    u16(out, 0);
    u16(out, 0);
    u16(out, static_cast<std::uint32_t>(entries.size()));
    u16(out, static_cast<std::uint32_t>(entries.size()));
    u32(out, static_cast<std::uint32_t>(central.size()));
    u32(out, directory_offset);
    u16(out, 0);
    return out;
}

} // namespace nembra::devserver
