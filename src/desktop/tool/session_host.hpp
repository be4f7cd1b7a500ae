// The tool session's host record: at most one running instance of one tool, its capability policy and
// its last UI tree. Shared by the session view and its tasks; one operation holds it at a time (`mutex`,
// for the whole operation). It is also the core's view of the session during a start.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capabilities/broker.hpp"
#include "capabilities/executor.hpp"
#include "capabilities/services.hpp"
#include "common/json.hpp"
#include "core/guest.hpp"
#include "core/host_hooks.hpp"
#include "core/instance.hpp"
#include "core/session_start.hpp"
#include "ui/ui_event.hpp"

namespace nembra::desktop {

// What a session is built with; tests swap any of these.
struct SessionServices {
    core::HostHooks hooks;
    std::shared_ptr<core::GuestStarter> starter;
    std::shared_ptr<core::PackageVerifier> verifier;
    // Dialogs, clipboard, resolver and clock of the capability operations.
    std::shared_ptr<capabilities::NativeServices> native;
    // The command line after the program name (launch arguments when the properties give no paths).
    std::function<std::vector<std::string>()> command_line;
    // Writes one line to standard error.
    std::function<void(std::string_view)> error_line;
};

// The real runtime, the installed-package verifier, and native services without dialogs or clipboard (the
// program wires the window's).
std::shared_ptr<SessionServices> default_session_services();

// The session's published state.
// The tree is shared with the host, read-only: publishing it and handing it to the window's boundary copy
// no JSON, and two views of the same tree compare by identity.
struct SessionView {
    std::string message;
    std::shared_ptr<const common::Json> ui_tree;
    bool running = false;
    friend bool operator==(const SessionView& a, const SessionView& b) {
        if (a.message != b.message || a.running != b.running || !a.ui_tree != !b.ui_tree) return false;
        return a.ui_tree == b.ui_tree || common::json_equal(*a.ui_tree, *b.ui_tree);
    }
};

// A waiting capability request with the scope text the dialog shows.
struct PendingConsent {
    core::CapabilityRequest request;
    std::string scope;
};

class SessionHost final : public core::ToolSession {
public:
    SessionHost(std::shared_ptr<SessionServices> services, std::optional<std::string> storage_root,
                std::optional<std::string> trust_sha256, std::shared_ptr<void> launch_guard);
    ~SessionHost() override;

    // Held by one operation at a time.
    std::mutex mutex;

    std::optional<std::uint64_t> instance;
    std::vector<std::string> network_origins;
    std::optional<std::string> storage_root;
    std::optional<std::string> trust_sha256;
    std::unique_ptr<capabilities::CapabilityBroker> policy;
    // Replaced, never changed in place: published views share it.
    std::shared_ptr<const common::Json> ui_tree;
    std::shared_ptr<SessionServices> services;
    core::Core core;
    // The running instance's capability request queue.
    std::shared_ptr<core::GuestQueue> queue;
    std::shared_ptr<void> launch_guard;
    // Stopped when the window closes, without the mutex: a capability operation still running is
    // abandoned then (a dialog left open no longer holds the session) and nothing more reaches the tool.
    std::shared_ptr<core::StopSignal> closing = std::make_shared<core::StopSignal>();

    // The operations; the caller holds `mutex`.
    std::expected<std::vector<std::string>, std::string> start(const std::string& package_path,
                                                               const std::string& trust_path);
    // Revoke, shutdown (30 s), release, drop policy and tree, drain the queue. Never fails.
    void shutdown_instance();
    // The closing check: the core dropped the instance after a failure.
    void release_failed_instance();
    // Nothing on success (the tree replaced), else the text.
    std::optional<std::string> render();
    std::string send_ui_event(const ui::UiEvent& event);
    std::string invoke_action(const std::string& action_id, const std::string& input_text);
    std::string settle(const core::CapabilityRequest& request, const capabilities::ConsentAnswer& choice);
    SessionView publish(std::string message) const;
    std::optional<core::InstanceIdentity> identity() const;

    // core::ToolSession
    void stop() override { shutdown_instance(); }
    core::PackageVerifier& verifier() override { return *services->verifier; }
    bool start_native_io_thread(std::function<void()> body) override;
    CapabilitySetup prepare_capabilities() override;
    core::DeclaredPermissions& prepared_policy() override { return prepared_->policy; }
    void adopt_capabilities(const core::InstanceIdentity& identity) override;
    void set_current_instance(std::optional<std::uint64_t> number) override;
    void set_ui_tree(std::optional<common::Json> tree) override {
        ui_tree = tree ? std::make_shared<const common::Json>(std::move(*tree)) : nullptr;
    }

private:
    std::unique_ptr<capabilities::CapabilityBroker> prepared_;
};

// What the pump does with a request the session took from the queue.
enum class PumpStep : std::uint8_t { Settle, Ask };
// The pump's table: settle at once without an instance, for an unknown permission, an unbuildable scope
// or no policy; ask when the instance is not in the table; else by the policy's decision (Deny settles,
// Ask asks, a grant settles unless the operation needs the user's gesture: file.pick, file.save and
// clipboard.write are asked every time). Reads the host; no operation may hold it.
PumpStep pump_step(const SessionHost& host, const core::CapabilityRequest& request);
// The dialog's scope line: the request's resource key, or "Demande invalide".
std::string consent_scope(const core::CapabilityRequest& request);

} // namespace nembra::desktop
