/*
 * Turns environment variables into a checked DesktopConfig and the command line into an optional
 * tool id. from_env settles and validates the API origin first, because the resulting label picks
 * the default data folder, which in turn gives the default trust path. Variables are read through
 * the Environment function passed in, and the first failure returns a Message with no config.
 * Command-line parsing stands apart: the overload without arguments gathers the raw bytes and
 * hands the list to the overload that judges it.
 */
#include "platform/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/try.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/texts.hpp"

namespace nembra::platform {
namespace {

std::string lower_ascii(std::string s) {
    // Only A to Z change ('A' is 65, 'a' is 97), so the result does not depend on the locale and
    // the bytes of multi-byte characters stay as they are.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

} // namespace

Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        // A variable set to an empty value comes back as an empty string, not as nothing.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

const ApiHosts& built_in_api_hosts() {
    static const ApiHosts hosts{lower_ascii(NEMBRA_API_HOST_PRODUCTION),
                                lower_ascii(NEMBRA_API_HOST_STAGING)};
    return hosts;
}

std::expected<std::string, Message> validate_api_origin(std::string_view origin, const ApiHosts& hosts) {
    auto url = common::parse_url(origin);
    if (!url) {
        // Another scheme or an internationalised host still parses by the standard; it is just not allowed.
        if (url.error() == common::UrlError::Invalid)
            return std::unexpected(Message(text::origin_invalid, "parse_url", 0));
        return std::unexpected(Message(text::origin_not_allowed, "parse_url", 0));
    }
    const bool allowed =
        url->scheme == "https" && url->username.empty() && url->password.empty() && !url->port &&
        url->path.size() == 1 && url->path[0].empty() && !url->query && !url->fragment &&
        (url->host == lower_ascii(hosts.production) || url->host == lower_ascii(hosts.staging));
    if (!allowed) return std::unexpected(Message(text::origin_not_allowed));
    return url->host == lower_ascii(hosts.production) ? "production" : "staging";
}

std::optional<std::filesystem::path> local_data_folder(const Environment& env) {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg);
    if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
        return std::filesystem::path(*home) / ".local" / "share";
    return std::nullopt;
}

std::expected<DesktopConfig, Message> DesktopConfig::from_env() {
    return from_env(process_environment());
}

std::expected<DesktopConfig, Message> DesktopConfig::from_env(const Environment& env, const ApiHosts& hosts) {
    DesktopConfig config;
    std::string origin;
    // A value that is not UTF-8 is treated like an absent one and falls back to production. An
    // empty value is kept and goes on to validation.
    if (auto value = env(kEnvApiOrigin); value && common::is_valid_utf8(*value))
        origin = *value;
    else
        origin = "https://" + lower_ascii(hosts.production);

    auto environment = TRY(validate_api_origin(origin, hosts));
    config.environment = environment;

    if (auto value = env(kEnvDataDir)) {
        config.data_dir = *value;
    } else {
        auto base = local_data_folder(env);
        if (!base) return std::unexpected(Message(text::home_unavailable, "XDG_DATA_HOME, HOME", 0));
        config.data_dir = *base / (config.environment == "production" ? "NembraProduction" : "Nembra");
    }

    if (auto value = env(kEnvTrust))
        config.trust_path = *value;
    else
        config.trust_path = config.data_dir / "trust.json";

    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    config.api_origin = std::move(origin);

    auto offline = env(kEnvOffline);
    // Only the exact value "1" turns this on; "true", "yes" or an empty value leave it off.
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
    Fd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    constexpr std::size_t kKeptArgs = 4, kKeptBytes = 65;
    std::vector<std::string> args;
    // Kept outside the read loop, so an argument split across two reads goes on growing instead of
    // starting a new one.
    bool in_arg = false;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // The first byte after a terminator opens an argument, even when that byte is itself a
            // terminator, so empty arguments count too. "prog\0--tool\0abc\0" gives "", "--tool"
            // and "abc": the program path takes its place in the list but its bytes are dropped.
            if (!in_arg) {
                in_arg = true;
                args.emplace_back();
                if (args.size() > kKeptArgs) args.pop_back();
            }
            if (buffer[i] == '\0')
                in_arg = false;
            else if (args.size() > 1 && args.back().size() < kKeptBytes)
                args.back() += buffer[i];
        }
    }
    return parse_tool_argument(args);
}

} // namespace nembra::platform
