/*
 * Keeps three places in step for the signed-in user: the device session in the credential store, a
 * metadata file in the data directory, and the preferences and library on the server. Changes go
 * to the server first, tied to the revision that was just read. set_preference and set_favorite
 * then hand over to set_sync_enabled, which reads the server state again, saves it to the file and
 * returns the snapshot built by load_account. The file is only a cache: it is used when its owner
 * matches the session's user and otherwise replaced by defaults. Errors travel as display texts.
 */
#include "api/account.hpp"

#include <array>

#include <sodium.h>

#include "api/account_request.hpp"
#include "api/texts.hpp"
#include "common/record.hpp"
#include "common/try.hpp"
#include "platform/files.hpp"
#include "verify/primitives.hpp"

namespace nembra::api {
namespace {

using common::Json;
using Config = platform::DesktopConfig;

std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
}

// The reader checks against these names and write_account_metadata writes the same four, so a
// field added to one side must be added to the other.
constexpr std::array<common::FieldSpec, 4> kFields{{{"owner"}, {"enabled"}, {"favorites"}, {"preferences"}}};

std::filesystem::path metadata_path(const std::filesystem::path& data_dir) {
    return data_dir / text::metadata_file;
}

AccountSnapshot signed_out_snapshot(std::string_view notice) {
    AccountSnapshot s;
    s.notice = std::string(notice);
    return s;
}

// Returns a shared null for a missing name or a value that isn't an object, so lookups can be
// nested without checks. Otherwise the reference points into value, which must outlive it; don't
// pass a temporary and keep the result.
const Json& member(const Json& value, std::string_view name) {
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(std::string(name));
    return it == value.end() ? null_value : *it;
}

// The stored session, or the operation's text when there is none.
std::expected<DeviceSession, std::string> require_session(const Config& config, const AccountEnv& env) {
    // TRY passes on a failure to read the store; an empty result means that nobody is signed in
    // and gets its own text.
    auto session = TRY(load_device_session(config, *env.credentials));
    if (!session) return fail(text::connect_first);
    return std::move(*session);
}

} // namespace

// A closed, case-sensitive list of pairs: "theme" with "dark" passes, while "theme" with "pro" or
// an unlisted key is refused.
bool is_allowed_preference(std::string_view key, std::string_view value) {
    if (key == "theme") return value == "dark" || value == "light";
    if (key == "density") return value == "simple" || value == "medium" || value == "pro";
    if (key == "lang") return value == "fr" || value == "en";
    if (key == "type") return value == "large" || value == "standard";
    return false;
}

// Produces a random tag in the layout of a version 4 UUID, from the hash of 32 random bytes
// written as base64.
std::string new_library_tag(platform::RandomSource& random) {
    std::array<std::uint8_t, 32> bytes{};
    random.fill(bytes);
    // 32 bytes become 43 characters plus the terminating zero, which fits. The string_view below
    // ends at that zero, so the unused rest isn't hashed.
    char encoded[64] = {};
    sodium_bin2base64(encoded, sizeof encoded, bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    const std::string h = verify::sha256_hex(std::string_view(encoded));
    // Hex digits 12 and 16 of the hash are skipped and the fixed 4 and 8 take their places, giving
    // groups of 8, 4, 4, 4 and 12 characters.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" +
           h.substr(20, 12);
}

// Revision 7 with the prefix library- gives "library-7", quotes included. A missing revision, or
// one that can't be written, gives "library-null".
std::string if_match_value(std::string_view prefix, const Json& answer) {
    auto revision = common::write_compact(member(answer, "revision"));
    return "\"" + std::string(prefix) + (revision ? *revision : std::string("null")) + "\"";
}

std::expected<AccountMetadata, std::string> parse_account_metadata(std::string_view bytes) {
    // The inner function keeps the JSON error type so that TRY works on every step; only its
    // message leaves the outer one.
    auto read = [&]() -> std::expected<AccountMetadata, common::JsonError> {
        const Json value = TRY(common::parse_strict(bytes));
        auto f =
            TRY(common::Fields::read(value, kFields, {.record = "AccountMetadata", .allow_array = true}));
        AccountMetadata m;
        m.owner = TRY(f.string("owner"));
        m.enabled = TRY(f.boolean("enabled"));
        m.favorites = TRY(f.strings("favorites"));
        m.preferences = TRY(f.json("preferences", common::ReadOptions{}.max_depth));
        return m;
    };
    auto metadata = read();
    if (!metadata) return std::unexpected(metadata.error().message);
    return std::move(*metadata);
}

std::expected<std::string, std::string> write_account_metadata(const AccountMetadata& m) {
    common::RecordWriter writer;
    writer.begin_object()
        .field("owner", m.owner)
        .field("enabled", m.enabled)
        .field("favorites", m.favorites)
        .field("preferences", m.preferences)
        .end_object();
    auto text = writer.finish();
    if (!text) return fail(text::preferences_invalid);
    return std::move(*text);
}

// Never fails. A missing, oversized or malformed file, or one owned by another user, gives
// defaults for user_id, so one account never sees the cached favorites of another.
AccountMetadata load_account_metadata(const std::filesystem::path& data_dir, std::string_view user_id) {
    AccountMetadata fallback;
    fallback.owner = std::string(user_id);
    auto bytes = platform::read_file_limited(metadata_path(data_dir), kMetadataMaxBytes);
    if (!bytes) return fallback;
    auto metadata = parse_account_metadata(*bytes);
    if (!metadata || metadata->owner != user_id) return fallback;
    return std::move(*metadata);
}

std::expected<void, std::string> save_account_metadata(const std::filesystem::path& data_dir,
                                                       const AccountMetadata& metadata) {
    TRY(platform::create_local_dir(data_dir));
    // The text is complete before the file is touched, so metadata that can't be written leaves
    // the existing file alone.
    auto text = TRY(write_account_metadata(metadata));
    return platform::write_file_after_set_aside(metadata_path(data_dir), text);
}

std::expected<AccountSnapshot, std::string> load_account(const Config& config, const AccountEnv& env) {
    auto stored = TRY(load_device_session(config, *env.credentials));
    if (!stored) return signed_out_snapshot("");
    const DeviceSession& session = *stored;
    // A session that expires exactly now is already expired. It is deleted, so the next call finds
    // no session and shows no notice.
    if (session.expires_at <= env.wall_clock()) {
        TRY(delete_device_session(config, *env.credentials));
        return signed_out_snapshot(text::session_expired);
    }
    // The snapshot is filled from the local file first, so there is something to return when
    // offline or when the request below fails.
    AccountMetadata metadata = load_account_metadata(config.data_dir, session.user_id);
    AccountSnapshot snapshot;
    snapshot.label = session.user_id;
    snapshot.favorites = metadata.favorites;
    snapshot.preferences = metadata.preferences;
    snapshot.signed_in = true;
    snapshot.sync_enabled = metadata.enabled;
    if (config.offline) return snapshot;

    auto me = account_request(config, session, Method::Get, "/api/v1/me", std::nullopt, std::nullopt, env);
    if (!me) {
        // This one error text means that the server no longer accepts the session, so the stored
        // copy goes too. Any other failure keeps the user signed in with cached data and shows the
        // error as a notice.
        if (me.error() == text::session_expired_marker) {
            TRY(delete_device_session(config, *env.credentials));
            return signed_out_snapshot(text::session_revoked);
        }
        snapshot.notice = me.error();
        return snapshot;
    }
    // The user id stays as the label unless the answer holds an email string.
    if (const Json& email = member(member(*me, "user"), "email"); email.is_string())
        snapshot.label = email.get<std::string>();
    return snapshot;
}

std::expected<std::string, std::string> sign_out(const Config& config, const AccountEnv& env) {
    auto stored = TRY(load_device_session(config, *env.credentials));
    // Stays true without a stored session, since there is then nothing to tell the server.
    bool told = true;
    if (stored) {
        // A failed logout request doesn't stop the local sign-out; it only selects the other
        // closing text.
        told = account_request(config, *stored, Method::Post, "/api/v1/auth/desktop/logout", std::nullopt,
                               std::nullopt, env)
                   .has_value();
    }
    // Removed before the cache file, so a failure further down still leaves the device signed out.
    TRY(delete_device_session(config, *env.credentials));
    const auto path = metadata_path(config.data_dir);
    TRY(platform::check_not_link(path));
    // If the kind can't be determined, removal is tried anyway, so that a file which may remain is
    // reported as an error and not as a clean sign-out.
    if (auto kind = platform::path_kind(path); !kind || *kind != platform::PathKind::Nothing) {
        std::error_code ec;
        if (!std::filesystem::remove(path, ec) || ec) return fail(text::account_cache_not_cleared);
    }
    return std::string(told ? text::signed_out : text::signed_out_locally);
}

std::expected<AccountSnapshot, std::string> set_sync_enabled(const Config& config, SyncChange change,
                                                             const AccountEnv& env) {
    auto session = TRY(require_session(config, env));
    AccountMetadata metadata = load_account_metadata(config.data_dir, session.user_id);
    // Read even for enabling and disabling, because the change below needs the current revision.
    auto preferences = TRY(account_request(config, session, Method::Get, "/api/v1/me/preferences",
                                           std::nullopt, std::nullopt, env));
    Json p = std::move(preferences);

    bool refresh_library = false;
    if (change == SyncChange::Refresh) {
        // With sync off locally, a refresh fetches no library; it saves the metadata as it was and
        // reloads the account.
        refresh_library = metadata.enabled;
    } else {
        const bool enable = change == SyncChange::Enable;
        Json body = Json::object();
        body["sync_enabled"] = enable;
        auto patched = TRY(account_request(config, session, Method::Patch, "/api/v1/me/preferences", body,
                                           if_match_value("preferences-", p), env));
        // The answer to the change replaces the earlier read, so the check below sees the state
        // after it.
        p = std::move(patched);
        metadata.enabled = enable;
        refresh_library = enable;
    }

    if (refresh_library) {
        // Anything but a JSON true counts as switched off, including a missing field. The local
        // flag is saved as off before the error returns, so later changes stop at the enable_sync
        // check.
        if (member(p, "sync_enabled") != Json(true)) {
            metadata.enabled = false;
            TRY(save_account_metadata(config.data_dir, metadata));
            return fail(text::sync_disabled_on_web);
        }
        auto library = TRY(account_request(config, session, Method::Get, "/api/v1/me/library", std::nullopt,
                                           std::nullopt, env));
        const Json& items = member(library, "items");
        if (!items.is_array()) return fail(text::library_invalid);
        std::vector<std::string> favorites;
        // Entries without a string tool_id are skipped; the limit below counts only the ids that
        // were kept.
        for (const Json& item : items) {
            const Json& id = member(item, "tool_id");
            if (id.is_string()) favorites.push_back(id.get<std::string>());
        }
        // Refused as a whole rather than cut short, before anything is saved, so the previous
        // favorites stay in the file.
        if (favorites.size() > kMaxFavorites) return fail(text::library_too_large);
        metadata.favorites = std::move(favorites);
        metadata.preferences = member(p, "preferences");
    }
    TRY(save_account_metadata(config.data_dir, metadata));
    // Reads back the file just saved and, unless offline, asks the server for the user again.
    return load_account(config, env);
}

std::expected<AccountSnapshot, std::string> set_preference(const Config& config, std::string_view key,
                                                           std::string_view value, const AccountEnv& env) {
    // Checked before the session is loaded, so an unknown setting causes no request.
    if (!is_allowed_preference(key, value)) return fail(text::setting_invalid);
    auto session = TRY(require_session(config, env));
    if (!load_account_metadata(config.data_dir, session.user_id).enabled) return fail(text::enable_sync);
    // Fetched for its revision alone; the preferences in it aren't merged into the body.
    auto current = TRY(account_request(config, session, Method::Get, "/api/v1/me/preferences", std::nullopt,
                                       std::nullopt, env));
    Json body = Json::object();
    body["preferences"] = Json::object();
    // Only the changed key is sent, for example {"preferences": {"theme": "dark"}}.
    body["preferences"][std::string(key)] = std::string(value);
    TRY(account_request(config, session, Method::Patch, "/api/v1/me/preferences", body,
                        if_match_value("preferences-", current), env));
    // The local file isn't edited here; the refresh fills it from what the server now holds.
    return set_sync_enabled(config, SyncChange::Refresh, env);
}

std::expected<AccountSnapshot, std::string> set_favorite(const Config& config, std::string_view tool_id,
                                                         bool add, const AccountEnv& env) {
    if (tool_id.size() > kMaxFavoriteIdBytes) return fail(text::tool_invalid);
    // Lowercase ASCII letters, digits and hyphens only: "text-tools" passes, "Text_tools" doesn't.
    for (char c : tool_id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return fail(text::tool_invalid);
    auto session = TRY(require_session(config, env));
    if (!load_account_metadata(config.data_dir, session.user_id).enabled) return fail(text::enable_sync);
    auto library = TRY(
        account_request(config, session, Method::Get, "/api/v1/me/library", std::nullopt, std::nullopt, env));

    Json tags = Json::array();
    if (const Json& items = member(library, "items"); items.is_array()) {
        for (const Json& item : items) {
            const Json& id = member(item, "tool_id");
            // The first entry for the tool wins. Its tags may turn out null if the entry has none,
            // which the removal branch checks for.
            if (id.is_string() && id.get<std::string>() == tool_id) {
                tags = member(item, "tags");
                break;
            }
        }
    }
    Json body = Json::object();
    if (add) {
        Json entry = Json::object();
        // Each addition gets a fresh tag. Removal later names the tags that the server lists for
        // the tool, so they needn't be stored locally.
        entry["tag"] = new_library_tag(*env.random);
        entry["tool_id"] = std::string(tool_id);
        body["adds"] = Json::array({entry});
        body["removes"] = Json::array();
    } else {
        // Nothing to remove on the server, so no change is sent; the refresh still brings the
        // local list up to date.
        if (!tags.is_array() || tags.empty()) return set_sync_enabled(config, SyncChange::Refresh, env);
        Json entry = Json::object();
        entry["tags"] = tags;
        entry["tool_id"] = std::string(tool_id);
        body["adds"] = Json::array();
        body["removes"] = Json::array({entry});
    }
    // Tied to the revision of the library read above, the same one the tags came from, so the
    // server can tell if it has changed since.
    TRY(account_request(config, session, Method::Put, "/api/v1/me/library", body,
                        if_match_value("library-", library), env));
    return set_sync_enabled(config, SyncChange::Refresh, env);
}

} // namespace nembra::api
