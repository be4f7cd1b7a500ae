// Account operations over the account web API (show, sign out, synchronisation switch, synced
// preferences and favourites) and the local copy of the synced data, "account-metadata.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/env.hpp"
#include "api/session.hpp"
#include "common/json.hpp"
#include "platform/config.hpp"
#include "platform/random.hpp"

namespace nembra::api {

struct AccountMetadata {
    std::string owner;
    bool enabled = false;
    std::vector<std::string> favorites;
    common::Json preferences; // null when never fetched
    friend bool operator==(const AccountMetadata& a, const AccountMetadata& b) {
        return a.owner == b.owner && a.enabled == b.enabled && a.favorites == b.favorites &&
               common::json_equal(a.preferences, b.preferences);
    }
};

struct AccountSnapshot {
    std::string label;
    std::vector<std::string> favorites;
    std::string notice;
    common::Json preferences;
    bool signed_in = false;
    bool sync_enabled = false;
};

enum class SyncChange : std::uint8_t { Disable, Enable, Refresh };

inline constexpr std::uint64_t kMetadataMaxBytes = 262'144;
inline constexpr std::size_t kMaxFavorites = 2'000;
inline constexpr std::size_t kMaxFavoriteIdBytes = 64;

std::expected<AccountSnapshot, std::string> load_account(const platform::DesktopConfig& config,
                                                         const AccountEnv& env = system_account_env());
std::expected<std::string, std::string> sign_out(const platform::DesktopConfig& config,
                                                 const AccountEnv& env = system_account_env());
std::expected<AccountSnapshot, std::string> set_preference(const platform::DesktopConfig& config,
                                                           std::string_view key, std::string_view value,
                                                           const AccountEnv& env = system_account_env());
std::expected<AccountSnapshot, std::string> set_sync_enabled(const platform::DesktopConfig& config,
                                                             SyncChange change,
                                                             const AccountEnv& env = system_account_env());
std::expected<AccountSnapshot, std::string> set_favorite(const platform::DesktopConfig& config,
                                                         std::string_view tool_id, bool add,
                                                         const AccountEnv& env = system_account_env());

// The file's record when it is readable, valid and owned by user_id; otherwise the default record.
AccountMetadata load_account_metadata(const std::filesystem::path& data_dir, std::string_view user_id);
std::expected<void, std::string> save_account_metadata(const std::filesystem::path& data_dir,
                                                       const AccountMetadata& metadata);
std::expected<AccountMetadata, std::string> parse_account_metadata(std::string_view bytes);
std::expected<std::string, std::string> write_account_metadata(const AccountMetadata& metadata);

// Preference key/value pairs the desktop may change.
bool is_allowed_preference(std::string_view key, std::string_view value);
// 36 characters shaped like a version-4 UUID, from 32 random bytes.
std::string new_library_tag(platform::RandomSource& random);
// `"` + prefix + revision as JSON text + `"`.
std::string if_match_value(std::string_view prefix, const common::Json& answer);

} // namespace nembra::api
