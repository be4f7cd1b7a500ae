// The failure kinds of the per-tool storage and the values one store record holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace nembra::capabilities {

// Fixed order.
enum class StorageError : std::uint8_t {
    TooLarge,     // record over 24 MiB or values over the 5 MiB quota
    AccessDenied, // tool id or profile refused, link on the path, record or lock cannot be opened
    Io,           // read, folder or replace failure; revision cannot grow
    Cancelled,    // the running request was cancelled
    Conflict,     // lock not obtained within 3 s, or the record changed since it was read
    Invalid,      // invalid key or key number, or the record file is not a valid record
};

// (key number, key) -> value bytes (the compact JSON text of the value), by key number then key bytes.
using StoredValues = std::map<std::pair<std::uint32_t, std::string>, std::string>;

} // namespace nembra::capabilities
