// The store window's root: the app bar, the sidebar with its six tabs and the connection switch, and the
// main panel with the store, library and updates views, the tool detail, the confirmation dialog and a
// tool opened inside the window. One job of the window runs at a time (`busy_`).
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
#include "desktop/assistant/ai_view.hpp"
#include "desktop/store/account.hpp"
#include "desktop/store/catalogue.hpp"
#include "desktop/store/runtime_update.hpp"
#include "desktop/tool/launch.hpp"
#include "desktop/tool/session_host.hpp"
#include "desktop/workflow_view/view.hpp"
#include "library/catalogue.hpp"
#include "library/listing.hpp"
#include "library/manager.hpp"
#include "library/updates.hpp"
#include "view/component.hpp"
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
    // Raises the tool's own window when one is open; true when it did.
    std::function<bool(const DesktopConfig&, const std::string& tool_id)> activate_existing;
    std::function<std::optional<WindowHandle>()> window_handle;
    std::shared_ptr<SessionServices> session;
    std::shared_ptr<const AccountServices> account;
    std::shared_ptr<const workflow_view::WorkflowServices> workflows; // none: the desktop's own
    std::shared_ptr<const ai::AssistantServices> assistant;
    library::StartProbe probe;
    // The program's own release check (check_runtime_release when null).
    std::shared_ptr<const RuntimeCheck> runtime_check;
    // How long a failed inline start waits for the tool's lease before settling.
    std::chrono::milliseconds lease_wait{5'000};
};

// The process's environment, web API, library, spawn_self and desktop folder.
std::shared_ptr<StoreServices> default_store_services();

// The download as the store window shows it (a copy of the installer's record).
struct ProgressView {
    std::optional<std::uint64_t> total;
    std::string phase;
    std::uint64_t received = 0;
    friend bool operator==(const ProgressView&, const ProgressView&) = default;
};

inline constexpr std::chrono::milliseconds kProgressPoll{150};
inline constexpr std::uint64_t kPackageSizeLimit = 26'214'400;

struct AppProps {
    std::shared_ptr<StoreServices> services;
    friend bool operator==(const AppProps&, const AppProps&) = default;
};

class App : public view::Component<AppProps> {
protected:
    void on_create() override;
    view::Node render() override;

private:
    friend struct AppTestAccess; // component tests reach the jobs a drawn control cannot start

    // Effective configuration and client: the window's offline switch applied.
    ConfigResult effective_config() const;
    ClientResult effective_client() const;

    void load_store();
    void start_catalogue_search(SearchKey key, std::optional<std::string> cursor, bool reset);
    void open_tool_detail(const std::string& tool_id);
    void spawn_open_tool_task(const std::string& tool_id);
    void open_in_window(const std::string& tool_id);
    void make_shortcut(const std::string& tool_id, const std::string& name);
    void check_updates_clicked();
    void confirm_action(bool remove_data);
    void record_start_outcome(const std::optional<std::string>& failure);
    void reload_library_then(std::function<void()> after);

    view::Node frame_nav(Tab tab, bool busy);
    view::Node store_view(bool busy);
    view::Node tool_detail_dialog(const contract::ToolDetail& detail, bool busy);
    view::Node library_view(bool busy);
    view::Node updates_view(bool busy);
    view::Node account_panel();
    view::Node assistant_panel();
    view::Node tab_view(Tab tab, bool busy);

    std::shared_ptr<StoreServices> services_;
    ConfigResult config_ = std::unexpected(std::string());
    ClientResult catalogue_client_ = std::unexpected(std::string());
    view::State<bool> offline_{false};
    view::State<Tab> tab_{Tab::Store};
    view::State<CatalogueState> catalogue_{CatalogueState{}};
    view::State<bool> busy_{false};
    view::State<std::string> catalogue_message_{std::string()};
    view::State<common::Json> preferences_{common::Json()};
    view::State<std::uint64_t> search_generation_{0};
    view::State<std::string> search_query_{std::string()};
    view::State<std::string> search_category_{std::string()};
    view::State<std::string> search_sort_{std::string("recent")};
    view::State<std::optional<contract::ToolDetail>> tool_detail_{std::nullopt};
    view::State<bool> inline_ready_{false};
    view::State<std::optional<ToolLaunch>> inline_session_{std::nullopt};
    view::State<library::LibraryListing> library_{library::LibraryListing{}};
    view::State<std::shared_ptr<const library::ManagerJob>> pending_action_{nullptr};
    view::State<std::vector<library::UpdateOffer>> updates_{std::vector<library::UpdateOffer>{}};
    view::State<std::string> status_message_{std::string()};
    std::shared_ptr<library::InstallProgress> download_progress_ =
        std::make_shared<library::InstallProgress>();
    std::shared_ptr<std::atomic<bool>> download_cancel_ = std::make_shared<std::atomic<bool>>(false);
    view::State<ProgressView> progress_view_{ProgressView{}};

    view::Callback<std::optional<std::string>> on_started_;
    view::Callback<bool> on_confirm_;
    view::Callback<> on_cancel_;
};

} // namespace nembra::desktop::store
