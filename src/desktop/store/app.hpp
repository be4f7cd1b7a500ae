// The store window's root: the app bar, the sidebar with its six tabs and the connection switch, and the
// main panel with the current tab's view, the status line, the download progress, the tool detail, the
// confirmation dialog and a tool opened inside the window. One job of the window runs at a time (`busy`).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "desktop/store/window.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::desktop::store {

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
    ConfigResult effective_config() const { return context_->effective_config(offline_.peek()); }

    void load_store();
    void confirm_action(bool remove_data);
    void record_start_outcome(const std::optional<std::string>& failure);
    void reload_library();

    view::Node app_bar(Tab tab);
    view::Node sidebar(Tab tab, bool busy, bool offline, bool inline_open);
    void add_progress(view::Element& content, bool busy);
    void add_inline_session(view::Element& content, const ToolLaunch& session);
    view::Node tab_view(Tab tab);

    std::shared_ptr<const StoreContext> context_;
    view::State<bool> offline_{false};
    view::State<Tab> tab_{Tab::Store};
    view::State<common::Json> preferences_{common::Json()};
    WindowState state_;
    std::shared_ptr<library::InstallProgress> download_progress_ =
        std::make_shared<library::InstallProgress>();
    std::shared_ptr<std::atomic<bool>> download_cancel_ = std::make_shared<std::atomic<bool>>(false);
    view::State<ProgressView> progress_view_{ProgressView{}};

    view::Callback<std::optional<std::string>> on_started_;
    view::Callback<bool> on_confirm_;
    view::Callback<> on_cancel_;
};

} // namespace nembra::desktop::store
