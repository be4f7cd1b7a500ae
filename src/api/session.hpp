// The device session granted by the account web API, its JSON form, and its place in the user's
// credential store: one secret per pair of API origin and data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/config.hpp"
#include "platform/credentials.hpp"

namespace nembra::api {

struct DeviceSession {
    std::string access_token;
    std::string token_type;
    std::string device_id;
    std::string user_id;
    std::uint64_t expires_at = 0; // milliseconds since the Unix epoch
    std::vector<std::string> scopes;
    friend bool operator==(const DeviceSession&, const DeviceSession&) = default;
};

inline constexpr std::size_t kMaxSessionBytes = 4'096;

// From a parsed value: an object with exactly the six members, or an array of the six values.
std::expected<DeviceSession, std::string> device_session_from_value(const common::Json& value);
// From JSON text: the same, a repeated member refused, only white space after it.
std::expected<DeviceSession, std::string> parse_device_session(std::string_view text);
// Compact JSON, members in declared order.
std::expected<std::string, std::string> write_device_session(const DeviceSession& session);

// "Nembra/desktop/" + sha256_hex(api_origin + "|" + data_dir).
std::string credential_target_name(const platform::DesktopConfig& config);

std::expected<std::optional<DeviceSession>, std::string>
load_device_session(const platform::DesktopConfig& config, platform::CredentialStore& store);
std::expected<void, std::string> store_device_session(const platform::DesktopConfig& config,
                                                      const DeviceSession& session,
                                                      platform::CredentialStore& store);
std::expected<void, std::string> delete_device_session(const platform::DesktopConfig& config,
                                                       platform::CredentialStore& store);

} // namespace nembra::api
