// The account side of the development API: browser sign-in with PKCE, device sessions, the profile, the
// synced preferences and library (revisions checked through If-Match), the workflow list and the
// assistant's chat and quota with scripted replies.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace nembra::devserver {

using common::Json;

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;
};

struct AccountRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

struct AccountSettings {
    std::string web_origin = "https://staging.nembra.app"; // where authorization_url points
    std::string token_prefix = "nbd";                      // 3 characters
    std::string user_id = "usr-dev-0001";
    std::string email = "dev@nembra.test";
    std::uint64_t session_ms = 30ULL * 86'400'000ULL;
    std::uint64_t ai_quota_limit = 20;
};

class AccountService {
public:
    explicit AccountService(AccountSettings settings);

    // Answers a request under /api/v1/auth, /api/v1/me, /api/v1/ai or the web page /account/connect-desktop;
    // nothing when the path is not one of them.
    std::optional<Reply> handle(const AccountRequest& request, std::uint64_t now);

    // The web site's sign-in page, as the developer build's loopback web origin serves it: the page that
    // asks to approve the device (GET), and the approval (POST, form field request_id) that sends the
    // browser back to the desktop's loopback listener.
    Reply web_connect_page(const std::string& request_id);
    Reply web_approve(const std::string& request_id);
    // Where authorization_url points from now on.
    void set_web_origin(std::string origin);

    // Test switches (POST /__admin/account): {"bump": "preferences"|"library"|"workflows"},
    // {"revoke_sessions": true}, {"sync_enabled": bool}, {"expire_sessions": true}.
    Reply admin(const Json& command);
    // Scripted assistant replies, used in order before the built-in one (POST /__admin/ai).
    void script_ai_reply(Json reply, int status, std::map<std::string, std::string> headers);
    Json state_json();

private:
    struct Pending {
        std::string challenge;
        std::string redirect_uri;
        std::string state;
        std::optional<std::string> code;
    };
    struct Session {
        std::string user_id;
        std::string device_id;
        std::uint64_t expires_at = 0;
        std::vector<std::string> scopes;
    };
    struct Scripted {
        Json body;
        int status = 200;
        std::map<std::string, std::string> headers;
    };

    Reply start(const AccountRequest& r);
    Reply connect_page(const AccountRequest& r);
    // The code for a pending request and the callback address that carries it; nothing when unknown.
    std::optional<std::string> approve_locked(const std::string& request_id);
    Reply token(const AccountRequest& r, std::uint64_t now);
    Reply authenticated(const AccountRequest& r, std::uint64_t now);
    Reply me(const Session& s);
    Reply preferences(const AccountRequest& r);
    Reply library(const AccountRequest& r);
    Reply workflows(const AccountRequest& r, const Session& s);
    Reply ai_chat(const AccountRequest& r, std::uint64_t now);
    Reply ai_quota(std::uint64_t now);
    Json preferences_value() const;
    Json library_value() const;
    Json quota_value(std::uint64_t now) const;
    Json state_json_locked() const;

    AccountSettings settings_;
    std::mutex mutex_;
    std::map<std::string, Pending> pending_;  // by request id
    std::map<std::string, Session> sessions_; // by access token
    std::uint64_t preferences_revision_ = 1;
    bool sync_enabled_ = true;
    Json preferences_;
    std::uint64_t library_revision_ = 1;
    std::vector<std::pair<std::string, std::vector<std::string>>> library_; // tool id, tags
    std::uint64_t workflows_revision_ = 1;
    std::map<std::string, Json> workflows_;
    std::deque<Scripted> ai_script_;
    std::uint64_t ai_used_ = 0;
};

} // namespace nembra::devserver
