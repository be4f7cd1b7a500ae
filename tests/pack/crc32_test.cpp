#include "pack/crc32.hpp"

#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

namespace nembra::pack {
namespace {

std::uint32_t zlib_crc32(ByteView data) {
    return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
}

// Every length around the folding's 16- and 64-byte steps, at every alignment, then long spans.
TEST(Crc32, AgreesWithZlib) {
    std::mt19937 random(9);
    Bytes bytes(3 << 20);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    for (std::size_t size = 0; size <= 300; ++size)
        for (std::size_t offset = 0; offset < 16; ++offset) {
            const ByteView data(bytes.data() + offset, size);
            ASSERT_EQ(crc32(data), zlib_crc32(data)) << size << " bytes at " << offset;
        }
    for (std::size_t size : {1000u, 4096u, 65537u, 1u << 20, 3u << 20}) {
        const ByteView data(bytes.data(), size);
        EXPECT_EQ(crc32(data), zlib_crc32(data)) << size << " bytes";
    }
    // All ones and all zeros, where a wrong initial or final inversion would show.
    for (std::uint8_t fill : {0x00, 0xFF}) {
        const Bytes same(1000, fill);
        EXPECT_EQ(crc32(same), zlib_crc32(same));
    }
}

} // namespace
} // namespace nembra::pack
