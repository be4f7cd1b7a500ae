/*
 * Runs a session's start as one fixed sequence that ends at the first failing step.
 * verify_off_task blocks on a one-shot channel for the artifact, whose action ids are copied
 * before start_instance consumes it. The identity is adopted before initialisation, so the new
 * broker is in use when init and render are sent.
 */
#include "core/session_start.hpp"

#include <memory>

#include "common/try.hpp"
#include "core/async.hpp"
#include "core/start.hpp"

namespace nembra::core {

namespace {

using Verified = std::expected<VerifiedArtifact, std::string>;

// The verification runs on its own thread, which is not joined; the task waits for its one result.
Verified verify_off_task(ToolSession& session, const SessionStartRequest& request) {
    auto [sender, receiver] = OneShot<Verified>::make();
    // std::function needs a copyable callable, so the closure's copies share one sender through
    // this pointer.
    auto shared_sender = std::make_shared<OneShot<Verified>::Sender>(std::move(sender));
    PackageVerifier& verifier = session.verifier();
    bool started = session.start_native_io_thread([shared_sender, &verifier, request]() {
        try {
            shared_sender->send(verifier.verify_installed_package(request.package_path, request.trust_path,
                                                                  request.expected_trust_sha256));
        } catch (...) {
            // No result: the waiting side sees the channel close.
        }
    });
    // Only the thread keeps the sender now, so its end without a result closes the channel.
    shared_sender.reset();
    if (!started) return std::unexpected(std::string(kReadUnavailable));

    auto waker = std::make_shared<Waker>();
    for (;;) {
        if (auto outcome = receiver.try_take(waker)) {
            // Two layers: an empty inner value means the channel closed without a result,
            // otherwise it holds the verifier's own outcome, whose error text is passed on
            // unchanged.
            if (!*outcome) return std::unexpected(std::string(kReadUnavailable));
            return std::move(**outcome);
        }
        waker->wait();
    }
}

} // namespace

std::expected<std::vector<std::string>, std::string> start_tool_session(Core& core, ToolSession& session,
                                                                        const SessionStartRequest& request) {
    // The previous instance ends before verification, so a start that fails there leaves the
    // session with no instance.
    session.stop();

    VerifiedArtifact artifact = TRY(verify_off_task(session, request));

    std::vector<std::string> action_ids;
    for (const auto& action : artifact.contract.actions)
        action_ids.push_back(action.id);

    switch (session.prepare_capabilities()) {
    case ToolSession::CapabilitySetup::Ready:
        break;
    case ToolSession::CapabilitySetup::NetworkRefused:
        return std::unexpected(std::string(kNetworkRefused));
    case ToolSession::CapabilitySetup::StorageUnavailable:
        return std::unexpected(std::string(kStorageUnavailable));
    }

    auto instance = start_instance(core, std::move(artifact));
    if (!instance) return std::unexpected(instance.error().text());
    // Recorded before the later steps so that stop() has the new instance to end.
    session.set_current_instance(*instance);

    auto identity = instance_permissions(core, *instance, session.prepared_policy());
    if (!identity) return std::unexpected(identity.error().text());
    session.adopt_capabilities(*identity);

    auto reply = initialize_instance(core, *instance);
    if (!reply) {
        // The identity is already registered with the capability side, so its grants have to be
        // revoked too.
        session.stop();
        return std::unexpected(reply.error().text());
    }
    session.set_ui_tree(reply->data);
    return action_ids;
}

} // namespace nembra::core
