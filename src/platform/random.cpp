/*
 * Draws random bytes from getrandom behind the RandomSource interface and turns them into hex
 * text. The hex functions use whichever source they are given, while random_bytes goes straight to
 * the system one.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/random.h>

#include "common/utf8.hpp"

namespace nembra::platform {
namespace {

class KernelRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            // May give fewer bytes than asked: if 40 of 64 arrive, the next turn asks for 24 at
            // offset 40.
            ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                std::abort();
            }
            done += static_cast<std::size_t>(got);
        }
    }
};

} // namespace

RandomSource& system_random() {
    static KernelRandom source;
    return source;
}

void random_bytes(std::span<std::uint8_t> out) {
    system_random().fill(out);
}

std::string random_hex(std::size_t count, RandomSource& source) {
    std::uint8_t bytes[64];
    // Checked before the span is made, which would otherwise reach past the array; 64 still passes
    // and gives 128 digits.
    if (count > sizeof bytes) std::abort(); // a caller's mistake, never input
    source.fill(std::span(bytes, count));
    return common::to_hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

std::string random_identifier(RandomSource& source) {
    return random_hex(32, source);
}

} // namespace nembra::platform
