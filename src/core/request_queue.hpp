// The requests an instance has accepted and not yet sent, oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace nembra::core {

inline constexpr std::size_t kMaxQueuedRequests = 128;
inline constexpr std::uint32_t kMaxTimeoutMs = 30'000;

struct QueuedRequest {
    ToolRequest request;
    // For action.invoke: the contract action it invokes, whose output schema checks the result.
    std::optional<std::string> action_id;
    // Time the request and its reply may take, 1 to 30,000 ms.
    std::uint32_t timeout_ms = kMaxTimeoutMs;
};

class RequestQueue {
public:
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    // queue_push: QueueFull at 128 waiting requests, InvalidInput for a timeout outside 1..=30000 or a
    // request that does not encode (checked in that order). On failure the request is dropped and the
    // queue is unchanged.
    std::expected<void, CoreError> push(QueuedRequest request);

    // queue_pop: the oldest request, or nothing.
    std::optional<QueuedRequest> pop();

private:
    std::deque<QueuedRequest> items_;
};

} // namespace nembra::core
