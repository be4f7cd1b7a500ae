/*
 * Runs one tool session on top of the core: start, drawing, user events, actions, permission
 * requests and shutdown. During a start the broker is first built in prepared_, then moved to
 * policy once the instance's identity is known. The instance number, its queue, the policy and the
 * drawn tree form the shared state, which shutdown_instance clears together. Events, actions and
 * settled requests all finish with render, so the tree follows the tool's new state. Most calls
 * return a text for the status line, for success and failure alike.
 */
#include "desktop/tool/session_host.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include "capabilities/names.hpp"
#include "capabilities/storage.hpp"
#include "capabilities/texts.hpp"
#include "core/operations.hpp"
#include "desktop/texts.hpp"
#include "pack/installed.hpp"
#include "platform/files.hpp"
#include "runtime/guest_runtime.hpp"
#include "runtime/thread.hpp"
#include "ui/ui_schema.hpp"

namespace nembra::desktop {

// The services a real session uses; since they are plain members of a shared object, a caller can
// replace some of them before building the host.
std::shared_ptr<SessionServices> default_session_services() {
    auto services = std::make_shared<SessionServices>();
    services->hooks = core::system_host_hooks();
    services->starter = std::make_shared<runtime::WasmGuestStarter>(runtime::user_module_cache());
    services->verifier = std::make_shared<pack::InstalledPackageVerifier>();
    services->native = std::make_shared<capabilities::NativeServices>();
    services->native->now_ms = capabilities::wall_clock_ms;
    services->command_line = [] {
        std::vector<std::string> args;
        if (auto text = platform::read_file_limited("/proc/self/cmdline", 1 << 20)) {
            // The arguments are separated by zero bytes. For "a\0b\0", start goes 0, 2, 4 and
            // yields "a" and "b"; two zero bytes in a row yield an empty argument, which is kept.
            std::size_t start = 0;
            while (start < text->size()) {
                auto end = text->find('\0', start);
                if (end == std::string::npos) end = text->size();
                args.push_back(text->substr(start, end - start));
                start = end + 1;
            }
        }
        // Drops the program's own name. The test matters when the file could not be read, because
        // erasing from an empty vector is undefined.
        if (!args.empty()) args.erase(args.begin());
        return args;
    };
    // Flushed on each line, so the message is out even if the process ends soon after.
    services->error_line = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    return services;
}

// Tells whether a request needs the user. Settle does not mean granted: it also covers denied and
// unreadable requests, which can be answered without a dialog.
PumpStep pump_step(const SessionHost& host, const core::CapabilityRequest& request) {
    auto permission = capabilities::Permission::parse(request.capability);
    auto scope = capabilities::scope_from_payload(request);
    // A request that cannot be understood, or has no running session behind it, is not worth a
    // question.
    if (!host.instance || !permission || !scope || !host.policy) return PumpStep::Settle;
    auto key = capabilities::instance_key(host.core, *host.instance);
    if (!key) return PumpStep::Ask;
    switch (host.policy->policy.decide(*key, *permission, *scope, host.services->hooks.now_ms())) {
    case capabilities::Decision::Deny:
        return PumpStep::Settle;
    case capabilities::Decision::Ask:
        return PumpStep::Ask;
    case capabilities::Decision::GrantedOnce:
    case capabilities::Decision::GrantedForSession:
        // A permission that needs activation is asked for again even when a grant exists.
        return permission->needs_activation() ? PumpStep::Ask : PumpStep::Settle;
    }
    return PumpStep::Ask;
}

// Names the resource the dialog shows, taken from the same permission and scope that pump_step
// judges.
std::string consent_scope(const core::CapabilityRequest& request) {
    auto permission = capabilities::Permission::parse(request.capability);
    auto scope = capabilities::scope_from_payload(request);
    if (permission && scope) {
        if (auto key = capabilities::resource_key(*scope, *permission)) return *key;
    }
    return std::string(text::invalid_request);
}

// The core is built from the services member, because services_in has been moved from by then.
// That needs services to be non-null and declared before core, since members are initialised in
// the order of their declaration. The guard is merely held, which keeps its object alive as long
// as this host.
SessionHost::SessionHost(std::shared_ptr<SessionServices> services_in,
                         std::optional<std::string> storage_root_in,
                         std::optional<std::string> trust_sha256_in, std::shared_ptr<void> guard)
    : storage_root(std::move(storage_root_in)), trust_sha256(std::move(trust_sha256_in)),
      services(std::move(services_in)), core(services->hooks, services->starter),
      launch_guard(std::move(guard)) {}

SessionHost::~SessionHost() = default;

// Passes this host to the core as the session, so that the core can call back into it while
// starting.
std::expected<std::vector<std::string>, std::string> SessionHost::start(const std::string& package_path,
                                                                        const std::string& trust_path) {
    core::SessionStartRequest request{package_path, trust_path, trust_sha256};
    return core::start_tool_session(core, *this, request);
}

// The thread is detached and nothing joins it, so body must own what it uses or be sure that it
// lives long enough. An exception leaving body would end the process; only a failure to create the
// thread is turned into false.
bool SessionHost::start_native_io_thread(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] {
            runtime::set_current_thread_name("nembra-native-io");
            body();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Checks the origins before touching the disk, so refused origins create no directory. The broker
// waits in prepared_, leaving the current policy untouched if a step fails.
core::ToolSession::CapabilitySetup SessionHost::prepare_capabilities() {
    auto origins = capabilities::parse_network_origins(network_origins);
    if (!origins) return CapabilitySetup::NetworkRefused;
    auto root = storage_root ? capabilities::ensure_plain_dir(*storage_root) : capabilities::tools_root_dir();
    if (!root) return CapabilitySetup::StorageUnavailable;
    auto broker = std::make_unique<capabilities::CapabilityBroker>();
    broker->context.allowed_origins = *origins;
    broker->context.storage->root = *root;
    // Without native services the broker keeps the ones it was built with.
    if (services->native) broker->context.services = services->native;
    prepared_ = std::move(broker);
    return CapabilitySetup::Ready;
}

// Needs a prepare_capabilities that returned Ready just before: it empties prepared_, and a second
// call would dereference a null policy.
void SessionHost::adopt_capabilities(const core::InstanceIdentity& identity) {
    policy = std::move(prepared_);
    policy->policy.register_session(identity);
}

// Number and queue change together; an empty number also drops the queue, which settle takes as an
// unknown instance.
void SessionHost::set_current_instance(std::optional<std::uint64_t> number) {
    instance = number;
    queue = number ? core.guest_queue(*number) : nullptr;
}

// Empty as well when the core has already released the instance or it has no artifact, so a set
// number alone does not guarantee an identity.
std::optional<core::InstanceIdentity> SessionHost::identity() const {
    if (!instance) return std::nullopt;
    const core::Instance* found = core.find(*instance);
    if (!found || !found->artifact) return std::nullopt;
    return core::InstanceIdentity{found->artifact->manifest.id, found->artifact->manifest.version, *instance};
}

void SessionHost::shutdown_instance() {
    // Cleared before the core is called, so anything that looks at the host meanwhile finds the
    // tool closed. A second shutdown finds no number and skips the core.
    std::optional<std::uint64_t> number = std::exchange(instance, std::nullopt);
    if (number) {
        if (const core::Instance* found = core.find(*number)) {
            // The grants are revoked before the core's shutdown, while the manifest behind found
            // can still be read.
            if (policy && found->artifact)
                capabilities::revoke_session_grants(
                    *policy, core::InstanceIdentity{found->artifact->manifest.id,
                                                    found->artifact->manifest.version, *number});
            // Its errors are not shown: the core releases the instance whatever the tool answers.
            (void)core::shutdown_instance(core, *number);
        }
    }
    policy.reset();
    prepared_.reset();
    ui_tree.reset();
    if (queue) {
        // Each request taken from the queue is also removed from the pending ones by its id, so
        // none is left waiting for an answer.
        while (auto request = queue->pop_capability_request())
            queue->remove_pending_request(request->request_id);
    }
    queue.reset();
}

void SessionHost::release_failed_instance() {
    // Acts only when the host still has a number that the core no longer knows. shutdown_instance
    // then skips its core part and just clears the host's own state.
    if (!instance || core.find(*instance)) return;
    if (services->error_line) services->error_line(text::failed_instance_line);
    shutdown_instance();
}

namespace {

std::string reply_error_text(const core::Reply& reply) {
    if (reply.error) return reply.error->code;
    return std::string(text::invalid_reply_code);
}

// The checks the session makes itself before a request: known, running, nothing queued.
std::optional<std::string> instance_not_ready(const core::Core& core, std::uint64_t number,
                                              bool check_state) {
    const core::Instance* found = core.find(number);
    if (!found) return core::CoreError(core::CoreError::UnknownInstance).text();
    // invoke_action passes false here, so an action is not refused by this test for the instance's
    // state.
    if (check_state && found->state != core::InstanceState::Running)
        return core::CoreError(core::CoreError::InvalidState).text();
    if (!found->queue.empty()) return core::CoreError(core::CoreError::QueueBusy).text();
    return std::nullopt;
}

} // namespace

// Returns nothing on success and the error text otherwise. The tree is replaced only after a good
// reply, so a failed drawing leaves the previous one in place.
std::optional<std::string> SessionHost::render() {
    if (!instance) return std::string(text::tool_closed);
    if (auto refused = instance_not_ready(core, *instance, true)) return refused;
    auto reply = core::render_instance(core, *instance);
    if (!reply) return reply.error().text();
    if (!reply->ok) return reply_error_text(*reply);
    set_ui_tree(std::move(reply->data));
    return std::nullopt;
}

std::string SessionHost::send_ui_event(const ui::UiEvent& event) {
    if (!instance) return std::string(text::tool_closed);
    common::Json json = ui::ui_event_to_json(event);
    // Tested before the instance's readiness, so a malformed event is reported as invalid input
    // even when the queue is busy.
    if (!ui::matches_event_schema(json)) return core::CoreError(core::CoreError::InvalidInput).text();
    if (auto refused = instance_not_ready(core, *instance, true)) return *refused;
    auto reply = core::send_ui_event(core, *instance, std::move(json));
    if (!reply) return reply.error().text();
    if (!reply->ok) return reply_error_text(*reply);
    // The event has already been delivered at this point; the ready text is returned only if the
    // new drawing succeeds too.
    if (auto failed = render()) return *failed;
    return std::string(text::ready);
}

std::string SessionHost::invoke_action(const std::string& action_id, const std::string& input_text) {
    // Parsed before the instance is checked, so bad input is reported as such even when the tool
    // is closed.
    auto input = common::parse_strict(input_text);
    if (!input) return std::string(text::invalid_json);
    if (!instance) return std::string(text::tool_closed);
    if (auto refused = instance_not_ready(core, *instance, false)) return *refused;
    auto reply = core::run_action(core, *instance, action_id, std::move(*input));
    if (!reply) return reply.error().text();
    if (!reply->ok) return reply_error_text(*reply);
    std::optional<common::Json> data = reply->data;
    // The action has run by now, but if the redraw fails, its error text is returned in place of
    // the action's result.
    if (auto failed = render()) return *failed;
    // An action without data gives the JSON text null, so the result field still holds valid JSON.
    if (!data) return "null";
    auto compact = common::write_compact(*data);
    return compact ? *compact : std::string(text::invalid_reply_code);
}

// Applies the user's answer to one request and returns the text to show. The key, the policy and
// the queue must all be present before the answer is passed on.
std::string SessionHost::settle(const core::CapabilityRequest& request,
                                const capabilities::ConsentAnswer& choice) {
    if (!instance) return std::string(text::tool_closed);
    auto key = capabilities::instance_key(core, *instance);
    if (!key) return key.error().text();
    if (!policy) return std::string(text::host_unavailable);
    if (!queue) return core::CoreError(core::CoreError::UnknownInstance).text();
    auto answered = capabilities::answer_capability_request(core, *instance, *queue, *policy, *key, request,
                                                            choice, false, closing.get());
    // Looked at before the outcome, so a tool closed in the meantime reads as closed and not as
    // failed, and no redraw is tried.
    if (closing->stopped()) return std::string(text::tool_closed);
    if (!answered) return answered.error().text();
    // The outer error was handled above; the inner one is a refusal or failure of the request
    // itself, shown by its code.
    std::string message = *answered ? std::string(text::permission_handled) : answered->error().code;
    // A damaged storage record this request set aside is told once, where the tool runs.
    if (capabilities::take_set_aside_notice(*policy->context.storage))
        message = std::string(capabilities::text::kStorageSetAside);
    // Drawn again after a refused request too, since the tool may react to either answer.
    if (auto failed = render()) return *failed;
    return message;
}

// Collects what a window shows; after shutdown_instance the view has an empty tree and its last
// field is false.
SessionView SessionHost::publish(std::string message) const {
    return SessionView{std::move(message), ui_tree, instance.has_value()};
}

} // namespace nembra::desktop
