// A signed-in device for tests against the loopback server: the browser sign-in played with raw requests
// (start, the web page's redirect, the token), the session stored in a memory credential store, and an
// account environment whose transport reaches the server as the staging API.
#pragma once

#include <sodium.h>

#include <string>

#include "api/env.hpp"
#include "api/session.hpp"
#include "api/transport.hpp"
#include "platform/config.hpp"
#include "platform/credentials.hpp"
#include "server_process.hpp"

namespace nembra::desktop::assistant_view::testing {

inline std::string base64url(const unsigned char* b, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), b, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

// The session the server issues after the PKCE exchange; null when a step failed.
inline common::Json sign_in(const devserver::testing::ServerProcess& s) {
    using common::Json;
    const std::string verifier(43, 'v');
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    auto start = s.request("POST", "/api/v1/auth/desktop/start",
                           Json{{"challenge", base64url(digest, sizeof digest)},
                                {"challenge_method", "S256"},
                                {"redirect_uri", "http://127.0.0.1:45678/callback"},
                                {"state", "etat"}}
                               .dump());
    if (!start || start->status != 200) return nullptr;
    const std::string id = start->json().value("request_id", "");
    auto page = s.get("/account/connect-desktop?request_id=" + id);
    if (!page || page->status != 302) return nullptr;
    const std::string location = page->header("Location");
    const auto code_at = location.find("code=");
    const auto amp = location.find("&state=");
    if (code_at == std::string::npos || amp == std::string::npos) return nullptr;
    const std::string code = location.substr(code_at + 5, amp - code_at - 5);
    auto token = s.request("POST", "/api/v1/auth/desktop/token",
                           Json{{"code", code}, {"request_id", id}, {"verifier", verifier}}.dump());
    if (!token || token->status != 200) return nullptr;
    return token->json();
}

inline platform::DesktopConfig staging_config(const devserver::testing::ServerProcess& s) {
    platform::DesktopConfig config;
    config.api_origin = "https://" + platform::built_in_api_hosts().staging;
    config.environment = "staging";
    config.data_dir = s.dir / "data";
    config.trust_path = s.trust();
    return config;
}

inline api::AccountEnv loopback_env(const devserver::testing::ServerProcess& s,
                                    platform::CredentialStore& store) {
    api::AccountEnv env;
    api::TransportSettings settings;
    settings.connect_to.push_back(platform::built_in_api_hosts().staging +
                                  ":443:127.0.0.1:" + std::to_string(s.port));
    settings.extra_ca_file = s.ca().string();
    env.transport = [settings]() -> std::expected<std::shared_ptr<api::HttpTransport>, std::string> {
        auto made = api::make_curl_transport(settings);
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<api::HttpTransport>(std::move(*made));
    };
    env.credentials = &store;
    return env;
}

// Signs in and stores the session for `config`; false when the server did not issue one.
inline bool store_signed_in_session(const devserver::testing::ServerProcess& s,
                                    const platform::DesktopConfig& config, platform::CredentialStore& store) {
    common::Json issued = sign_in(s);
    if (issued.is_null()) return false;
    auto session = api::device_session_from_value(issued);
    return session && api::store_device_session(config, *session, store).has_value();
}

} // namespace nembra::desktop::assistant_view::testing
