#include "platform/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/try.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "platform/texts.hpp"

namespace nembra::platform {
namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

} // namespace

Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

const ApiHosts& built_in_api_hosts() {
    static const ApiHosts hosts{lower_ascii(NEMBRA_API_HOST_PRODUCTION), lower_ascii(NEMBRA_API_HOST_STAGING)};
    return hosts;
}

std::expected<std::string, std::string> validate_api_origin(std::string_view origin, const ApiHosts& hosts) {
    auto url = common::parse_url(origin);
    if (!url) {
        // Another scheme or an internationalised host still parses by the standard; it is just not allowed.
        if (url.error() == common::UrlError::Invalid) return std::unexpected(std::string(text::origin_invalid));
        return std::unexpected(std::string(text::origin_not_allowed));
    }
    const bool allowed = url->scheme == "https" && url->username.empty() && url->password.empty() && !url->port &&
                         url->path.size() == 1 && url->path[0].empty() && !url->query && !url->fragment &&
                         (url->host == lower_ascii(hosts.production) || url->host == lower_ascii(hosts.staging));
    if (!allowed) return std::unexpected(std::string(text::origin_not_allowed));
    return url->host == lower_ascii(hosts.production) ? "production" : "staging";
}

std::optional<std::filesystem::path> local_data_folder(const Environment& env) {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return std::filesystem::path(*xdg);
    if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
        return std::filesystem::path(*home) / ".local" / "share";
    return std::nullopt;
}

std::expected<DesktopConfig, std::string> DesktopConfig::from_env() { return from_env(process_environment()); }

std::expected<DesktopConfig, std::string> DesktopConfig::from_env(const Environment& env, const ApiHosts& hosts) {
    DesktopConfig config;
    std::string origin;
    if (auto value = env(env_api_origin); value && common::is_valid_utf8(*value)) origin = *value;
    else origin = "https://" + lower_ascii(hosts.production);

    auto environment = TRY(validate_api_origin(origin, hosts));
    config.environment = environment;

    if (auto value = env(env_data_dir)) {
        config.data_dir = *value;
    } else {
        auto base = local_data_folder(env);
        if (!base) return std::unexpected(std::string(text::home_unavailable));
        config.data_dir = *base / (config.environment == "production" ? "NembraProduction" : "Nembra");
    }

    if (auto value = env(env_trust)) config.trust_path = *value;
    else config.trust_path = config.data_dir / "trust.json";

    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    config.api_origin = std::move(origin);

    auto offline = env(env_offline);
    config.offline = offline && *offline == "1";
    return config;
}

std::optional<std::string> parse_tool_argument(std::span<const std::string> args) {
    if (args.size() != 3) return std::nullopt;
    if (args[1] != "--tool") return std::nullopt;
    if (!is_tool_id(args[2])) return std::nullopt;
    return args[2];
}

std::optional<std::string> parse_tool_argument() {
    // /proc/self is a link by design, so this is read directly. The program path may be long, so the
    // whole line is read but only four arguments are kept, each cut past 65 bytes: no "--tool" or tool
    // id is that long, so a cut argument never matches, and a fourth one rules the line out anyway.
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    constexpr std::size_t kept_args = 4, kept_bytes = 65;
    std::vector<std::string> args;
    bool in_arg = false;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (!in_arg) {
                in_arg = true;
                args.emplace_back();
                if (args.size() > kept_args) args.pop_back();
            }
            if (buffer[i] == '\0') in_arg = false;
            else if (args.size() > 1 && args.back().size() < kept_bytes) args.back() += buffer[i];
        }
    }
    ::close(fd);
    return parse_tool_argument(args);
}

} // namespace nembra::platform
