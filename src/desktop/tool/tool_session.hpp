// The view that runs one tool: its interface drawn from the tool's UI tree, a status output, a close
// button, the consent dialog for its capability requests and, standing alone, an open form and an
// action form.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tool/capabilities.hpp"
#include "desktop/tool/session_host.hpp"
#include "ui/ui_event.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::desktop {

struct ToolSessionProps {
    std::optional<std::string> package_path;
    std::optional<std::string> trust_path;
    bool embedded = false;
    std::optional<std::string> storage_root;
    std::optional<std::string> trust_sha256;
    std::shared_ptr<void> launch_guard;
    // Called once after the automatic start: nothing when started, else the failure text.
    view::Callback<std::optional<std::string>> on_started;
    // Called at each event the user makes in the tool's interface, before the tool takes it.
    view::Callback<> on_user_event;
    // Null: default_session_services().
    std::shared_ptr<SessionServices> services;

    friend bool operator==(const ToolSessionProps&, const ToolSessionProps&) = default;
};

// The pump's poll period.
inline constexpr std::chrono::milliseconds kPumpPeriod{100};

class ToolSession : public view::Component<ToolSessionProps> {
protected:
    void on_create() override;
    void on_unmount() override;
    view::Node render() override;

private:
    // One session operation: busy set, the host held for `body` on the pool, the closing steps, then
    // `after` on the loop with the published view. One asked while another runs waits its turn.
    void run_operation(std::function<std::string(SessionHost&)> body, std::function<void()> after = {});
    // `shown`: the window greys its buttons meanwhile. A UI event is not shown: greying and restoring
    // them on every key would redraw the window twice per key, and typing could not keep up.
    void start_operation(std::function<std::string(SessionHost&)> body, std::function<void()> after,
                         bool shown);
    void start_session_task();
    void start_instance_from_ui(std::string package_path, std::string trust_path);
    void close_instance();
    void on_ui_event(const ui::UiEvent& event);
    void send_ui_event(ui::UiEvent event, view::EventHold hold);
    void send_waiting_event();
    void invoke_action_from_ui(std::string action_id, std::string input);
    void pump();
    void settle_now(core::CapabilityRequest request);
    void on_consent_choice(core::CapabilityRequest request, capabilities::ConsentChoice choice);
    void load_network_origins();

    view::Node permission_notice();
    view::Node consent_prompt(const PendingConsent& pending);
    void add_action_form(view::Element& main);

    view::State<std::string> package_path_{std::string()};
    view::State<std::string> trust_path_{std::string()};
    view::State<std::string> action_id_{std::string()};
    view::State<std::string> action_input_{std::string("{}")};
    view::State<SessionView> view_{SessionView{}};
    view::State<bool> busy_{false};
    view::State<bool> show_permission_notice_{false};
    view::State<std::optional<PendingConsent>> pending_consent_{std::nullopt};

    std::shared_ptr<SessionHost> host_;
    std::vector<std::string> launch_args_;
    ui::UiEventHandler on_event_;
    // An operation holds the host (shown or not).
    bool running_ = false;
    // UI events and operations that came while one ran, started one at a time in the order the user
    // made them (a click must find the text typed before it). Keys and value changes all wait their
    // turn; a click waits only when no other click is waiting or running (a double click acts once).
    struct Waiting {
        std::optional<ui::UiEvent> event;
        view::EventHold hold;
        std::function<void()> operation; // when not an event
    };
    std::deque<Waiting> waiting_;
    // The hold of the event the tool is taking in, released once its new tree is published.
    view::EventHold in_flight_;
    // A click is waiting or the tool is taking one in.
    bool click_pending_ = false;
};

} // namespace nembra::desktop
