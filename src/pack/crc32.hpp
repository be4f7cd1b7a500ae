// CRC-32 (the ZIP/zlib checksum) of a package entry.
#pragma once

#include <cstdint>

#include "pack/archive.hpp"

namespace nembra::pack {

// The same value as zlib's crc32_z(0, data, size). Folds 64 bytes at a time with carry-less
// multiplication where the processor has it (several times zlib's table speed), zlib otherwise.
std::uint32_t crc32(ByteView data);

} // namespace nembra::pack
