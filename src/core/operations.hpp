// The operations through which a host drives a started instance.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "core/error.hpp"
#include "core/instance.hpp"
#include "core/protocol.hpp"

namespace nembra::core {

// Timeout of the requests the host itself builds (render, ui.event, capability.result, init, shutdown).
inline constexpr std::uint32_t kControlTimeoutMs = 30'000;

// The answer to a tool's capability request: the operation's result object, or the refusal.
using CapabilityOutcome = std::expected<common::Json, HostError>;

// Checks a call of one of the tool's actions (instance Running, action listed, input valid against the
// action's input schema) and queues it as action.invoke with the action's timeout. Gives the request id.
std::expected<std::string, CoreError> invoke_action(Core& core, std::uint64_t instance,
                                                    std::string_view action_id, common::Json input);

// Sends the oldest queued request and gives the tool's reply (nothing when the queue was empty). The
// result of an action is checked against its output schema. After a dispatch failure or an invalid
// output the instance is released as Failed.
std::expected<std::optional<Reply>, CoreError> process_next_request(Core& core, std::uint64_t instance);

// Queues a capability.result for the tool's request `capability_request_id` and sends it at once.
std::expected<Reply, CoreError> deliver_capability_result(Core& core, std::uint64_t instance,
                                                          std::string_view capability_request_id,
                                                          CapabilityOutcome outcome);

// Host operations shared by every host that runs tools.

// Queues and sends a render request (payload {}); the instance must be Running with an empty queue.
std::expected<Reply, CoreError> render_instance(Core& core, std::uint64_t instance);

// Queues and sends a ui.event request; `event` must be a JSON object.
std::expected<Reply, CoreError> send_ui_event(Core& core, std::uint64_t instance, common::Json event);

// The action path of the tool window, workflow steps and the assistant: QueueBusy unless the queue is
// empty, then invoke_action and process_next_request.
std::expected<Reply, CoreError> run_action(Core& core, std::uint64_t instance, std::string_view action_id,
                                           common::Json input);

// Sends shutdown straight through the dispatcher, then releases the instance as Stopped.
std::expected<void, CoreError> shutdown_instance(Core& core, std::uint64_t instance);

} // namespace nembra::core
