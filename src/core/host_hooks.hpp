// The clock and the sleep that every host hands to its core: the core reads no clock and keeps no timer
// of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/async.hpp"

namespace nembra::core {

struct HostHooks {
    // Wall clock in milliseconds since the Unix epoch, rounded down; 0 before the epoch.
    std::function<std::uint64_t()> now_ms;
    // A wait that, at its first poll, reads now_ms and starts a one-shot timer of deadline - now
    // milliseconds (0 when the deadline has passed), and completes when the timer fires. Discarding it
    // cancels the timer. Never fails.
    std::function<std::unique_ptr<Pending<Done>>(std::uint64_t deadline_ms)> sleep_until_deadline;
};

// The system wall clock as described for now_ms.
std::uint64_t system_now_ms();

// The system clock and a sleep backed by the process's one timer thread.
HostHooks system_host_hooks();

} // namespace nembra::core
