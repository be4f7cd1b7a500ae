// Random bytes and identifiers from the system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace nembra::platform {

// A source of random bytes. Code that needs randomness takes one, so tests can pass a fixed source.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills the buffer; never fails.
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's random source (getrandom). Aborts the process if the kernel refuses it, since no caller
// can go on safely without randomness.
RandomSource& system_random();

// Fills the buffer from the system random source.
void random_bytes(std::span<std::uint8_t> out);

// `count` random bytes (at most 64) as 2 x count lower-case hex digits.
std::string random_hex(std::size_t count, RandomSource& source = system_random());

// 32 random bytes as 64 lower-case hex digits (file handles, user activations).
std::string random_identifier(RandomSource& source = system_random());

} // namespace nembra::platform
