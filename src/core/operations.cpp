/*
 * Drives running instances: requests are checked, queued, sent one at a time, and their replies
 * checked before the caller sees them. Queued traffic goes through process_next_request, which
 * takes the instance out of the table, dispatches its oldest request, and then either puts the
 * instance back or releases it as failed. The operations that return a reply directly insist on an
 * empty queue first, so the reply they get belongs to the request they just queued. Shutdown
 * bypasses the queue and never puts the instance back.
 */
#include "core/operations.hpp"

#include "common/schema.hpp"
#include "common/try.hpp"
#include "core/dispatcher.hpp"

namespace nembra::core {

namespace {

const contract::Action* find_action(const Instance& instance, std::string_view action_id) {
    return contract::find_action(instance.artifact->contract.actions, action_id);
}

// Compiled for this call only: tools' schemas are not cached.
bool satisfies(const common::Json& schema, const common::Json& value) {
    // A schema that does not compile counts as a mismatch, so a tool with a broken schema gets
    // InvalidInput before the call or InvalidOutput after it.
    auto compiled = common::CompiledSchema::compile(schema);
    return compiled && compiled->is_valid(value);
}

// Instance present, Running, and (when asked) with an empty queue.
std::expected<Instance*, CoreError> running_instance(Core& core, std::uint64_t number,
                                                     bool need_empty_queue) {
    Instance* instance = core.find(number);
    if (!instance) return std::unexpected(CoreError::UnknownInstance);
    if (instance->state != InstanceState::Running) return std::unexpected(CoreError::InvalidState);
    if (need_empty_queue && !instance->queue.empty()) return std::unexpected(CoreError::QueueBusy);
    // Points into the core's table, so it is good only until the instance is taken out.
    return instance;
}

// Builds a request of `kind`, queues it and sends it at once.
std::expected<Reply, CoreError> queue_and_send(Core& core, std::uint64_t number, Instance& instance,
                                               MessageKind kind, common::Json payload) {
    auto request = TRY(new_request(core.next_id, kind, std::move(payload)));
    // The empty action id marks a request without an output schema, so process_next_request
    // returns its reply unchecked.
    TRY(instance.queue.push({std::move(request), std::nullopt, kControlTimeoutMs}));
    // This moves the instance out of the table, so the `instance` reference must not be used from
    // here on.
    auto reply = TRY(process_next_request(core, number));
    if (!reply) return std::unexpected(CoreError::InvalidReply);
    return std::move(*reply);
}

} // namespace

std::expected<std::string, CoreError> invoke_action(Core& core, std::uint64_t number,
                                                    std::string_view action_id, common::Json input) {
    auto instance = TRY(running_instance(core, number, false));
    const contract::Action* action = find_action(*instance, action_id);
    if (!action) return std::unexpected(CoreError::InvalidInput);
    // Checked before the request is built, so a refused input uses up no id and leaves the queue
    // as it was.
    if (!satisfies(action->input_schema, input)) return std::unexpected(CoreError::InvalidInput);

    common::Json payload = common::Json::object();
    payload["action_id"] = action->id;
    payload["input"] = std::move(input);
    auto request = TRY(new_request(core.next_id, MessageKind::ActionInvoke, std::move(payload)));
    // Copied now because the request is moved into the queue below.
    std::string id = request.request_id;
    // The id is used up even when the push is refused.
    TRY(instance->queue.push({std::move(request), action->id, action->timeout_ms}));
    return id;
}

std::expected<std::optional<Reply>, CoreError> process_next_request(Core& core, std::uint64_t number) {
    // From here this function owns the instance: each path must put it back or hand it to
    // release_after_failure, otherwise it is lost from the table.
    std::optional<Instance> instance = core.take(number);
    if (!instance) return std::unexpected(CoreError::UnknownInstance);
    if (instance->state != InstanceState::Running) {
        core.put_back(number, std::move(*instance));
        return std::unexpected(CoreError::InvalidState);
    }
    // The request leaves the queue before it is sent, so a failed dispatch is not retried.
    std::optional<QueuedRequest> queued = instance->queue.pop();
    if (!queued) {
        core.put_back(number, std::move(*instance));
        // An empty queue is a success holding no reply, which callers can tell apart from an
        // error.
        return std::optional<Reply>();
    }

    auto reply = dispatch_request(core, *instance->runtime, queued->request, queued->timeout_ms);
    if (!reply)
        return std::unexpected(release_after_failure(core, std::move(*instance), std::move(reply.error())));

    // A reply with ok false is the tool's own refusal: it skips the schema check, and the instance
    // stays in service. A successful action reply without data is checked as {}, so an output
    // schema that requires a property "rows" rejects it and the instance is released with
    // InvalidOutput.
    if (reply->ok && queued->action_id) {
        const contract::Action* action = find_action(*instance, *queued->action_id);
        static const common::Json empty = common::Json::object();
        if (!action || !satisfies(action->output_schema, reply->data ? *reply->data : empty))
            return std::unexpected(
                release_after_failure(core, std::move(*instance), CoreError::InvalidOutput));
    }
    core.put_back(number, std::move(*instance));
    return std::optional<Reply>(std::move(*reply));
}

std::expected<Reply, CoreError> deliver_capability_result(Core& core, std::uint64_t number,
                                                          std::string_view capability_request_id,
                                                          CapabilityOutcome outcome) {
    auto instance = TRY(running_instance(core, number, true));
    common::Json payload = common::Json::object();
    payload["capability_request_id"] = std::string(capability_request_id);
    // A refusal is delivered like a result, with ok false and an error object in place of data; it
    // does not make this call fail.
    if (outcome) {
        payload["ok"] = true;
        payload["data"] = std::move(*outcome);
    } else {
        payload["ok"] = false;
        payload["error"] = host_error_to_json(outcome.error());
    }
    return queue_and_send(core, number, *instance, MessageKind::CapabilityResult, std::move(payload));
}

std::expected<Reply, CoreError> render_instance(Core& core, std::uint64_t number) {
    auto instance = TRY(running_instance(core, number, true));
    return queue_and_send(core, number, *instance, MessageKind::Render, common::Json::object());
}

std::expected<Reply, CoreError> send_ui_event(Core& core, std::uint64_t number, common::Json event) {
    auto instance = TRY(running_instance(core, number, true));
    // Tested after the instance, so a non-object event for an unknown number reports
    // UnknownInstance, not InvalidInput.
    if (!event.is_object()) return std::unexpected(CoreError::InvalidInput);
    return queue_and_send(core, number, *instance, MessageKind::UiEvent, std::move(event));
}

std::expected<Reply, CoreError> run_action(Core& core, std::uint64_t number, std::string_view action_id,
                                           common::Json input) {
    // A missing instance falls through so that invoke_action reports UnknownInstance. Without the
    // queue check, the reply below could answer an older request.
    if (const Instance* instance = core.find(number); instance && !instance->queue.empty())
        return std::unexpected(CoreError::QueueBusy);
    auto queued = TRY(invoke_action(core, number, action_id, std::move(input)));
    auto reply = TRY(process_next_request(core, number));
    if (!reply) return std::unexpected(CoreError::InvalidReply);
    return std::move(*reply);
}

std::expected<void, CoreError> shutdown_instance(Core& core, std::uint64_t number) {
    // Any state is accepted here, and requests still queued go away with the instance.
    std::optional<Instance> instance = core.take(number);
    if (!instance) return std::unexpected(CoreError::UnknownInstance);
    std::expected<void, CoreError> sent{};
    // Only a tool that accepted init hears shutdown: one that never got that far (or whose start was
    // abandoned) is released at once instead of being waited for.
    const bool started =
        instance->state == InstanceState::Initialized || instance->state == InstanceState::Running;
    auto request = new_request(core.next_id, MessageKind::Shutdown, common::Json::object());
    if (started && !request) {
        // Recorded rather than returned, so that the release below still runs.
        sent = std::unexpected(std::move(request.error()));
    } else if (started) {
        // Only a failed dispatch counts as an error; a reply with ok false still lets the shutdown
        // succeed.
        if (auto reply = dispatch_request(core, *instance->runtime, *request, kControlTimeoutMs); !reply)
            sent = std::unexpected(std::move(reply.error()));
    }
    auto released = release_instance(core, std::move(*instance), InstanceState::Stopped);
    if (sent && released) return {};
    // Both errors are kept when both steps fail: a Timeout while sending and a GuestCrash while
    // releasing give CleanupFailure { cause: Timeout, cleanup: GuestCrash }. A single failure is
    // returned as it is.
    if (!sent && !released)
        return std::unexpected(
            CoreError::cleanup_failure(std::move(sent.error()), std::move(released.error())));
    return sent ? released : sent;
}

} // namespace nembra::core
