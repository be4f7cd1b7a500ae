/*
 * Takes a capability request from the user's answer to a delivered result. Execution is a polled
 * state machine: it records the answer, authorises, prepares the target, launches the operation on
 * a thread and reads the outcome, and a redirect leads back to the prepare stage. Policy and file
 * handles are used while polling; the threads receive their own request data and answer through
 * channels. Mapped converts the result for the protocol, run_capability_blocking drives the
 * polling, and settle_capability_request adds delivery to the instance and a render.
 */
#include "capabilities/executor.hpp"

#include <algorithm>

#include "capabilities/fetch.hpp"
#include "capabilities/texts.hpp"
#include "common/try.hpp"
#include "core/protocol.hpp"

namespace nembra::capabilities {
namespace {

// A payload may nest as deep as the core lets a request nest; its stored value and a result one more.
constexpr std::size_t kMaxPayloadDepth = core::kMaxRequestDepth + 2;

// An invalid handle counts as a refusal, like a denial, and not as a failed operation.
AuditOutcome audit_class(const ExecuteResult& result) {
    if (result) return AuditOutcome::Succeeded;
    switch (result.error()) {
    case NativeError::Denied:
    case NativeError::InvalidHandle:
    case NativeError::NetworkDenied:
        return AuditOutcome::Refused;
    case NativeError::ConsentNeeded:
        return AuditOutcome::NeedsConsent;
    default:
        return AuditOutcome::Failed;
    }
}

// Only a boolean true counts; a "cancelled" member that is false or of another type leaves the
// result an ordinary one.
bool is_cancelled_result(const Json& object) {
    auto it = object.find("cancelled");
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Holds the broker by reference, so the broker must outlive it.
class Execution final : public core::Pending<ExecuteResult> {
public:
    Execution(CapabilityRequest request, ConsentAnswer consent, CapabilityBroker& broker,
              InstanceKey instance, bool user_gesture)
        : request_(std::move(request)), consent_(consent), broker_(broker), key_(std::move(instance)),
          gesture_(user_gesture) {}

    // Dropping an unfinished execution raises the flag shared with its operation, which tells the
    // thread that nobody waits any more.
    ~Execution() override { stop_waiting(); }

    std::optional<ExecuteResult> poll(const std::shared_ptr<core::Waker>& waker) override {
        if (stage_ == Stage::Start) {
            if (auto early = record_answer()) return early;
            if (auto failed = authorise()) return finish(std::move(*failed));
            stage_ = Stage::Prepare;
        }
        // Moves on through the stages within one poll and leaves only to wait for a channel or to
        // return a result.
        for (;;) {
            switch (stage_) {
            case Stage::Prepare:
                if (auto failed = prepare()) return finish(std::move(*failed));
                break;
            case Stage::Resolving: {
                // The answer has three layers: nothing yet, which ends this poll; no value from
                // the channel, which becomes Unavailable; and the resolver's own addresses or
                // error.
                auto taken = resolving_->try_take(waker);
                if (!taken) return std::nullopt;
                resolving_.reset();
                if (!*taken) return finish(std::unexpected(NativeError::Unavailable));
                if (!**taken) return finish(std::unexpected((**taken).error()));
                addresses_ = std::move(***taken);
                if (auto failed = check_addresses()) return finish(std::move(*failed));
                stage_ = Stage::Launch;
                break;
            }
            case Stage::Launch:
                if (auto failed = launch()) return finish(std::move(*failed));
                break;
            case Stage::Running: {
                auto taken = running_->try_take(waker);
                if (!taken) return std::nullopt;
                running_.reset();
                // Raises the flag of the operation that has just answered. A redirect is not
                // affected, since launch makes a new flag each time.
                stop_waiting();
                if (!*taken) return finish(std::unexpected(NativeError::Unavailable));
                // An empty return means a redirect was accepted: the stage is Prepare again and
                // the loop goes on with the new target.
                if (auto settled = arrival(std::move(**taken))) return finish(std::move(*settled));
                break;
            }
            // Start was left before the loop, so this is reached by polling again after a result
            // was returned.
            case Stage::Start:
            case Stage::Finished:
                return finish(std::unexpected(NativeError::Unavailable));
            }
        }
    }

private:
    enum class Stage { Start, Prepare, Resolving, Launch, Running, Finished };
    using Step = std::optional<ExecuteResult>;

    std::uint64_t now() const { return broker_.context.now(); }
    static Step fail(NativeError e) { return ExecuteResult(std::unexpected(e)); }

    // The flag is null until the first launch, for instance when the execution is dropped during
    // name resolution.
    void stop_waiting() {
        if (cancel_) cancel_->store(true);
    }

    // Steps that leave no audit entry: permission, scope, the user's answer, the payload text.
    Step record_answer() {
        auto permission = Permission::parse(request_.capability);
        if (!permission) return fail(NativeError::Denied);
        permission_ = *permission;
        auto scope = scope_from_payload(request_);
        if (!scope) return fail(scope.error());
        scope_ = std::move(*scope);
        PolicyStore& policy = broker_.policy;
        // A refusal is only recorded here. The decision is left to authorise, whose failure passes
        // through finish and so enters the audit.
        if (consent_ && !consent_->allow) {
            if (auto r = policy.record_denial(key_, permission_, scope_); !r) return fail(r.error());
        } else if (consent_) {
            // The grant's lifetime and the activation start from the same instant. The saturating
            // sum keeps a very large clock value from wrapping to an expiry in the past.
            std::uint64_t t = now();
            if (auto r = policy.grant(key_, permission_, scope_, consent_->remember,
                                      saturating_add(t, kGrantLifetimeMs));
                !r)
                return fail(r.error());
            if (permission_.needs_activation()) activation_ = policy.issue_activation(key_, t);
        } else if (gesture_) {
            // The caller's gesture counts only when there is no answer from the user; an answer
            // given above takes its place.
            activation_ = policy.issue_activation(key_, now());
        }
        // Serialised once: the text gives the size for the quota and the audit, and each launch
        // parses a fresh payload from it.
        auto text = common::write_compact(request_.payload);
        if (!text) return fail(NativeError::InvalidInput);
        payload_text_ = std::move(*text);
        return std::nullopt;
    }

    Step authorise() {
        std::uint64_t limit = (permission_ == Permission::FilePick || permission_ == Permission::FileRead ||
                               permission_ == Permission::FileSave)
                                  ? broker_.max_file_bytes
                                  : kResultLimit;
        // A payload of exactly limit bytes passes. The second test matters only for the three file
        // permissions: it refuses them when the broker's max_file_bytes is below kResultLimit.
        if (payload_text_.size() > limit || kResultLimit > limit) return fail(NativeError::Quota);
        if (!core::is_request_id(request_.request_id)) return fail(NativeError::InvalidInput);
        auto key = resource_key(scope_, permission_);
        if (!key) return fail(key.error());
        // Kept so that follow can tell whether a redirect leaves the resource authorised here.
        origin_key_ = std::move(*key);
        std::uint64_t t = now();
        const UserActivation* act = activation_ ? &*activation_ : nullptr;
        // Looked up before authorize is called, with the same activation and instant. If both
        // fail, the caller gets authorize's error.
        auto expiry = broker_.policy.find_grant(key_, permission_, scope_, act, t);
        if (auto d = broker_.policy.authorize(key_, permission_, scope_, act, t); !d) return fail(d.error());
        if (!expiry) return fail(NativeError::Denied);
        deadline_ = *expiry;
        return std::nullopt;
    }

    // Turns the scope into what the operation needs: a backend for a file handle, checked
    // addresses for a URL, nothing for other scopes. It runs again after each redirect, so it
    // first clears what the previous target left.
    Step prepare() {
        backend_.reset();
        addresses_.clear();
        if (scope_.kind == RequestScope::Handle) {
            auto backend = broker_.handles.resolve_file_handle(key_, scope_.text, permission_, now());
            if (!backend) return fail(backend.error());
            backend_ = std::move(*backend);
        } else if (scope_.kind == RequestScope::NetworkUrl) {
            auto url = network_origin(scope_.text);
            if (!url) return fail(url.error());
            if (url->host.empty()) return fail(NativeError::NetworkDenied);
            // A literal address needs no lookup, so it is checked at once and goes straight to
            // Launch.
            if (auto literal = literal_address(*url)) {
                addresses_ = {*literal};
                if (auto failed = check_addresses()) return failed;
            } else {
                auto [sender, receiver] = ResolveChannel::make();
                resolving_.emplace(std::move(receiver));
                // The lookup runs on its own thread so that poll does not block. The closure owns
                // its host and services and does not refer to this object, which may be destroyed
                // first.
                bool started = start_native_io_thread(
                    [host = url->host, services = broker_.context.services, s = std::move(sender)]() mutable {
                        resolve_fetch_host(std::move(host), std::move(services), std::move(s));
                    });
                if (!started) return fail(NativeError::Unavailable);
                stage_ = Stage::Resolving;
                return std::nullopt;
            }
        }
        stage_ = Stage::Launch;
        return std::nullopt;
    }

    // One address that is not public refuses the whole fetch: of two resolved addresses, the good
    // one is not picked out and used. An empty list is refused as well.
    Step check_addresses() const {
        if (addresses_.empty()) return fail(NativeError::NetworkDenied);
        for (const auto& a : addresses_)
            if (!is_public_ip(a)) return fail(NativeError::NetworkDenied);
        return std::nullopt;
    }

    Step launch() {
        // Tested again because the lookup or an earlier hop took time. The deadline is exclusive:
        // at exactly deadline_ nothing starts.
        if (now() >= deadline_) return fail(NativeError::Denied);
        auto payload = common::parse_strict(payload_text_, {.max_depth = kMaxPayloadDepth});
        if (!payload) return fail(NativeError::InvalidInput);
        // The operation receives the addresses that were just checked, along with the current
        // generation, which revoke_session_grants raises to make running operations invalid.
        NativeRequest native{permission_,
                             scope_,
                             key_,
                             addresses_,
                             backend_,
                             std::move(*payload),
                             broker_.context,
                             broker_.context.generation->load(),
                             deadline_,
                             std::make_shared<std::atomic<bool>>(false)};
        // The flag must be taken before the request is moved into the thread; afterwards it is the
        // only link left for cancelling.
        cancel_ = native.cancelled;
        auto [sender, receiver] = OutcomeChannel::make();
        running_.emplace(std::move(receiver));
        bool started = start_native_io_thread([n = std::move(native), s = std::move(sender)]() mutable {
            run_native_operation(std::move(n), std::move(s));
        });
        if (!started) return fail(NativeError::Unavailable);
        stage_ = Stage::Running;
        return std::nullopt;
    }

    // Turns an operation's outcome into a final result, or into nothing when a redirect is to be
    // followed.
    Step arrival(NativeOutcome outcome) {
        // An effect that has taken place cannot be undone by a refusal, so it is still reported
        // after the deadline. With a deadline of 5'000, an outcome at 5'000 without a side effect
        // is denied, while a completed one with a side effect goes on.
        bool happened = outcome.kind == NativeOutcome::Done && permission_.has_side_effect();
        if (now() >= deadline_ && !happened) return fail(NativeError::Denied);
        switch (outcome.kind) {
        case NativeOutcome::Failed:
            return fail(outcome.error);
        case NativeOutcome::Redirect:
            return follow(outcome.text);
        case NativeOutcome::Done:
            break;
        }
        if (outcome.text.size() > kResultLimit) return fail(NativeError::Quota);
        auto object = common::parse_strict(outcome.text, {.max_depth = kMaxPayloadDepth});
        if (!object || !object->is_object()) return fail(NativeError::Unavailable);
        // A cancelled pick has no file, so no handle is registered for it.
        if (permission_ == Permission::FilePick && !is_cancelled_result(*object)) {
            auto it = object->find("backend");
            if (it == object->end() || !it->is_string()) return fail(NativeError::InvalidHandle);
            std::string backend = it->get<std::string>();
            // The backend is taken out of the result and a handle goes to the tool instead;
            // prepare resolves that handle back on a later request.
            object->erase(it);
            auto handle = broker_.handles.register_file_handle(key_, FileAccess::Read, std::move(backend),
                                                               now(), kFileHandleLifetimeMs);
            if (!handle) return fail(handle.error());
            (*object)["handle"] = *handle;
        }
        return ExecuteResult(std::move(*object));
    }

    // Accepts or refuses a redirect and sets the next target. Nothing is fetched here; the loop
    // does that through prepare and launch.
    Step follow(const std::string& location) {
        if (permission_ != Permission::NetworkFetch) return fail(NativeError::NetworkDenied);
        // The count is raised before the test, so exactly kMaxRedirects redirects are followed and
        // the next one fails.
        if (++redirects_ > kMaxRedirects) return fail(NativeError::RedirectLimit);
        if (scope_.kind != RequestScope::NetworkUrl) return fail(NativeError::NetworkDenied);
        auto current = network_origin(scope_.text);
        if (!current) return fail(current.error());
        // Parsed against the current URL, so a relative location works.
        auto target = common::parse_url(location, *current);
        if (!target) return fail(NativeError::NetworkDenied);
        RequestScope next = RequestScope::network_url(target->href());
        auto key = resource_key(next, permission_);
        if (!key) return fail(key.error());
        // A target with the same key as the first one needs no new authorisation. The key is not
        // updated on the way: going from A to B and back to A checks the policy for B only.
        if (*key != origin_key_) {
            PolicyStore& policy = broker_.policy;
            std::uint64_t t = now();
            // No activation is passed, because the user's answer was given for the first target
            // and not for this one.
            Decision d = policy.evaluate(key_, permission_, next, nullptr, t);
            // Ask counts as a refusal here, since the user cannot be asked in the middle of a
            // running request.
            if (d == Decision::Deny || d == Decision::Ask) return fail(NativeError::NetworkDenied);
            auto expiry = policy.find_grant(key_, permission_, next, nullptr, t);
            if (!expiry) return fail(NativeError::NetworkDenied);
            if (auto r = policy.authorize(key_, permission_, next, nullptr, t); !r) return fail(r.error());
            // The shorter grant wins: with a deadline of 9'000 and an expiry of 6'000, the rest of
            // the request ends at 6'000. It is not raised again on a later hop.
            deadline_ = std::min(deadline_, *expiry);
        }
        scope_ = std::move(next);
        // Back to Prepare, not Launch, so that the new host is resolved and its addresses are
        // checked too.
        stage_ = Stage::Prepare;
        return std::nullopt;
    }

    // Writes the audit entry, which holds the payload's size but not its content, and drops the
    // activation so that it ends with the request.
    std::optional<ExecuteResult> finish(ExecuteResult result) {
        stage_ = Stage::Finished;
        broker_.policy.audit.push(
            AuditEntry{now(), key_.instance, payload_text_.size(), permission_, audit_class(result)});
        activation_.reset();
        return result;
    }

    CapabilityRequest request_;
    ConsentAnswer consent_;
    CapabilityBroker& broker_;
    InstanceKey key_;
    bool gesture_;

    Stage stage_ = Stage::Start;
    Permission permission_;
    RequestScope scope_;
    std::optional<UserActivation> activation_;
    std::string payload_text_;
    // The key of the first target, unchanged by redirects.
    std::string origin_key_;
    // Exclusive, on the context's clock; set by authorise and only ever lowered after that.
    std::uint64_t deadline_ = 0;
    std::uint32_t redirects_ = 0;
    std::optional<std::string> backend_;
    std::vector<IpAddress> addresses_;
    std::optional<ResolveChannel::Receiver> resolving_;
    std::optional<OutcomeChannel::Receiver> running_;
    // The flag of the latest launch, shared with that operation.
    CancelFlag cancel_;
};

// Passes polls through and converts the result once it is there, so waiting and waking stay with
// the inner execution.
class Mapped final : public core::Pending<core::CapabilityOutcome> {
public:
    explicit Mapped(std::unique_ptr<core::Pending<ExecuteResult>> inner) : inner_(std::move(inner)) {}
    std::optional<core::CapabilityOutcome> poll(const std::shared_ptr<core::Waker>& waker) override {
        auto r = inner_->poll(waker);
        if (!r) return std::nullopt;
        return capability_outcome(std::move(*r));
    }

private:
    std::unique_ptr<core::Pending<ExecuteResult>> inner_;
};

} // namespace

std::unique_ptr<core::Pending<ExecuteResult>> execute_capability(CapabilityRequest request,
                                                                 ConsentAnswer consent,
                                                                 CapabilityBroker& broker,
                                                                 InstanceKey instance, bool user_gesture) {
    return std::make_unique<Execution>(std::move(request), consent, broker, std::move(instance),
                                       user_gesture);
}

core::CapabilityOutcome capability_outcome(ExecuteResult result) {
    if (!result) return std::unexpected(capability_error(wire_code(result.error())));
    // A cancelled dialog is a successful result up to here, also in the audit, but the tool
    // receives it as an error.
    if (result->is_object() && is_cancelled_result(*result))
        return std::unexpected(capability_error(text::kCancelled));
    return std::move(*result);
}

std::unique_ptr<core::Pending<core::CapabilityOutcome>>
run_capability(CapabilityRequest request, ConsentAnswer consent, CapabilityBroker& broker,
               InstanceKey instance, bool user_gesture) {
    return std::make_unique<Mapped>(
        execute_capability(std::move(request), consent, broker, std::move(instance), user_gesture));
}

// Blocks the calling thread until there is an outcome or a stop. Polling and the stop signal share
// one waker, so either can end the wait.
core::CapabilityOutcome run_capability_blocking(CapabilityRequest request, ConsentAnswer consent,
                                                CapabilityBroker& broker, const InstanceKey& instance,
                                                bool user_gesture, core::StopSignal* stop) {
    auto pending = run_capability(std::move(request), consent, broker, instance, user_gesture);
    auto waker = std::make_shared<core::Waker>();
    for (;;) {
        // Returning here destroys the pending execution, whose destructor raises the cancel flag
        // of a running operation.
        if (stop && !stop->watch(waker)) return std::unexpected(capability_error(text::kCancelled));
        if (auto r = pending->poll(waker)) return std::move(*r);
        waker->wait();
    }
}

// An instance without an artifact has no tool id or version to build a key from, so it counts as
// unknown.
std::expected<InstanceKey, core::CoreError> instance_key(const core::Core& core, std::uint64_t instance) {
    const core::Instance* found = core.find(instance);
    if (!found || !found->artifact) return std::unexpected(core::CoreError::UnknownInstance);
    return InstanceKey{found->artifact->manifest.id, found->artifact->manifest.version, instance};
}

std::expected<core::CapabilityOutcome, core::CoreError>
answer_capability_request(core::Core& core, std::uint64_t instance, core::GuestQueue& queue,
                          CapabilityBroker& broker, const InstanceKey& key, const CapabilityRequest& request,
                          ConsentAnswer consent, bool user_gesture, core::StopSignal* stop) {
    auto outcome = run_capability_blocking(request, consent, broker, key, user_gesture, stop);
    // After a stop the queue and the core are left alone, and the outcome goes back undelivered.
    if (stop && stop->stopped()) return outcome;
    // Done for errors as well as results: a refusal also answers the request, so it no longer
    // waits in the queue.
    queue.remove_pending_request(request.request_id);
    TRY(core::deliver_capability_result(core, instance, request.request_id, outcome));
    return outcome;
}

// Settles one request with the user's answer and returns a status text: the first failure found or
// the result of the request. It passes no stop signal, so it blocks until the operation answers,
// and no gesture, so an activation can come only from the consent.
std::string settle_capability_request(core::Core& core, std::optional<std::uint64_t> instance,
                                      CapabilityBroker* broker, const CapabilityRequest& request,
                                      ConsentAnswer consent) {
    if (!instance) return std::string(text::kToolClosed);
    auto key = instance_key(core, *instance);
    if (!key) return core::kind_name(key.error().kind());
    if (!broker) return std::string(text::kHostUnavailable);
    auto queue = core.guest_queue(*instance);
    if (!queue) return core::kind_name(core::CoreError::UnknownInstance);
    auto answered =
        answer_capability_request(core, *instance, *queue, *broker, *key, request, consent, false);
    if (!answered) return core::kind_name(answered.error().kind());
    // A refused capability is not a failure of the core: its code becomes the status and the
    // instance is still rendered, because the tool has received an answer. A failing render
    // replaces that status.
    std::string status = *answered ? std::string(text::kAuthorisationHandled) : answered->error().code;
    if (auto render = core::render_instance(core, *instance); !render)
        return core::kind_name(render.error().kind());
    return status;
}

} // namespace nembra::capabilities
