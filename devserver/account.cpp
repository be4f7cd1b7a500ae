/*
 * Serves an account API from memory: desktop sign-in, preferences, library, workflows and a canned
 * AI chat. A sign-in goes through start, an approval in the browser, then token, which swaps the
 * pending request for a session that authenticated looks up on later calls. All of this state sits
 * behind one mutex: handle and the other public entry points lock it, and the private handlers and
 * the _locked methods run with it already held. Preferences, library and workflows each carry a
 * revision that a write must name and then raises by one.
 */
#include "devserver/account.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include <sodium.h>

#include "common/html.hpp"
#include "platform/files.hpp"
#include "verify/primitives.hpp"

namespace nembra::devserver {
namespace {

// The length libsodium reports includes the closing NUL, so the string is cut at the first NUL
// after encoding. 32 bytes need a buffer of 44 and leave 43 characters.
std::string base64url(const unsigned char* bytes, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

// The argument counts random bytes, not characters: 16 give 22 characters, 32 give 43.
std::string random_text(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    randombytes_buf(buf.data(), buf.size());
    return base64url(buf.data(), buf.size());
}

std::string request_uuid() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

// A value that cannot be written becomes the text "null", so a reply still has a JSON body.
std::string dump(const Json& v) {
    return common::write_compact(v).value_or("null");
}

Reply json_reply(int status, const Json& body) {
    return Reply{status, dump(body), "application/json", {}};
}

// The API's error document: {"error": {"code", "message", "request_id"}}.
Reply error_reply(int status, std::string_view code, std::string_view message) {
    return json_reply(
        status, Json{{"error", {{"code", code}, {"message", message}, {"request_id", request_uuid()}}}});
}

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9. The loop variable is unsigned because isalnum
// and the table index both need a value that is not negative.
std::string percent_encode(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool is_base64url(std::string_view s, std::size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '_';
           });
}

// Text that does not parse and JSON that is not an object both give nullopt, so callers answer
// them with the same 400.
std::optional<Json> body_object(const AccountRequest& r) {
    auto v = common::parse_strict(r.body);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

// Null when the header is absent. Otherwise it points into the request's own map, so it must not
// outlive the request. Callers pass the name in lower case.
const std::string* header(const AccountRequest& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? nullptr : &it->second;
}

// A write must name the revision it read: 428 without If-Match, 409 when another write came first.
std::optional<Reply> check_revision(const AccountRequest& r, std::string_view prefix,
                                    std::uint64_t revision) {
    const std::string* value = header(r, "if-match");
    if (!value) return error_reply(428, "CONFLICT", "If-Match required");
    // The quotes are part of the compared value: at revision 3 of the preferences the header must
    // be exactly "preferences-3" with its double quotes.
    if (*value != "\"" + std::string(prefix) + std::to_string(revision) + "\"")
        return error_reply(409, "CONFLICT", "revision changed");
    // Nullopt means the write may go on; callers return at once on any reply.
    return std::nullopt;
}

// The keys and values a PATCH may set. A new preference needs an entry here, and a default in the
// AccountService constructor if it is to appear before anyone sets it.
const std::map<std::string, std::vector<std::string>>& preference_values() {
    static const std::map<std::string, std::vector<std::string>> values{
        {"theme", {"dark", "light"}},
        {"density", {"simple", "medium", "pro"}},
        {"lang", {"fr", "en"}},
        {"type", {"large", "standard"}}};
    return values;
}

} // namespace

AccountService::AccountService(AccountSettings settings) : settings_(std::move(settings)) {
    // Each default is one of the values preference_values allows.
    preferences_ = Json{{"density", "medium"}, {"lang", "fr"}, {"theme", "light"}, {"type", "standard"}};
    library_.push_back({"calculatrice", {"0b6f1c2e-3d4a-4b5c-8d6e-7f8091a2b3c4"}});
}

// Nullopt means that no route here matched, so the caller may try something else. A known API path
// with the wrong method gets a 405 instead; the connection page answers GET only and otherwise
// falls through to nullopt.
std::optional<Reply> AccountService::handle(const AccountRequest& r, std::uint64_t now) {
    // Held for the whole request, so no other write can come between a revision check and the
    // change that follows it.
    std::lock_guard lock(mutex_);
    if (r.path == "/account/connect-desktop" && r.method == "GET") return connect_page(r);
    if (r.path == "/api/v1/auth/desktop/start")
        return r.method == "POST" ? start(r) : error_reply(405, "BAD_REQUEST", "POST only");
    if (r.path == "/api/v1/auth/desktop/token")
        return r.method == "POST" ? token(r, now) : error_reply(405, "BAD_REQUEST", "POST only");
    // These paths share one session check in authenticated, which then picks the handler.
    if (r.path == "/api/v1/auth/desktop/logout" || r.path == "/api/v1/me" ||
        r.path.starts_with("/api/v1/me/") || r.path.starts_with("/api/v1/ai/"))
        return authenticated(r, now);
    return std::nullopt;
}

// Opens a sign-in. The challenge stored here is what token later compares with the hash of the
// verifier, so the client proves that it began this request without sending the verifier now.
Reply AccountService::start(const AccountRequest& r) {
    // The pattern covers the whole address: plain http, the loopback address, a port that does not
    // start with zero and the callback path. As no query can get through, approve_locked can
    // append "?code=" directly.
    static const std::regex redirect("^http://127\\.0\\.0\\.1:[1-9][0-9]{0,4}/callback$");
    auto body = body_object(r);
    if (!body) return error_reply(400, "BAD_REQUEST", "JSON object expected");
    const Json& b = *body;
    // A missing member and one that is not a string both read as empty text, which each of the
    // checks below refuses.
    auto text = [&](const char* key) {
        return b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : "";
    };
    const std::string challenge = text("challenge"), method = text("challenge_method"),
                      uri = text("redirect_uri"), state = text("state");
    // 43 characters is the unpadded base64url length of a 32-byte SHA-256 digest.
    if (!is_base64url(challenge, 43))
        return error_reply(400, "BAD_REQUEST", "challenge must be 43 base64url characters");
    if (method != "S256") return error_reply(400, "BAD_REQUEST", "challenge_method must be S256");
    if (!std::regex_match(uri, redirect))
        return error_reply(400, "BAD_REQUEST", "redirect_uri must be a loopback callback");
    if (state.empty() || state.size() > 512) return error_reply(400, "BAD_REQUEST", "state required");
    const std::string id = "req_" + random_text(16);
    // The empty last field is the code: until approve_locked fills it, token refuses the request.
    pending_[id] = Pending{challenge, uri, state, std::nullopt};
    return json_reply(
        200, Json{{"authorization_url", settings_.web_origin + "/account/connect-desktop?request_id=" + id},
                  {"request_id", id}});
}

// The caller must hold the mutex. Returns the address to send the browser to, or nullopt for an
// unknown id. Approving again replaces the code, so the one from the earlier redirect no longer
// matches.
std::optional<std::string> AccountService::approve_locked(const std::string& request_id) {
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return std::nullopt;
    it->second.code = random_text(32);
    // The code is base64url and needs no escaping, but the state is the client's free text: "a
    // b&c" goes out as "a%20b%26c" and cannot add a parameter of its own.
    return it->second.redirect_uri + "?code=" + *it->second.code +
           "&state=" + percent_encode(it->second.state);
}

namespace {

Reply unknown_request() {
    return Reply{404, "Demande inconnue ou expirée.", "text/plain; charset=utf-8", {}};
}

Reply back_to_desktop(const std::string& location) {
    Reply reply{302,
                "<!doctype html><p>Connexion approuvée. Retour vers Nembra…</p>",
                "text/html; charset=utf-8",
                {}};
    reply.headers["Location"] = location;
    return reply;
}

} // namespace

// Stands in for the web site's connection page: the signed-in user approves at once and the browser is
// sent back to the desktop's loopback listener.
Reply AccountService::connect_page(const AccountRequest& r) {
    // Runs under the lock taken in handle, so it calls approve_locked directly and not
    // web_approve, which locks for itself.
    auto q = r.query.find("request_id");
    if (q == r.query.end()) return Reply{400, "Demande inconnue.", "text/plain; charset=utf-8", {}};
    auto location = approve_locked(q->second);
    return location ? back_to_desktop(*location) : unknown_request();
}

// Shows the form and changes nothing. The code is created only when the posted request_id reaches
// web_approve, so loading or reloading this page approves nothing.
Reply AccountService::web_connect_page(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    if (!pending_.contains(request_id)) return unknown_request();
    // The email and the request id are escaped because they are pasted into HTML, the id inside a
    // quoted attribute.
    const std::string page =
        "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Connexion Nembra</title>"
        "<meta name=\"viewport\" content=\"width=device-width\"><style>"
        "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#f4f5f7;"
        "font:15px system-ui,sans-serif;color:#0e0f12}"
        "main{width:min(92vw,420px);padding:32px;border-radius:22px;background:#fff;"
        "box-shadow:0 0 0 1px rgba(14,15,18,.08),0 22px 44px -20px rgba(14,15,18,.25)}"
        "h1{margin:0 0 12px;font-size:22px}p{line-height:1.5;color:#4b5060}"
        "button{height:40px;padding:0 "
        "18px;border:0;border-radius:12px;background:#0e0f12;color:#fff;font-size:14px}"
        "</style></head><body><main><h1>Connecter Nembra Desktop</h1>"
        "<p>Compte : <strong>" +
        common::html_escaped(settings_.email) +
        "</strong></p>"
        "<p>Autoriser cet appareil à synchroniser vos favoris et réglages ? Aucun mot de passe n’est "
        "transmis à "
        "l’application.</p>"
        "<form method=\"post\" action=\"/account/connect-desktop\">"
        "<input type=\"hidden\" name=\"request_id\" value=\"" +
        common::html_escaped(request_id) +
        "\">"
        "<button type=\"submit\" id=\"approve\">Autoriser cet appareil</button></form>"
        "<p><small>Serveur de développement Nembra (boucle locale).</small></p></main></body></html>";
    Reply reply{200, page, "text/html; charset=utf-8", {}};
    // The page carries a live request id: no-store keeps it out of the browser's cache, and
    // no-referrer keeps the page's address out of the requests it leads to.
    reply.headers["Cache-Control"] = "no-store";
    reply.headers["Referrer-Policy"] = "no-referrer";
    return reply;
}

// The second step of the form page. It locks for itself because it is an entry point beside
// handle.
Reply AccountService::web_approve(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    auto location = approve_locked(request_id);
    return location ? back_to_desktop(*location) : unknown_request();
}

// Affects only later calls to start; an authorization_url already handed out keeps the old origin.
void AccountService::set_web_origin(std::string origin) {
    std::lock_guard lock(mutex_);
    settings_.web_origin = std::move(origin);
}

// Swaps an approved request for a session. The request can be used once: it is erased on success
// and on a wrong code or verifier alike.
Reply AccountService::token(const AccountRequest& r, std::uint64_t now) {
    auto body = body_object(r);
    if (!body) return error_reply(400, "BAD_REQUEST", "JSON object expected");
    const Json& b = *body;
    auto text = [&](const char* key) {
        return b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : "";
    };
    // A missing request_id reads as empty text, which matches nothing because stored ids begin
    // with "req_".
    auto it = pending_.find(text("request_id"));
    // A request that is not yet approved stays pending, so the client may ask again after the
    // approval.
    if (it == pending_.end() || !it->second.code)
        return error_reply(400, "BAD_REQUEST", "unknown or unapproved request");
    const std::string verifier = text("verifier");
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Repeats what the client did at the start: SHA-256 of the verifier, then base64url. Equal
    // text means the verifier belongs to the stored challenge.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    // Both results are taken before any erase, because erasing the request ends the life of the
    // code and challenge they read.
    const bool code_ok = text("code") == *it->second.code;
    const bool verifier_ok = base64url(digest, sizeof digest) == it->second.challenge;
    if (!code_ok || !verifier_ok) {
        // A wrong guess burns the request, as a real authorization server would.
        pending_.erase(it);
        return error_reply(400, "BAD_REQUEST",
                           code_ok ? "verifier does not match the challenge" : "wrong code");
    }
    pending_.erase(it);
    const std::string access_token = settings_.token_prefix + random_text(32);
    // The expiry is an absolute time on the same millisecond clock as now. The scopes are fixed
    // here and are what workflows checks later.
    Session session{settings_.user_id,
                    "dev-" + random_text(9),
                    now + settings_.session_ms,
                    {"sync:read", "sync:write", "ai:chat"}};
    // The key is the whole token with its prefix, just as it comes back after "Bearer ".
    sessions_[access_token] = session;
    return json_reply(200, Json{{"access_token", access_token},
                                {"token_type", "Bearer"},
                                {"device_id", session.device_id},
                                {"user_id", session.user_id},
                                {"expires_at", session.expires_at},
                                {"scopes", session.scopes}});
}

// Checks the token, then its expiry, then the account header, and only then looks at the path.
// Without a valid session even an unknown path gives 401, not 404.
Reply AccountService::authenticated(const AccountRequest& r, std::uint64_t now) {
    const std::string* authorization = header(r, "authorization");
    if (!authorization || !authorization->starts_with("Bearer "))
        return error_reply(401, "UNAUTHORIZED", "no session");
    // 7 is the length of "Bearer " with its space; the prefix match is case-sensitive.
    auto it = sessions_.find(authorization->substr(7));
    // A session ends at its expiry instant, not after it: with expires_at equal to now it is
    // refused.
    if (it == sessions_.end() || it->second.expires_at <= now)
        return error_reply(401, "UNAUTHORIZED", "session refused");
    const std::string* account = header(r, "x-nembra-account");
    // The client must also name the user it believes it is signed in as, so a token from another
    // account cannot touch this one's data by mistake.
    if (!account || *account != it->second.user_id)
        return error_reply(401, "UNAUTHORIZED", "account header mismatch");
    // A copy, so the handlers below do not depend on the map entry, which logout erases.
    const Session session = it->second;

    if (r.path == "/api/v1/auth/desktop/logout") {
        if (r.method != "POST") return error_reply(405, "BAD_REQUEST", "POST only");
        // Ends this token only; other sessions of the same user go on.
        sessions_.erase(it);
        return Reply{204, "", "application/json", {}};
    }
    if (r.path == "/api/v1/me")
        return r.method == "GET" ? me(session) : error_reply(405, "BAD_REQUEST", "GET only");
    // preferences, library and workflows check the method themselves, since their answer depends
    // on it.
    if (r.path == "/api/v1/me/preferences") return preferences(r);
    if (r.path == "/api/v1/me/library") return library(r);
    if (r.path == "/api/v1/me/workflows" || r.path.starts_with("/api/v1/me/workflows/"))
        return workflows(r, session);
    if (r.path == "/api/v1/ai/chat")
        return r.method == "POST" ? ai_chat(r, now) : error_reply(405, "BAD_REQUEST", "POST only");
    if (r.path == "/api/v1/ai/quota")
        return r.method == "GET" ? ai_quota(now) : error_reply(405, "BAD_REQUEST", "GET only");
    return error_reply(404, "NOT_FOUND", "no such resource");
}

Reply AccountService::me(const Session& s) {
    return json_reply(
        200, Json{{"user", {{"id", s.user_id}, {"email", settings_.email}}},
                  {"device", {{"id", s.device_id}, {"expires_at", s.expires_at}, {"scopes", s.scopes}}}});
}

// The document that GET, PATCH and the admin state all return, so a client reads the new revision
// from the reply to its own write.
Json AccountService::preferences_value() const {
    return Json{
        {"revision", preferences_revision_}, {"sync_enabled", sync_enabled_}, {"preferences", preferences_}};
}

// A PATCH carries exactly one member, either sync_enabled or preferences. The revision is checked
// before the values, so a stale write gets 409 even when its values are also bad.
Reply AccountService::preferences(const AccountRequest& r) {
    if (r.method == "GET") return json_reply(200, preferences_value());
    if (r.method != "PATCH") return error_reply(405, "BAD_REQUEST", "GET or PATCH");
    auto body = body_object(r);
    if (!body || body->size() != 1) return error_reply(400, "BAD_REQUEST", "one member expected");
    if (auto refused = check_revision(r, "preferences-", preferences_revision_)) return *refused;
    if (body->contains("sync_enabled")) {
        if (!(*body)["sync_enabled"].is_boolean())
            return error_reply(400, "BAD_REQUEST", "sync_enabled must be a boolean");
        sync_enabled_ = (*body)["sync_enabled"].get<bool>();
    } else if (body->contains("preferences") && (*body)["preferences"].is_object()) {
        const Json& changes = (*body)["preferences"];
        // The first pass only checks and the second writes, so one refused value leaves every
        // preference as it was. Keys not named in the request keep their values.
        for (const auto& [key, value] : changes.items()) {
            auto allowed = preference_values().find(key);
            if (allowed == preference_values().end() || !value.is_string() ||
                std::find(allowed->second.begin(), allowed->second.end(), value.get<std::string>()) ==
                    allowed->second.end())
                return error_reply(400, "BAD_REQUEST", "preference not allowed");
        }
        for (const auto& [key, value] : changes.items())
            preferences_[key] = value;
    } else {
        return error_reply(400, "BAD_REQUEST", "preferences or sync_enabled expected");
    }
    // Both kinds of change share this revision, and it rises even when the new value equals the
    // old one. Refused requests return before this point.
    ++preferences_revision_;
    return json_reply(200, preferences_value());
}

Json AccountService::library_value() const {
    Json items = Json::array();
    for (const auto& [tool_id, tags] : library_)
        items.push_back(Json{{"tool_id", tool_id}, {"tags", tags}});
    return Json{{"revision", library_revision_}, {"items", std::move(items)}};
}

// A PUT sends changes, not the whole list: adds holds one tag for each entry, removes a list of
// tags for each tool. The reply is the full library after both.
Reply AccountService::library(const AccountRequest& r) {
    if (r.method == "GET") return json_reply(200, library_value());
    if (r.method != "PUT") return error_reply(405, "BAD_REQUEST", "GET or PUT");
    auto body = body_object(r);
    if (!body || !body->contains("adds") || !(*body)["adds"].is_array() || !body->contains("removes") ||
        !(*body)["removes"].is_array() || body->size() != 2)
        return error_reply(400, "BAD_REQUEST", "adds and removes arrays expected");
    // Both arrays are checked to the end before anything is written, so a bad entry cannot leave
    // half of the changes applied. This also lets the loops below read the members without testing
    // them again.
    for (const Json& add : (*body)["adds"])
        if (!add.is_object() || !add.contains("tool_id") || !add["tool_id"].is_string() ||
            !platform::is_tool_id(add["tool_id"].get<std::string>()) || !add.contains("tag") ||
            !add["tag"].is_string())
            return error_reply(400, "BAD_REQUEST", "an addition needs tool_id and tag");
    for (const Json& remove : (*body)["removes"])
        if (!remove.is_object() || !remove.contains("tool_id") || !remove["tool_id"].is_string() ||
            !remove.contains("tags") || !remove["tags"].is_array())
            return error_reply(400, "BAD_REQUEST", "a removal needs tool_id and tags");
    if (auto refused = check_revision(r, "library-", library_revision_)) return *refused;
    // Additions run before removals, so a tag that one request both adds and removes ends up
    // absent.
    for (const Json& add : (*body)["adds"]) {
        const std::string id = add["tool_id"].get<std::string>();
        auto it =
            std::find_if(library_.begin(), library_.end(), [&](const auto& e) { return e.first == id; });
        if (it == library_.end())
            library_.push_back({id, {add["tag"].get<std::string>()}});
        else
            it->second.push_back(add["tag"].get<std::string>());
    }
    for (const Json& remove : (*body)["removes"]) {
        const std::string id = remove["tool_id"].get<std::string>();
        auto it =
            std::find_if(library_.begin(), library_.end(), [&](const auto& e) { return e.first == id; });
        // Removing from a tool that is not in the library is no error; the entry is skipped.
        if (it == library_.end()) continue;
        // Members that are not strings are ignored, and std::erase takes out every copy of a
        // matching tag.
        for (const Json& tag : remove["tags"])
            if (tag.is_string()) std::erase(it->second, tag.get<std::string>());
        // A tool leaves the library with its last tag. The iterator is not used after this and is
        // looked up afresh for the next removal.
        if (it->second.empty()) library_.erase(it);
    }
    // One step for each accepted PUT, however many entries it held, even with both arrays empty.
    ++library_revision_;
    return json_reply(200, library_value());
}

// All workflows share a single revision, so saving one makes the revision a client holds stale for
// every other. Reading needs the sync:read scope and writing sync:write.
Reply AccountService::workflows(const AccountRequest& r, const Session& s) {
    const auto has_scope = [&](std::string_view scope) {
        return std::find(s.scopes.begin(), s.scopes.end(), scope) != s.scopes.end();
    };
    if (r.path == "/api/v1/me/workflows") {
        if (r.method != "GET") return error_reply(405, "BAD_REQUEST", "GET only");
        if (!has_scope("sync:read")) return error_reply(403, "FORBIDDEN", "sync:read needed");
        Json list = Json::array();
        for (const auto& [id, doc] : workflows_)
            list.push_back(doc);
        return json_reply(200, Json{{"revision", workflows_revision_}, {"workflows", std::move(list)}});
    }
    // What follows the prefix is taken as it stands, without decoding, and must equal the id
    // inside the document.
    const std::string id = r.path.substr(std::string_view("/api/v1/me/workflows/").size());
    if (r.method != "PUT") return error_reply(405, "BAD_REQUEST", "PUT only");
    if (!has_scope("sync:write")) return error_reply(403, "FORBIDDEN", "sync:write needed");
    auto body = body_object(r);
    if (!body || !body->contains("id") || (*body)["id"] != id || !body->contains("nodes") ||
        !body->contains("edges"))
        return error_reply(400, "BAD_REQUEST", "a workflow document whose id is the path's");
    if (auto refused = check_revision(r, "workflows-", workflows_revision_)) return *refused;
    // Replaces the whole stored document or creates it; nothing is merged. The id is a separate
    // copy, so it can still go into the reply after the body is moved away.
    workflows_[id] = std::move(*body);
    ++workflows_revision_;
    return json_reply(200, Json{{"revision", workflows_revision_}, {"id", id}});
}

// resets_at is the end of the current three-hour slot, counted from zero on now's clock. A slot is
// 10,800,000 ms, so now = 12,000,000 lies in slot 1 and gives 21,600,000; a time exactly on a
// boundary gives the next one.
Json AccountService::quota_value(std::uint64_t now) const {
    constexpr std::uint64_t kSlotMs = 3 * 3'600'000ULL;
    // Tested before subtracting because the numbers are unsigned and admin can set the used count
    // above the limit; the difference would then wrap to a huge value.
    const std::uint64_t remaining =
        ai_used_ >= settings_.ai_quota_limit ? 0 : settings_.ai_quota_limit - ai_used_;
    return Json{{"remaining", remaining},
                {"limit", settings_.ai_quota_limit},
                {"resets_at", (now / kSlotMs + 1) * kSlotMs}};
}

Reply AccountService::ai_quota(std::uint64_t now) {
    return json_reply(200, quota_value(now));
}

// Answers in a fixed order: the request's shape, then a scripted reply, then the quota, then a
// proposal chosen by keywords. No model is called, so the same text, tools and attachments give
// the same steps.
Reply AccountService::ai_chat(const AccountRequest& r, std::uint64_t now) {
    auto body = body_object(r);
    if (!body || !body->contains("messages") || !(*body)["messages"].is_array() ||
        (*body)["messages"].empty() || !body->contains("available_tool_ids") ||
        !(*body)["available_tool_ids"].is_array() || !body->contains("attachments") ||
        !(*body)["attachments"].is_array() || !body->contains("consent_context"))
        return error_reply(400, "BAD_REQUEST",
                           "messages, available_tool_ids, attachments and consent_context expected");
    // Scripted replies come before the quota check and do not count as use, so a test can get its
    // reply even when the credits are gone. Each is sent once, in the order it was queued.
    if (!ai_script_.empty()) {
        // Moved out first, because pop_front destroys the element.
        Scripted next = std::move(ai_script_.front());
        ai_script_.pop_front();
        Reply reply = json_reply(next.status, next.body);
        reply.headers = std::move(next.headers);
        return reply;
    }
    if (ai_used_ >= settings_.ai_quota_limit) {
        Reply reply = error_reply(429, "RATE_LIMITED", "credits exhausted");
        reply.headers["X-Nembra-Limit-Source"] = "application";
        reply.headers["X-Nembra-Limit-Scope"] = "user";
        return reply;
    }
    // Counted before the reply is built, so its quota already includes this call: with a limit of
    // 20 and none used, remaining is 19.
    ++ai_used_;
    const Json& last = (*body)["messages"].back();
    // Only the last message is read. If it has no text content the string is empty, no keyword
    // matches and the demonstration reply is sent.
    const std::string content = last.is_object() && last.contains("content") && last["content"].is_string()
                                    ? last["content"].get<std::string>()
                                    : std::string();
    std::string lowered = content;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Json& offered = (*body)["available_tool_ids"];
    const bool has_calculator =
        std::find(offered.begin(), offered.end(), Json("calculatrice")) != offered.end();
    std::vector<long long> numbers;
    // At most nine digits to a match, so stoll cannot overflow. "Multiplie 25 par 48" gives 25 and
    // 48, and this order decides which operand each becomes.
    static const std::regex number("-?[0-9]{1,9}");
    for (auto it = std::sregex_iterator(content.begin(), content.end(), number); it != std::sregex_iterator();
         ++it)
        numbers.push_back(std::stoll(it->str()));

    // A step is proposed only for tools the client listed as available.
    auto offers = [&](const char* id) {
        return std::find(offered.begin(), offered.end(), Json(id)) != offered.end();
    };
    auto says = [&](const char* word) { return lowered.find(word) != std::string::npos; };
    const Json& attached = (*body)["attachments"];
    Json steps = Json::array();
    std::string reply;
    // Must come before the plain multiplication, which would match the same text and drop the
    // addition. "Multiplie 3 par 4 et ajoute 5" gives multiply with 3 and 4, then add with b = 5
    // and a taken from the first result.
    if (says("multipl") && says("ajout") && numbers.size() >= 3 && has_calculator) {
        // Two steps, the second bound to the first one's result.
        steps.push_back(Json{{"tool_id", "calculatrice"},
                             {"action_id", "multiply"},
                             {"input", {{"a", numbers[0]}, {"b", numbers[1]}}},
                             {"requires_consent", true}});
        // The input leaves out a; bind names its source as output "result" of step 0, an index
        // into this same steps array.
        steps.push_back(Json{{"tool_id", "calculatrice"},
                             {"action_id", "add"},
                             {"input", {{"b", numbers[2]}}},
                             {"bind", {{"a", {{"step", 0}, {"output", "result"}}}}},
                             {"requires_consent", true}});
        reply = "Je propose deux actions locales : multiplier " + std::to_string(numbers[0]) + " par " +
                std::to_string(numbers[1]) + ", puis ajouter " + std::to_string(numbers[2]) + " au résultat.";
    } else if (says("format") && attached.is_array() && !attached.empty() && offers("formateur-texte") &&
               offers("compteur-mots")) {
        // Two steps: the attached file formatted (a file to save), then the formatted text counted.
        steps.push_back(Json{{"tool_id", "formateur-texte"},
                             {"action_id", "format_file"},
                             {"input", Json::object()},
                             {"bind", {{"data_text", {{"file", 0}}}}},
                             {"requires_consent", true}});
        // The input is empty because the text comes from the first step's "text" output, which
        // does not exist until that step has run.
        steps.push_back(Json{{"tool_id", "compteur-mots"},
                             {"action_id", "count"},
                             {"input", Json::object()},
                             {"bind", {{"text", {{"step", 0}, {"output", "text"}}}}},
                             {"requires_consent", true}});
        reply = "Je propose de mettre en forme votre fichier, puis de compter ses mots. Le fichier reste sur "
                "votre machine.";
    } else if (says("multipl") && numbers.size() >= 2 && has_calculator) {
        // Also reached when the text speaks of adding but holds only two numbers; then just the
        // multiplication is proposed.
        steps.push_back(Json{{"tool_id", "calculatrice"},
                             {"action_id", "multiply"},
                             {"input", {{"a", numbers[0]}, {"b", numbers[1]}}},
                             {"requires_consent", true}});
        reply = "Je propose de multiplier " + std::to_string(numbers[0]) + " par " +
                std::to_string(numbers[1]) + " avec la calculatrice, sur votre machine.";
    } else {
        // No step is added here, so the reply carries an empty steps array.
        reply = "Réponse de démonstration du serveur de développement. Demandez par exemple : « Multiplie 25 "
                "par 48 ».";
    }
    return json_reply(
        200, Json{{"v", 2}, {"reply", reply}, {"steps", std::move(steps)}, {"quota", quota_value(now)}});
}

// Queues one reply for a later well-formed chat request. The body is sent as given, with its own
// status and headers, so errors can be played too.
void AccountService::script_ai_reply(Json reply, int status, std::map<std::string, std::string> headers) {
    std::lock_guard lock(mutex_);
    ai_script_.push_back(Scripted{std::move(reply), status, std::move(headers)});
}

// Changes the state from outside the normal API and returns the result. Members are applied in the
// order below, and several may come in one call; an unknown bump name returns before the later
// ones take effect.
Reply AccountService::admin(const Json& c) {
    std::lock_guard lock(mutex_);
    if (!c.is_object()) return error_reply(400, "BAD_REQUEST", "JSON object expected");
    // Raises a revision without changing its data, as if another device had written: a client that
    // still names the old revision then gets 409.
    if (c.contains("bump")) {
        const Json& what = c["bump"];
        if (what == "preferences")
            ++preferences_revision_;
        else if (what == "library")
            ++library_revision_;
        else if (what == "workflows")
            ++workflows_revision_;
        else
            return error_reply(400, "BAD_REQUEST", "bump preferences, library or workflows");
    }
    if (c.contains("sync_enabled") && c["sync_enabled"].is_boolean()) {
        sync_enabled_ = c["sync_enabled"].get<bool>();
        // Raised here as a PATCH would, so clients can notice the change by its revision.
        ++preferences_revision_;
    }
    // True only for a member that is present, boolean and true; anything else leaves the sessions
    // alone.
    auto flag = [&](const char* key) { return c.contains(key) && c[key].is_boolean() && c[key].get<bool>(); };
    // Revoking removes the sessions, while expiring keeps them with an end time of 0. Either way
    // the next call gets 401, but expired ones still count in the state's session total.
    if (flag("revoke_sessions")) sessions_.clear();
    if (flag("expire_sessions"))
        for (auto& [_, s] : sessions_)
            s.expires_at = 0;
    // A value that is not an unsigned integer is ignored. Setting it to the limit or above makes
    // the next unscripted chat answer 429.
    if (c.contains("ai_used") && c["ai_used"].is_number_unsigned())
        ai_used_ = c["ai_used"].get<std::uint64_t>();
    return json_reply(200, state_json_locked());
}

// The caller must hold the mutex. Sessions, sign-ins and scripted replies appear only as counts,
// so no token or code is shown.
Json AccountService::state_json_locked() const {
    return Json{{"preferences", preferences_value()},        {"library", library_value()},
                {"workflows_revision", workflows_revision_}, {"sessions", sessions_.size()},
                {"pending_sign_ins", pending_.size()},       {"ai_used", ai_used_},
                {"ai_scripted", ai_script_.size()}};
}

// The locking form for outside callers; admin already holds the mutex and uses the _locked one.
Json AccountService::state_json() {
    std::lock_guard lock(mutex_);
    return state_json_locked();
}

} // namespace nembra::devserver
