#include "core/dispatcher.hpp"

#include <limits>

#include "common/try.hpp"

namespace nembra::core {

std::expected<Reply, CoreError> dispatch_request(Core& core, GuestRuntime& runtime, const ToolRequest& request,
                                                 std::uint32_t timeout_ms) {
    if (!encode_request(request)) return std::unexpected(CoreError::InvalidInput);
    std::uint64_t now = core.host.now_ms();
    if (now > std::numeric_limits<std::uint64_t>::max() - timeout_ms) return std::unexpected(CoreError::Timeout);
    std::uint64_t deadline = now + timeout_ms;

    auto reply = TRY(await_reply<Reply>(core.host, deadline, [&]() { return runtime.call_guest(request, deadline); }));
    // The guest call checks both already; the dispatcher does not rely on it.
    if (reply.request_id != request.request_id) return std::unexpected(CoreError::CorrelationError);
    if (!encode_reply(reply)) return std::unexpected(CoreError::InvalidReply);
    return reply;
}

std::expected<void, CoreError> release_instance(Core&, Instance instance, InstanceState final_state) {
    bool final_ok = final_state == InstanceState::Stopped || final_state == InstanceState::Failed;
    auto moved = final_ok ? transition(instance.state, final_state)
                          : std::expected<void, CoreError>(std::unexpected(CoreError::InvalidState));
    // The runtime goes whatever the outcome above: nothing of a released instance may keep running.
    std::expected<void, CoreError> shut{};
    if (std::unique_ptr<GuestRuntime> runtime = std::move(instance.runtime)) shut = runtime->shutdown();
    if (!moved) return moved;
    return shut;
}

CoreError release_after_failure(Core& core, Instance instance, CoreError error) {
    auto released = release_instance(core, std::move(instance), InstanceState::Failed);
    if (released) return error;
    return CoreError::cleanup_failure(std::move(error), std::move(released.error()));
}

} // namespace nembra::core
