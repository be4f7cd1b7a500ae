// A plain ZIP writer for tool packages: one local record per entry, the central directory, the end record.
// Deflate for text entries, stored for the module, no data descriptors, no extra fields.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nembra::devserver {

using Bytes = std::vector<std::uint8_t>;

// Entries are written in name order.
Bytes write_zip(const std::map<std::string, Bytes>& entries);

} // namespace nembra::devserver
