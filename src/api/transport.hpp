// The HTTP transport under the catalogue client and the account request: an interface so tests can
// answer in memory, and libcurl behind it for the real program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/config.hpp"

namespace nembra::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch };

struct HttpRequest {
    Method method = Method::Get;
    std::string url;
    // Sent exactly (the transport adds only Host and, with a body, Content-Length).
    Headers headers;
    std::optional<std::string> body;
    std::chrono::milliseconds connect_timeout{5'000};
    // Longest wait for the response and for each piece of its body; zero: no such limit.
    std::chrono::milliseconds idle_timeout{12'000};
    // Bound on the whole exchange, body included; zero: none.
    std::chrono::milliseconds total_timeout{0};
    // When set (by another thread), the exchange ends at once: sending fails, a read fails.
    const std::atomic<bool>* cancel = nullptr;
};

// The request was not sent or not answered.
struct SendFailure {
    // The operating-system errors (errno values) behind the failure, in the order the transport met them:
    // a reset is often followed by another error from closing the connection (EPIPE), which alone hides it.
    std::vector<int> causes;
};

// One of the causes is the peer resetting or aborting the connection (ECONNRESET, ECONNABORTED): worth
// one more attempt.
bool reset_by_peer(const SendFailure& failure);

// Reading the body failed (transport error, time limit).
struct ReadFailure {};

class HttpResponse {
public:
    virtual ~HttpResponse() = default;
    int status = 0;
    Headers headers;
    // The declared Content-Length, when there is one.
    std::optional<std::uint64_t> content_length;

    // The first header of that name (names compare without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
    // Up to out.size() bytes of the body; 0 at its end.
    virtual std::expected<std::size_t, ReadFailure> read(std::span<char> out) = 0;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual std::expected<std::unique_ptr<HttpResponse>, SendFailure> send(const HttpRequest& request) = 0;
};

// The body, at most `limit` bytes: reads limit + 1 bytes at most to tell a longer one.
enum class BodyFailure : std::uint8_t { ReadFailed, TooLarge };
std::expected<std::string, BodyFailure> read_body_limited(HttpResponse& response, std::size_t limit);

// Reads the body in chunks of at most kDownloadChunk bytes, handing each to `sink` (false stops), and
// checks `cancel` before every read. Gives false when cancelled or stopped, a failure on a read error.
inline constexpr std::size_t kDownloadChunk = 64 * 1024;
std::expected<bool, ReadFailure> stream_body(HttpResponse& response,
                                             const std::function<bool(std::span<const char>)>& sink,
                                             const std::atomic<bool>* cancel = nullptr);

// Settings of a developer build (compiled out otherwise): the staging API host reached on a loopback
// port, and an extra certificate authority for TLS.
struct TransportSettings {
    // libcurl connect-to entries "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
    std::vector<std::string> connect_to;
    // A PEM bundle added to the system roots.
    std::string extra_ca_file;
};

inline constexpr std::string_view kEnvDevApiPort = "NEMBRA_DEV_API_PORT";
inline constexpr std::string_view kEnvDevCaFile = "NEMBRA_DEV_CA_FILE";

// From NEMBRA_DEV_API_PORT and NEMBRA_DEV_CA_FILE in a developer build; empty in a release build.
TransportSettings developer_transport_settings(const platform::Environment& env);
// True when this build reads the developer settings.
bool is_developer_build();

// The loopback server's stand-in for the staging web site (its sign-in page), in a developer build:
// NEMBRA_DEV_WEB_ORIGIN when it is exactly "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", so the
// setting can never send the browser to another host. Nothing in a release build.
inline constexpr std::string_view kEnvDevWebOrigin = "NEMBRA_DEV_WEB_ORIGIN";
std::optional<std::string> developer_web_origin(const platform::Environment& env);

// libcurl: https only, no redirects, no default headers of its own.
std::expected<std::unique_ptr<HttpTransport>, std::string> make_curl_transport(TransportSettings settings);

// The transport every client of this process uses unless told otherwise: libcurl with the developer
// settings of the environment.
using TransportFactory = std::function<std::expected<std::shared_ptr<HttpTransport>, std::string>()>;
TransportFactory system_transport_factory();

} // namespace nembra::api
