#include "pack/crc32.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nembra::pack {
namespace {

std::uint32_t table_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

#if defined(__x86_64__)

#define NEMBRA_FOLDING __attribute__((target("pclmul,sse4.1")))

NEMBRA_FOLDING inline __m128i load(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times k, low half by low half and high half by high half, added to `next`.
NEMBRA_FOLDING inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                         next);
}

// The folding of Intel's "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ" for the reflected
// polynomial 0x04C11DB7: four 128-bit lanes folded 512 bits at a time (k1, k2), the lanes and the rest
// folded 128 bits at a time (k3, k4), then 128 to 64 to 32 bits (k4, k5) and Barrett's reduction (mu, P).
// `crc` is the running register, not inverted; `size` is a multiple of 16, at least 64.
NEMBRA_FOLDING std::uint32_t fold_crc32(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    size -= 64;
    for (; size >= 64; size -= 64, p += 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; size >= 16; size -= 16, p += 16)
        x1 = fold(x1, k3k4, load(p));

    // 128 bits to 64, then to 32, then the reduction.
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x1, 0x01), _mm_srli_si128(x1, 8));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), _mm_srli_si128(x1, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly_mu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly_mu, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(t, x1), 1));
}

bool has_folding() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

#endif

} // namespace

std::uint32_t crc32(ByteView data) {
    const std::uint8_t* p = data.data();
    std::size_t size = data.size();
#if defined(__x86_64__)
    if (size >= 64 && has_folding()) {
        const std::size_t folded = size & ~std::size_t{15};
        const std::uint32_t crc = ~fold_crc32(~std::uint32_t{0}, p, folded);
        return table_crc32(crc, p + folded, size - folded);
    }
#endif
    return table_crc32(0, p, size);
}

} // namespace nembra::pack
