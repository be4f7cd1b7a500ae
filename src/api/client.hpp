// The catalogue web API client: a blocking HTTPS client bound to one API origin, the shared response
// cache of parsed bodies, and the one error type of the catalogue requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/transport.hpp"
#include "common/json.hpp"
#include "platform/config.hpp"

namespace nembra::api {

using common::Json;
using platform::DesktopConfig;

// In this order; every caller maps each to a French sentence with catalogue_error_message.
enum class ApiErrorKind : std::uint8_t { Offline = 0, NotFound = 1, Unavailable = 2, Message = 3 };

struct ApiError {
    ApiErrorKind kind = ApiErrorKind::Unavailable;
    std::string message; // ApiErrorKind::Message only

    static ApiError offline() { return {ApiErrorKind::Offline, {}}; }
    static ApiError not_found() { return {ApiErrorKind::NotFound, {}}; }
    static ApiError unavailable() { return {ApiErrorKind::Unavailable, {}}; }
    static ApiError text(std::string_view message) { return {ApiErrorKind::Message, std::string(message)}; }
    friend bool operator==(const ApiError&, const ApiError&) = default;
};

std::string catalogue_error_message(const ApiError& error);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Bound on a JSON or HEAD exchange as a whole, body included: the 12 s limit applies to each wait, so an
// answer that trickles in would otherwise hold its caller for as long as the server likes.
inline constexpr std::chrono::milliseconds kExchangeTimeout{20'000};

// What a client is built from besides its origin: the transport, the clocks and the exchange bound
// (injected by tests).
struct ClientEnv {
    TransportFactory transport = system_transport_factory();
    std::chrono::milliseconds exchange_timeout = kExchangeTimeout;
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    Sleeper sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

inline constexpr std::size_t kMaxResponseBytes = 1'048'576;
inline constexpr std::size_t kCacheMaxEntries = 128;
inline constexpr std::int64_t kCacheFreshSeconds = 299; // whole seconds since stored, inclusive

// Full request URL → parsed body. One mutex, never held across a request.
class ResponseCache {
public:
    struct Entry {
        Json value;
        std::chrono::steady_clock::time_point stored_at;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Cheap to copy: copies share the transport and the cache.
struct ApiClient {
    std::string origin;
    std::shared_ptr<HttpTransport> http;
    std::shared_ptr<ResponseCache> cache;
    bool offline = false;
    std::chrono::milliseconds exchange_timeout = kExchangeTimeout;
    MonotonicClock clock;
    Sleeper sleep;

    // Checks the configured origin, then builds the client off the calling thread.
    static std::expected<ApiClient, ApiError> from_config(const DesktopConfig& config,
                                                          const ClientEnv& env = {});
    // A client with a new, empty cache.
    static std::expected<ApiClient, ApiError> create(std::string origin, bool offline,
                                                     const ClientEnv& env = {});
};

// origin + path, parsed, with the query opened and the pairs appended (so no pairs still give "?").
std::expected<std::string, ApiError> request_url(const ApiClient& client, std::string_view path,
                                                 const QueryPairs& query);

// One GET of a JSON body under the cache rules; never stores into the cache.
std::expected<Json, ApiError> get_json(const ApiClient& client, std::string_view path,
                                       const QueryPairs& query, bool bypass_cache);

// Sends; one more attempt after 50 ms when the peer reset or aborted the connection. Any status is a
// success here.
std::expected<std::unique_ptr<HttpResponse>, ApiError> send_with_retry(const ApiClient& client,
                                                                       const HttpRequest& request);

// Stores an accepted body under get_json's key; a fresh entry stays, a full cache is emptied first.
void cache_response(const ApiClient& client, std::string_view path, const QueryPairs& query,
                    const Json& value);

// A request of this client with its default header and limits (the exchange bound included).
HttpRequest catalogue_request(const ApiClient& client, Method method, std::string url);

} // namespace nembra::api
