// A small account web API on the HTTPS test server: sign-in with PKCE, profile, preferences and library
// with revisions checked through If-Match, and logout. Also the services of the account side for tests.
#pragma once

#include <filesystem>
#include <mutex>

#include <sodium.h>

#include "api/env.hpp"
#include "api/fakes.hpp"
#include "api/sign_in.hpp"
#include "common/json.hpp"
#include "support/https_server.hpp"

namespace nembra::testing {

using common::Json;

// Gives the account tests an in-memory web service and the local services needed to reach it.
// AccountServer keeps its state in public fields that its handlers read and change and that tests
// preset or inspect. A request is recorded first, then goes to an override if one is set,
// otherwise to the built-in route. Profile, preferences, library and logout check token and user
// id, and writes to preferences and library also compare If-Match with the current revision.
// TestAccountEnv ties transport, keyring, random source and clocks together, and TempDir holds
// files for the length of a test.
inline constexpr std::uint64_t kNow = 1'800'000'000'000ULL;
// Takes its prefix from the api code, so the token follows if that prefix changes.
inline const std::string kToken = std::string(api::device_token_prefix()) + std::string(43, 't');

// Counts up from a seed, so drawn secrets differ but tests repeat.
class CountingRandom final : public platform::RandomSource {
public:
    // Writes the low byte of a running counter: a first draw of 32 bytes gives 1 to 32, the next
    // 33 to 64. After 255 the bytes go on with 0, so the sequence repeats every 256 bytes.
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out)
            b = static_cast<std::uint8_t>(next_++);
    }

private:
    std::uint32_t next_ = 1;
};

// The encoded length from libsodium counts the closing zero byte, so 32 input bytes reserve 44
// characters and the resize leaves 43.
inline std::string b64url(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

class AccountServer {
public:
    AccountServer() {
        auto& h = server.http();
        h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            std::function<void(const httplib::Request&, httplib::Response&)> replaced;
            {
                // The override is copied under the lock and called after it is released. A handler
                // that used authorised() or count() would otherwise block on the mutex this thread
                // already holds.
                std::lock_guard lock(mutex);
                requests.push_back(req);
                // The key is method, space and path, as in "GET /api/v1/me".
                if (auto it = overrides.find(req.method + " " + req.path); it != overrides.end())
                    replaced = it->second;
            }
            if (!replaced) return httplib::Server::HandlerResponse::Unhandled;
            replaced(req, res);
            return httplib::Server::HandlerResponse::Handled;
        });
        h.Post("/api/v1/auth/desktop/start", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Kept for the token route, which needs the challenge from it, so start has to come
            // before token.
            start_body = Json::parse(req.body);
            Json answer = {
                {"authorization_url",
                 authorization_url.empty()
                     ? "https://staging.nembra.app/account/connect-desktop?request_id=" + request_id
                     : authorization_url},
                {"request_id", request_id}};
            res.set_content(answer.dump(), "application/json");
        });
        h.Post("/api/v1/auth/desktop/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            Json body = Json::parse(req.body);
            unsigned char digest[32];
            const std::string verifier = body.value("verifier", "");
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                               verifier.size());
            // The PKCE check: the SHA-256 of the verifier, in unpadded URL-safe base64, must equal
            // the challenge given at start. Code and request id must match too, and a mismatch in
            // one of the three is enough for a 400.
            if (b64url(digest, 32) != start_body.value("challenge", "") || body.value("code", "") != code ||
                body.value("request_id", "") != request_id) {
                res.status = 400;
                return;
            }
            res.set_content(token_answer, "application/json");
        });
        h.Get("/api/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
            // The void cast lets one statement set the status and leave a handler that returns
            // nothing.
            if (!authorised(req)) return void(res.status = 401);
            res.set_content(Json({{"user", {{"email", email}}}}).dump(), "application/json");
        });
        // Changes no state: the same token still works afterwards, which lets a test sign in
        // again.
        h.Post("/api/v1/auth/desktop/logout", [this](const httplib::Request& req, httplib::Response& res) {
            res.status = authorised(req) ? 204 : 401;
        });
        h.Get("/api/v1/me/preferences", [this](const httplib::Request& req, httplib::Response& res) {
            // authorised() locks the mutex itself, so it has to run before this handler takes the
            // lock; std::mutex cannot be locked twice by one thread.
            if (!authorised(req)) return void(res.status = 401);
            std::lock_guard lock(mutex);
            res.set_content(preferences_document().dump(), "application/json");
            // The answer is already written with the old number. The client holds 12 while the
            // server moves to 13, so a write based on this read gets 409.
            if (bump_after_get) ++preferences_revision; // someone else writes meanwhile
        });
        h.Patch("/api/v1/me/preferences", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req)) return void(res.status = 401);
            std::lock_guard lock(mutex);
            // The header must match with its quotes, as in "preferences-12". A missing or older
            // value gives 409 and leaves the state as it was.
            if (req.get_header_value("If-Match") !=
                "\"preferences-" + std::to_string(preferences_revision) + "\"")
                return void(res.status = 409);
            Json body = Json::parse(req.body);
            if (body.contains("sync_enabled")) sync_enabled = body["sync_enabled"].get<bool>();
            // Given keys are merged over the stored ones: a patch with lang keeps the existing
            // theme.
            if (body.contains("preferences"))
                for (auto& [k, v] : body["preferences"].items())
                    preferences[k] = v;
            // Rises on each accepted write, even if the values stay the same.
            ++preferences_revision;
            res.set_content(preferences_document().dump(), "application/json");
        });
        h.Get("/api/v1/me/library", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req)) return void(res.status = 401);
            std::lock_guard lock(mutex);
            res.set_content(library_document().dump(), "application/json");
            if (bump_after_get) ++library_revision;
        });
        h.Put("/api/v1/me/library", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req)) return void(res.status = 401);
            std::lock_guard lock(mutex);
            if (req.get_header_value("If-Match") != "\"library-" + std::to_string(library_revision) + "\"")
                return void(res.status = 409);
            Json body = Json::parse(req.body);
            // A tool already listed gets the new tag appended; an unknown one gets its own entry.
            for (const auto& add : body["adds"]) {
                bool merged = false;
                for (auto& item : items)
                    if (item["tool_id"] == add["tool_id"]) item["tags"].push_back(add["tag"]), merged = true;
                if (!merged)
                    items.push_back({{"tool_id", add["tool_id"]}, {"tags", Json::array({add["tag"]})}});
            }
            // Removal goes by tool_id and drops the entry with all its tags. It runs after the
            // adds, so a tool named in both lists ends up absent.
            for (const auto& remove : body["removes"]) {
                Json kept = Json::array();
                for (auto& item : items)
                    if (item["tool_id"] != remove["tool_id"]) kept.push_back(item);
                items = kept;
            }
            ++library_revision;
            res.set_content(library_document().dump(), "application/json");
        });
        server.start();
    }

    // Does not lock, and neither does library_document(): the handlers call both with the mutex
    // held.
    Json preferences_document() const {
        return {
            {"revision", preferences_revision}, {"sync_enabled", sync_enabled}, {"preferences", preferences}};
    }
    Json library_document() const { return {{"revision", library_revision}, {"items", items}}; }

    // Takes the mutex, so callers must not hold it. Setting revoked turns the guarded routes to
    // 401 without touching the token.
    bool authorised(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        return !revoked && req.get_header_value("Authorization") == "Bearer " + kToken &&
               req.get_header_value("X-Nembra-Account") == "user-1";
    }

    // Returns a copy, so a test can walk through it while handlers go on recording.
    std::vector<httplib::Request> requests_copy() {
        std::lock_guard lock(mutex);
        return requests;
    }
    // Includes requests answered by an override, since recording happens before the override is
    // looked up.
    std::size_t count(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& r : requests)
            n += r.method == method && r.path == path;
        return n;
    }

    // Answers "METHOD /path" in place of the built-in handler (the request body is not read).
    void override(const std::string& route,
                  std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        std::lock_guard lock(mutex);
        overrides[route] = std::move(handler);
    }

    HttpsServer server;
    std::mutex mutex;
    std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> overrides;
    std::vector<httplib::Request> requests;
    Json start_body;
    std::string request_id = "req-1";
    std::string authorization_url;
    std::string code = std::string(40, 'c') + "-_9";
    std::string token_answer = Json({{"access_token", kToken},
                                     {"token_type", "Bearer"},
                                     {"device_id", "dev-1"},
                                     {"user_id", "user-1"},
                                     {"expires_at", kNow + 3'600'000},
                                     {"scopes", {"sync:read", "sync:write"}}})
                                   .dump();
    std::string email = "ana@example.org";
    bool revoked = false;
    bool bump_after_get = false;
    // The two revisions start at different numbers, so a client that mixes them up gets 409.
    int preferences_revision = 12;
    int library_revision = 3;
    bool sync_enabled = true;
    Json preferences = {{"theme", "light"}};
    Json items = Json::array({{{"tool_id", "text-tools"}, {"tags", {"t-1"}}}});
};

// Services for the account side: the server above, a memory keyring, fixed clocks.
struct TestAccountEnv {
    // env keeps pointers to store and random, so this object must stay where it was built; the
    // pointers in a copy would still lead to the first one.
    platform::MemoryCredentialStore store;
    CountingRandom random;
    ManualClock clock;
    api::AccountEnv env;

    explicit TestAccountEnv(int port) {
        env.transport = transport_to_port(port);
        env.credentials = &store;
        env.wall_clock = [] { return kNow; };
        env.random = &random;
        env.monotonic = clock.clock();
        // Advances the manual clock instead of waiting. The wall clock stays at kNow, so sleeping
        // does not bring a session closer to its end.
        env.sleep = [c = clock](std::chrono::milliseconds d) { c.advance(d); };
        // Returns no launch, so tests open no browser.
        env.opener = [](std::string_view) -> std::optional<platform::UrlLaunch> { return std::nullopt; };
    }
};

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X characters, hence the writable string. If it
        // fails, path_ stays empty.
        std::string pattern = (std::filesystem::temp_directory_path() / "nembra-api-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace nembra::testing
