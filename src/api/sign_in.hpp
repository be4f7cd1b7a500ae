// Browser sign-in: ask the API for a sign-in request, open the web site's connection page in the
// browser, wait on a loopback listener for the browser to come back with a code, exchange it (PKCE S256)
// for a device session, store the session and load the account.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/account.hpp"
#include "api/env.hpp"
#include "platform/browser.hpp"
#include "platform/config.hpp"
#include "platform/fd.hpp"

namespace nembra::api {

struct PendingSignIn {
    std::string authorization_url;
    std::string request_id;
    std::string verifier;
    std::string state;
    std::string redirect_uri;
    platform::Fd listener; // 127.0.0.1, non-blocking
    // The browser's opener, which may still be running while the sign-in waits: its late failure ends the
    // wait as a browser that could not be opened.
    platform::UrlLaunch browser;
};

inline constexpr std::chrono::seconds kSignInWait{300};
inline constexpr std::chrono::milliseconds kSignInPoll{100};
inline constexpr std::chrono::seconds kCallbackReadLimit{2};
inline constexpr std::size_t kCallbackMaxBytes = 4'096;
inline constexpr std::size_t kAccessTokenBytes = 46;

std::expected<PendingSignIn, std::string> start_sign_in(const platform::DesktopConfig& config,
                                                        const AccountEnv& env = system_account_env());

// The code of a well-formed callback target for the expected state; nothing for any other request.
std::optional<std::string> parse_sign_in_callback(std::string_view target, std::string_view expected_state);

std::expected<AccountSnapshot, std::string> complete_sign_in(const platform::DesktopConfig& config,
                                                             PendingSignIn pending,
                                                             const std::atomic<bool>& cancel,
                                                             const AccountEnv& env = system_account_env());

// start_sign_in, open the page with env.opener, complete_sign_in.
std::expected<AccountSnapshot, std::string> browser_sign_in_job(const platform::DesktopConfig& config,
                                                                const std::atomic<bool>& cancel,
                                                                const AccountEnv& env = system_account_env());

// The three-character prefix of device access tokens (a setting shared with the server).
std::string_view device_token_prefix();

} // namespace nembra::api
