// Start-up configuration (from four environment variables and two built-in API hosts) and the command
// line that tells the store process from a tool-window process.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/message.hpp"

namespace nembra::platform {

// Reads one environment variable; absent gives nothing. Injected so tests need not touch the process
// environment.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
Environment process_environment();

// The two API hosts, deployment settings of the build (lower-case ASCII host names).
struct ApiHosts {
    std::string production;
    std::string staging;
};
const ApiHosts& built_in_api_hosts();

inline constexpr std::string_view kEnvApiOrigin = "NEMBRA_DESKTOP_API_ORIGIN";
inline constexpr std::string_view kEnvDataDir = "NEMBRA_DESKTOP_DATA_DIR";
inline constexpr std::string_view kEnvTrust = "NEMBRA_DESKTOP_TRUST";
inline constexpr std::string_view kEnvOffline = "NEMBRA_DESKTOP_OFFLINE";

// Read-only after start-up; each holder keeps its own copy.
struct DesktopConfig {
    // As written in the environment (or the built-in production origin), trailing "/" removed.
    std::string api_origin;
    // "production" or "staging".
    std::string environment;
    std::filesystem::path data_dir;
    std::filesystem::path trust_path;
    bool offline = false;

    // Builds the record from the process environment, or gives the French error text (with the step
    // that failed beneath it).
    static std::expected<DesktopConfig, Message> from_env();
    static std::expected<DesktopConfig, Message> from_env(const Environment& env,
                                                          const ApiHosts& hosts = built_in_api_hosts());

    friend bool operator==(const DesktopConfig&, const DesktopConfig&) = default;
};

// Accepts an API origin: "https://" and exactly one of the two API hosts, with no user name, password,
// port other than the default, path other than "/", query or fragment. Gives the environment label, or
// "Adresse du catalogue invalide." (does not parse) / "Adresse du catalogue non autorisée.".
std::expected<std::string, Message> validate_api_origin(std::string_view origin,
                                                        const ApiHosts& hosts = built_in_api_hosts());

// The user's data folder for applications: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::filesystem::path> local_data_folder(const Environment& env);

// The tool id when the command line is exactly the program, "--tool" and a well-formed tool id.
// `args` includes the program name first.
std::optional<std::string> parse_tool_argument(std::span<const std::string> args);
// The same for this process's own command line (/proc/self/cmdline).
std::optional<std::string> parse_tool_argument();

} // namespace nembra::platform
