/*
 * Carries one account exchange from configuration to a JSON value or a message string.
 * account_request refuses offline use and a bad origin first, takes a transport from the
 * environment, fills in the request, sends it once and sorts the status before it reads the body.
 * Paths under the AI prefix go through ai_status_text first, whose texts take precedence over the
 * general ones. Clock and transport come from the AccountEnv passed in.
 */
#include "api/account_request.hpp"

#include "api/texts.hpp"
#include "common/try.hpp"
#include "common/url.hpp"

namespace nembra::api {
namespace {

std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
}

// Gives nullopt for a status without a text of its own, so the caller goes on to its general
// checks. The 503 case consumes part of the body, but it returns a text on both outcomes, so the
// caller never parses a body that was already read in part.
std::optional<std::string_view> ai_status_text(HttpResponse& response) {
    switch (response.status) {
    case 401:
        return text::session_expired_marker;
    case 403:
        return text::ai_not_allowed;
    case 409:
        return text::data_changed;
    case 429: {
        // Any source other than "application", a missing header included, gives the rate-limit
        // text. Only for that source does the scope decide between the service budget and the
        // credits text.
        auto source = response.header(text::limit_source_header);
        if (source != std::string_view("application")) return text::ai_rate_limited;
        auto scope = response.header(text::limit_scope_header);
        return scope == std::string_view("service") ? text::ai_service_budget : text::ai_credits;
    }
    case 503: {
        // Only the first bytes are looked at; what arrived before a read error still counts.
        std::string probe;
        char buffer[kAiProbeBytes];
        while (probe.size() < kAiProbeBytes) {
            // The span shrinks to the room left, so probe never exceeds kAiProbeBytes: after 1,000
            // bytes, at most 3,096 more are asked for.
            auto n = response.read(std::span<char>(buffer, kAiProbeBytes - probe.size()));
            if (!n || *n == 0) break;
            probe.append(buffer, *n);
        }
        return probe.find("disabled") != std::string::npos ? text::ai_disabled : text::ai_unavailable;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

std::uint64_t system_wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time.
    return ms < 0 ? 0 : std::uint64_t(ms);
}

const AccountEnv& system_account_env() {
    static const AccountEnv env;
    return env;
}

std::expected<std::string, std::string>
web_origin_for_api(const platform::DesktopConfig& config,
                   const std::optional<std::string>& staging_web_origin) {
    TRY(platform::validate_api_origin(config.api_origin));
    // The override counts for staging only; each other environment name gets the production site.
    if (config.environment == "staging" && staging_web_origin) return *staging_web_origin;
    return std::string(config.environment == "staging" ? NEMBRA_WEB_ORIGIN_STAGING
                                                       : NEMBRA_WEB_ORIGIN_PRODUCTION);
}

std::expected<common::Json, std::string>
account_request(const platform::DesktopConfig& config, const std::optional<DeviceSession>& session,
                Method method, std::string_view path, const std::optional<common::Json>& body,
                const std::optional<std::string>& if_match, const AccountEnv& env) {
    if (config.offline) return fail(text::account_offline);
    TRY(platform::validate_api_origin(config.api_origin));
    std::shared_ptr<HttpTransport> transport;
    if (env.transport) {
        // A missing factory, a failed one and a null result all leave transport empty, so the one
        // check below covers them.
        if (auto made = env.transport(); made && *made) transport = std::move(*made);
    }
    if (!transport) return fail(text::connection_unavailable);

    HttpRequest request;
    request.method = method;
    request.connect_timeout = kAccountTimeout;
    request.idle_timeout = std::chrono::milliseconds(0);
    request.total_timeout = kAccountTimeout;
    // Parsed here but judged after the session and body checks, so an expired session is reported
    // before a bad URL.
    auto url = common::parse_url(config.api_origin + std::string(path));

    if (session) {
        // Equality already counts as expired. Nothing is sent then, and the caller gets the same
        // marker as for a 401.
        if (session->expires_at <= env.wall_clock()) return fail(text::session_expired_marker);
        request.headers.emplace_back("Authorization", "Bearer " + session->access_token);
        request.headers.emplace_back(std::string(text::account_header), session->user_id);
    }
    if (body) {
        auto json = common::write_compact(*body);
        if (!json) return fail(text::request_invalid);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(*json);
    }
    if (if_match) request.headers.emplace_back("If-Match", *if_match);
    if (!url) return fail(text::account_unreachable);
    request.url = url->href();

    auto sent = transport->send(request);
    if (!sent) return fail(text::account_unreachable);
    HttpResponse& response = **sent;

    // Has to precede the general checks: an AI 403 or 429 would otherwise end as the plain refusal
    // text.
    if (path.starts_with(text::ai_path_prefix)) {
        if (auto message = ai_status_text(response)) return fail(*message);
    }
    if (response.status == 401) return fail(text::session_expired_marker);
    if (response.status == 409) return fail(text::data_changed);
    if (response.status < 200 || response.status > 299) return fail(text::account_refused);
    // A 204 carries no body, and empty text is not valid JSON, so it must not reach the parser.
    // Callers cannot tell this null from a body that is literally null.
    if (response.status == 204) return common::Json(nullptr);

    auto bytes = read_body_limited(response, kMaxResponseBytes);
    if (!bytes)
        return fail(bytes.error() == BodyFailure::TooLarge ? text::response_too_large
                                                           : text::response_interrupted);
    common::ReadOptions options;
    options.last_duplicate_wins = true; // a generic value, as the catalogue's bodies
    auto value = common::parse_strict(*bytes, options);
    if (!value) return fail(text::account_response_invalid);
    return std::move(*value);
}

} // namespace nembra::api
