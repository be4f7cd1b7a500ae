/*
 * Holds requests first in, first out: push refuses a full queue or a request that could not be
 * sent, and pop takes from the front.
 */
#include "core/request_queue.hpp"

namespace nembra::core {

std::expected<void, CoreError> RequestQueue::push(QueuedRequest request) {
    if (items_.size() >= kMaxQueuedRequests) return std::unexpected(CoreError::QueueFull);
    if (request.timeout_ms == 0 || request.timeout_ms > kMaxTimeoutMs)
        return std::unexpected(CoreError::InvalidInput);
    // Only a check: the dispatcher encodes the request when it sends it.
    if (!encode_request(request.request)) return std::unexpected(CoreError::InvalidInput);
    items_.push_back(std::move(request));
    return {};
}

std::optional<QueuedRequest> RequestQueue::pop() {
    if (items_.empty()) return std::nullopt;
    // Moved out before pop_front destroys the element; front() on an empty deque would be
    // undefined.
    QueuedRequest head = std::move(items_.front());
    items_.pop_front();
    return head;
}

} // namespace nembra::core
