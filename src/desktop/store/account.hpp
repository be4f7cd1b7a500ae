// The store window's account tab: whether a web account is connected to this device, the browser
// sign-in and its cancel, the synchronisation switch, the four shared preferences, the synced favourites
// and sign-out. Every action is one blocking account operation run on the pool; a successful one hands
// back a whole snapshot that replaces what the panel shows.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/account.hpp"
#include "api/env.hpp"
#include "common/json.hpp"
#include "platform/config.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::desktop::store {

using AccountResult = std::expected<api::AccountSnapshot, std::string>;

// The account operations the panel runs; tests swap any of them.
struct AccountServices {
    std::function<AccountResult(const platform::DesktopConfig&)> load;
    std::function<AccountResult(const platform::DesktopConfig&, const std::atomic<bool>& cancel)> sign_in;
    std::function<std::expected<std::string, std::string>(const platform::DesktopConfig&)> sign_out;
    std::function<AccountResult(const platform::DesktopConfig&, const std::string& key,
                                const std::string& value)>
        set_preference;
    std::function<AccountResult(const platform::DesktopConfig&, api::SyncChange)> set_sync;
    std::function<AccountResult(const platform::DesktopConfig&, const std::string& tool_id, bool add)>
        set_favorite;
};

// The api operations over `env` (the process's own services by default).
std::shared_ptr<const AccountServices> account_services(api::AccountEnv env = api::system_account_env());

struct AccountPanelProps {
    platform::DesktopConfig config;                         // its offline flag follows the window's switch
    std::vector<std::pair<std::string, std::string>> tools; // (id, name) of the catalogue list, in order
    view::State<common::Json> shared_preferences;           // the window's; null at start
    std::shared_ptr<const AccountServices> services;
    friend bool operator==(const AccountPanelProps&, const AccountPanelProps&) = default;
};

class AccountPanel : public view::Component<AccountPanelProps> {
protected:
    void on_mount() override;
    void on_unmount() override;
    view::Node render() override;

private:
    using Job = std::function<AccountResult(const platform::DesktopConfig&)>;
    void run_account_job(Job job);
    void on_sign_in();
    void on_cancel_sign_in();
    void on_sign_out();

    view::Node sign_in_block(bool busy, bool offline);
    view::Node account_block(const api::AccountSnapshot& snapshot, bool busy, bool offline);
    void synced_section(view::Element& into, const api::AccountSnapshot& snapshot, bool busy, bool offline);

    const AccountServices& services() const;

    view::State<api::AccountSnapshot> snapshot_{api::AccountSnapshot{}};
    view::State<bool> busy_{false};
    view::State<std::string> status_{std::string()};
    view::State<std::string> selected_tool_{std::string()};
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const AccountServices> fallback_;
};

} // namespace nembra::desktop::store
