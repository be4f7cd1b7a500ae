// A short busy wait before a thread sleeps on a condition variable. A reply that comes back within a few
// microseconds (a guest call, a command to a worker) is then taken without two futex sleeps and wake-ups,
// which on a virtual machine cost more than the call itself; a longer wait falls through to the sleep
// after at most `budget`, so an idle thread never spins.
#pragma once

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nembra::common {

inline constexpr std::chrono::microseconds kSpinBudget{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// True as soon as `ready()` is; false once `budget` has passed without it. Yields the core now and then, so a
// spinning thread does not hold up the one it waits for on a machine with few cores.
template <class Ready> bool spin_until(Ready&& ready, std::chrono::microseconds budget = kSpinBudget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    for (unsigned round = 1;; ++round) {
        if (ready()) return true;
        if (round % 64 == 0) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::yield();
        } else {
            cpu_relax();
        }
    }
}

} // namespace nembra::common
