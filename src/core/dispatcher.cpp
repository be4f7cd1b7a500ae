#include "core/dispatcher.hpp"

#include <limits>

#include "common/try.hpp"

namespace nembra::core {

std::expected<Reply, CoreError> dispatch_request(Core& core, GuestRuntime& runtime,
                                                 const ToolRequest& request, std::uint32_t timeout_ms) {
    auto encoded = encode_request(request);
    if (!encoded) return std::unexpected(CoreError::InvalidInput);
    std::uint64_t now = core.host.now_ms();
    if (now > std::numeric_limits<std::uint64_t>::max() - timeout_ms)
        return std::unexpected(CoreError::Timeout);
    std::uint64_t deadline = now + timeout_ms;

    auto reply = TRY(await_reply<Reply>(core.host, deadline,
                                        [&]() { return runtime.call_guest(std::move(*encoded), deadline); }));
    // The guest call read the reply with decode_reply, so the reply rules hold; the identifier is compared
    // again, as it costs nothing.
    if (reply.request_id != request.request_id) return std::unexpected(CoreError::CorrelationError);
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
