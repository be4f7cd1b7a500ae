// What the store window's root shares with its tab views: the services and the configuration and
// catalogue client built once at mount, and handles on the root's state items.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "common/json.hpp"
#include "desktop/assistant_view/ai_view.hpp"
#include "desktop/store/account.hpp"
#include "desktop/store/catalogue_state.hpp"
#include "desktop/store/runtime_update.hpp"
#include "desktop/tool/launch.hpp"
#include "desktop/tool/session_host.hpp"
#include "desktop/tool/single_window.hpp"
#include "desktop/workflow_view/view.hpp"
#include "library/catalogue_source.hpp"
#include "library/listing.hpp"
#include "library/manager.hpp"
#include "library/updates.hpp"
#include "view/state.hpp"

namespace nembra::desktop::store {

using ConfigResult = std::expected<DesktopConfig, std::string>;
using ClientResult = std::expected<api::ApiClient, std::string>;

// What the window reaches outside its tree; tests swap any of these.
struct StoreServices {
    std::function<ConfigResult()> config;
    std::function<std::expected<api::ApiClient, api::ApiError>(const DesktopConfig&)> make_client;
    // The library's catalogue over a client (the web API one with its revocation check by default).
    std::function<std::unique_ptr<library::Catalogue>(const api::ApiClient&)> catalogue;
    std::function<library::LibraryListing(const DesktopConfig&)> list_library;
    // Starts this program with the arguments, without waiting; false when it cannot.
    std::function<bool(const std::vector<std::string>&)> spawn;
    // The shortcut job: the message to show.
    std::function<std::string(const std::string& tool_id, const std::string& name)> shortcut;
    // Raises a tool's own window, when the inline open finds the tool open elsewhere.
    WindowRaiser raise;
    std::function<std::optional<WindowHandle>()> window_handle;
    std::shared_ptr<SessionServices> session;
    std::shared_ptr<const AccountServices> account;
    std::shared_ptr<const workflow_view::WorkflowServices> workflows; // none: the desktop's own
    std::shared_ptr<const assistant_view::AssistantServices> assistant;
    library::StartProbe probe;
    // The program's own release check (check_runtime_release when null).
    std::shared_ptr<const RuntimeCheck> runtime_check;
    // What the start-up did to damaged local files, shown once in the status line; empty for nothing.
    std::string start_notice;
    // How long a failed inline start waits for the tool's lease before settling.
    std::chrono::milliseconds lease_wait{5'000};
};

// The process's environment, web API, library, spawn_self and desktop folder.
std::shared_ptr<StoreServices> default_store_services();

// Fixed for the life of the window once the root has mounted.
struct StoreContext {
    std::shared_ptr<StoreServices> services;
    ConfigResult config = std::unexpected(std::string());
    ClientResult catalogue_client = std::unexpected(std::string());

    // The configuration and the client once `services` built them (the client's error as its text).
    static std::shared_ptr<const StoreContext> build(std::shared_ptr<StoreServices> services);

    // With the window's offline switch applied.
    ConfigResult effective_config(bool offline) const;
    ClientResult effective_client(bool offline) const;
};

// The download as the store window shows it (a copy of the installer's record).
struct ProgressView {
    std::optional<std::uint64_t> total;
    std::string phase;
    std::uint64_t received = 0;
    friend bool operator==(const ProgressView&, const ProgressView&) = default;
};

// Handles on the root's state items that the tab views read and write.
struct WindowState {
    view::State<bool> busy{false};
    view::State<CatalogueState> catalogue{CatalogueState{}};
    view::State<std::string> catalogue_message{std::string()};
    view::State<std::uint64_t> search_generation{0};
    view::State<std::string> search_query{std::string()};
    view::State<std::string> search_category{std::string()};
    view::State<std::string> search_sort{std::string("recent")};
    view::State<std::optional<contract::ToolDetail>> tool_detail{std::nullopt};
    view::State<bool> inline_ready{false};
    view::State<std::optional<ToolLaunch>> inline_session{std::nullopt};
    // The name of the tool being opened inline: the loader shows it while the checks run, before the launch.
    view::State<std::optional<std::string>> inline_opening{std::nullopt};
    view::State<library::LibraryListing> library{library::LibraryListing{}};
    view::State<std::shared_ptr<const library::ManagerJob>> pending_action{nullptr};
    view::State<std::vector<library::UpdateOffer>> updates{std::vector<library::UpdateOffer>{}};
    view::State<std::string> status_message{std::string()};
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The properties of the store, library and updates views.
struct TabViewProps {
    std::shared_ptr<const StoreContext> context;
    bool offline = false;
    WindowState state;
    friend bool operator==(const TabViewProps&, const TabViewProps&) = default;
};

// A button of the store window's views.
view::Element store_button(std::string_view label, bool disabled);
// A `p` of role "status" holding the text, with the class when given.
view::Element status_line(std::string_view text, std::string cls = {});

} // namespace nembra::desktop::store
