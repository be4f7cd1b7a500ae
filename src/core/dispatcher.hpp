// Sending one request to a running tool under a deadline, and ending an instance for good.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/host_hooks.hpp"
#include "core/instance.hpp"
#include "core/protocol.hpp"

namespace nembra::core {

// The deadline race: the guest operation (made by `start` only once the clock is known to be before
// the deadline) against the host's sleep. Each run: clock at or past the deadline -> Timeout; the
// operation's result, counted only when the clock is still before the deadline afterwards; the sleep
// completing -> Timeout. Whatever is abandoned is discarded, sleep first, which cancels it.
template <class T>
std::expected<T, CoreError>
await_reply(const HostHooks& host, std::uint64_t deadline_ms,
            const std::function<std::unique_ptr<Pending<std::expected<T, CoreError>>>()>& start) {
    if (host.now_ms() >= deadline_ms) return std::unexpected(CoreError::Timeout);
    auto waker = std::make_shared<Waker>();
    std::unique_ptr<Pending<std::expected<T, CoreError>>> operation = start();
    std::unique_ptr<Pending<Done>> sleep = host.sleep_until_deadline(deadline_ms);
    for (;;) {
        if (auto result = operation->poll(waker)) {
            if (host.now_ms() < deadline_ms) return std::move(*result);
            result.reset(); // a late answer (or a late runtime) is dropped
            return std::unexpected(CoreError::Timeout);
        }
        if (sleep->poll(waker)) return std::unexpected(CoreError::Timeout);
        waker->wait();
        if (host.now_ms() >= deadline_ms) return std::unexpected(CoreError::Timeout);
    }
}

// Checks the request, fixes its deadline (now + timeout), races the guest call against the deadline and
// checks that the reply answers this request and obeys the reply rules. A reply with ok false is a reply.
std::expected<Reply, CoreError> dispatch_request(Core& core, GuestRuntime& runtime,
                                                 const ToolRequest& request, std::uint32_t timeout_ms);

// Sets the final state (Stopped or Failed), shuts the runtime down and frees the record with every
// queued request unsent.
std::expected<void, CoreError> release_instance(Core& core, Instance instance, InstanceState final_state);

// After an operation failed with `error` while holding `instance`: release it as Failed and give the
// error, or CleanupFailure {error, release error}.
CoreError release_after_failure(Core& core, Instance instance, CoreError error);

} // namespace nembra::core
