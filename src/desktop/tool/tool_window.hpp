// The root component of a tool-window process: checks and prepares the tool behind the loader, then
// runs it in the tool session view, or shows why it cannot with retry, offline and store buttons.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tool/launch.hpp"
#include "desktop/tool/session_host.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::desktop {

// What the window reaches outside the component tree; the program wires the real ones.
struct ToolWindowServices {
    // The tool id and the configuration as read for this window.
    std::string tool_id;
    std::expected<DesktopConfig, std::string> config = std::unexpected(std::string());
    std::function<void(const std::string&)> set_title;
    std::function<std::optional<WindowHandle>()> window_handle;
    // Starts this program with the arguments; false when it cannot.
    std::function<bool(const std::vector<std::string>&)> spawn;
    // The catalogue client for a configuration (the web API client by default).
    std::function<std::expected<std::unique_ptr<library::Catalogue>, library::ApiError>(const DesktopConfig&)>
        catalogue;
    std::shared_ptr<SessionServices> session;
    // What the start-up did to damaged local files, shown above the tool until the user's next action;
    // empty for nothing.
    std::string start_notice;
};

// Reads the tool id from this process's command line and the configuration from its environment, and
// starts processes with spawn_self; title and handle are left for the window to fill.
std::shared_ptr<ToolWindowServices> process_tool_window_services();

struct ToolWindowProps {
    std::shared_ptr<ToolWindowServices> services;
    friend bool operator==(const ToolWindowProps&, const ToolWindowProps&) = default;
};

class ToolWindow : public view::Component<ToolWindowProps> {
protected:
    void on_create() override;
    view::Node render() override;

private:
    void start_open(bool offline);
    void retry_open();
    void open_offline();
    void open_store_window();
    void on_start_outcome(const std::optional<std::string>& outcome);
    void dismiss_notice();
    void record_start_outcome(const std::optional<std::string>& outcome);

    std::shared_ptr<ToolWindowServices> services_;
    view::State<bool> offline_requested_{false};
    view::State<std::optional<ToolLaunch>> session_{std::nullopt};
    view::State<std::string> message_{std::string()};
    view::State<bool> offline_available_{false};
    view::State<bool> loader_done_{false};
    // The start-up's notice; it goes at the user's next action, as the store's status line does.
    view::State<std::string> notice_{std::string()};
    view::Callback<std::optional<std::string>> on_started_;
    view::Callback<> on_user_event_;
};

} // namespace nembra::desktop
