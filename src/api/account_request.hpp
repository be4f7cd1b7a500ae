// The one blocking call through which every account request goes: a fresh HTTPS client per call, the
// device session attached, one JSON exchange, and every outcome as a JSON value or one French sentence
// (or the marker "SESSION_EXPIRED").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/env.hpp"
#include "api/session.hpp"
#include "common/json.hpp"
#include "platform/config.hpp"

namespace nembra::api {

inline constexpr std::chrono::milliseconds kAccountTimeout{25'000};
inline constexpr std::size_t kAiProbeBytes = 4'096;

std::expected<common::Json, std::string>
account_request(const platform::DesktopConfig& config, const std::optional<DeviceSession>& session,
                Method method, std::string_view path, const std::optional<common::Json>& body,
                const std::optional<std::string>& if_match, const AccountEnv& env = system_account_env());

// The web site that belongs to the configured API environment; `staging_web_origin` (a developer
// build's loopback page) stands in for the staging one when given.
std::expected<std::string, std::string>
web_origin_for_api(const platform::DesktopConfig& config,
                   const std::optional<std::string>& staging_web_origin = std::nullopt);

} // namespace nembra::api
