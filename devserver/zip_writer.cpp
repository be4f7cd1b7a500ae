/*
 * Packs named byte arrays into one archive; the fixed date and level make equal entries give equal
 * bytes with the same zlib.
 */
#include "devserver/zip_writer.hpp"

namespace nembra::devserver {

Bytes write_zip(const std::map<std::string, Bytes>& entries) {
    Zip zip;
    for (const auto& [name, data] : entries) {
        ZipEntry entry;
        entry.name = name;
        entry.data = data;
        entry.method = name.ends_with(".wasm") ? 0 : 8;
        entry.dos_date = 0x5A21; // 2025-01-01
        entry.level = 9;
        zip.entries.push_back(std::move(entry));
    }
    return zip.build();
}

} // namespace nembra::devserver
