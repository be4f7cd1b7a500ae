/*
 * Signs the user in through the system browser. The first step opens a loopback listener, sends
 * the account API a challenge made from a secret verifier and gets back the page to open. The
 * second waits for the browser to return with a code, trades code and verifier for a device
 * session, stores it and loads the account. PendingSignIn carries the listener, verifier and state
 * between the two steps, and browser_sign_in_job launches the browser in between. Requests that do
 * not match the expected callback are turned away and the wait goes on.
 */
#include "api/sign_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <sodium.h>

#include "api/account_request.hpp"
#include "api/texts.hpp"
#include "common/try.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

namespace nembra::api {
namespace {

using common::Json;

std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
}

std::string base64url(const std::uint8_t* data, std::size_t size) {
    // The encoded length counts a final NUL, which the resize drops: 32 bytes need 44 here and
    // leave 43 characters.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::string random_secret(platform::RandomSource& random) {
    std::array<std::uint8_t, 32> bytes{};
    random.fill(bytes);
    std::string text = base64url(bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

bool is_base64url_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// For equal lengths it goes through all bytes before answering, so the time taken does not tell
// where the first difference is.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a connection closed by the browser gives an error return; otherwise
        // SIGPIPE could end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return; // the browser's loss
        }
        bytes.remove_prefix(std::size_t(n));
    }
}

// The browser's request up to the end of its headers, at most kCallbackMaxBytes, within a short limit.
// One read would lose a request split over two TCP segments.
std::string read_request_head(int fd) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + kCallbackReadLimit;
    char buffer[kCallbackMaxBytes];
    while (data.size() < kCallbackMaxBytes && data.find("\r\n\r\n") == std::string::npos) {
        // The time left is worked out again before each recv, so a request arriving byte by byte
        // cannot stretch the limit.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
        // A zero timeval means no time limit at all: with 400 ns left the conversion gives 0
        // microseconds, and recv could block for good.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv); // a failure only loses the limit
        const ssize_t n = ::recv(fd, buffer, kCallbackMaxBytes - data.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, std::size_t(n));
    }
    // An empty head has no Host line, so judge_request refuses it.
    if (!common::is_valid_utf8(data)) return {};
    return data;
}

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The code when the request is the expected callback.
std::optional<std::string> judge_request(std::string_view request, std::string_view expected_host,
                                         std::string_view expected_state) {
    const std::string_view request_line = strip_cr(request.substr(0, request.find('\n')));
    std::string_view host;
    bool found = false;
    for (std::size_t start = 0; start <= request.size() && !found;) {
        const std::size_t end = request.find('\n', start);
        const std::string_view line = strip_cr(
            request.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (line.starts_with("Host: ") || line.starts_with("host: ")) {
            host = line.substr(6);
            found = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!found || host != expected_host) return std::nullopt;
    // "GET HTTP/1.1" has 12 characters and passes both other tests by sharing one space, so more
    // than 12 are required. "GET /callback HTTP/1.1" has 22: skipping 4 and taking 22 - 13 = 9
    // leaves "/callback".
    if (request_line.size() <= 12 || !request_line.starts_with("GET ") ||
        !request_line.ends_with(" HTTP/1.1"))
        return std::nullopt;
    return parse_sign_in_callback(request_line.substr(4, request_line.size() - 13), expected_state);
}

bool is_loopback(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
    }
    return false;
}

} // namespace

std::string_view device_token_prefix() {
    return NEMBRA_DEVICE_TOKEN_PREFIX;
}

// The listener comes first because the redirect address sent to the API contains its port, which
// the system picks at bind and getsockname reads back.
std::expected<PendingSignIn, std::string> start_sign_in(const platform::DesktopConfig& config,
                                                        const AccountEnv& env) {
    if (config.offline) return fail(text::come_back_online);
    if (sodium_init() < 0) return fail(text::listener_bind_failed);
    platform::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0)
        return fail(text::listener_bind_failed);
    // Non-blocking, so the accept loop in complete_sign_in can look at the deadline and the cancel
    // flag between two tries.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(text::listener_unavailable);
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(text::local_address_unavailable);

    PendingSignIn pending;
    pending.redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/callback";
    pending.verifier = random_secret(*env.random);
    pending.state = random_secret(*env.random);
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    // The hash is taken over the 43 characters of text, not the 32 raw bytes, since the text is
    // what is later sent as the verifier.
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(pending.verifier.data()),
                       pending.verifier.size());
    Json body = Json::object();
    body["challenge"] = base64url(digest.data(), digest.size());
    body["challenge_method"] = "S256";
    body["redirect_uri"] = pending.redirect_uri;
    body["state"] = pending.state;
    auto answer = TRY(account_request(config, std::nullopt, Method::Post, "/api/v1/auth/desktop/start", body,
                                      std::nullopt, env));
    if (!answer.is_object() || !answer.contains("authorization_url") ||
        !answer["authorization_url"].is_string())
        return fail(text::sign_in_url_invalid);
    if (!answer.contains("request_id") || !answer["request_id"].is_string())
        return fail(text::request_id_invalid);
    pending.authorization_url = answer["authorization_url"].get<std::string>();
    pending.request_id = answer["request_id"].get<std::string>();
    auto web = TRY(web_origin_for_api(config, env.staging_web_origin));
    // This address is meant for the user's browser, so it is compared whole with the one built
    // from the expected web origin and request_id; another host, another path or an extra
    // parameter is refused.
    if (pending.authorization_url != web + "/account/connect-desktop?request_id=" + pending.request_id)
        return fail(text::sign_in_url_refused);
    pending.listener = std::move(listener);
    return pending;
}

std::optional<std::string> parse_sign_in_callback(std::string_view target, std::string_view expected_state) {
    auto url = common::parse_url("http://127.0.0.1" + std::string(target));
    if (!url || url->pathname() != "/callback") return std::nullopt;
    const auto pairs = common::form_urldecode(url->query.value_or(std::string()));
    if (pairs.size() != 2) return std::nullopt;
    const std::string* state = nullptr;
    const std::string* code = nullptr;
    // With exactly two pairs, a repeated or unknown name falls to the last branch, so getting
    // through the loop means one state and one code. Both pointers refer into pairs.
    for (const auto& [name, value] : pairs) {
        if (name == "state" && state == nullptr)
            state = &value;
        else if (name == "code" && code == nullptr)
            code = &value;
        else
            return std::nullopt;
    }
    if (state == nullptr || code == nullptr) return std::nullopt;
    // Ties the code to this attempt: state was drawn at random in start_sign_in, so a callback
    // from another attempt carries a different one.
    if (!equal_in_constant_time(*state, expected_state)) return std::nullopt;
    if (code->size() != 43) return std::nullopt;
    for (char c : *code)
        if (!is_base64url_char(c)) return std::nullopt;
    return *code;
}

std::expected<AccountSnapshot, std::string> complete_sign_in(const platform::DesktopConfig& config,
                                                             PendingSignIn pending,
                                                             const std::atomic<bool>& cancel,
                                                             const AccountEnv& env) {
    // The wait is counted from here and not from start_sign_in, so time spent on the API request
    // and the browser launch is not taken from it.
    const auto deadline = env.monotonic() + kSignInWait;
    auto redirect = common::parse_url(pending.redirect_uri);
    platform::Fd browser;
    std::string code;
    for (;;) {
        if (env.monotonic() >= deadline || cancel.load()) return fail(text::sign_in_cancelled_or_expired);
        if (pending.browser.failed()) return fail(text::browser_failed);
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        platform::Fd connection(::accept4(pending.listener.get(), reinterpret_cast<sockaddr*>(&peer),
                                          &peer_length, SOCK_CLOEXEC));
        if (!connection) {
            // Nobody there yet, an interrupted call, or a client that gave up before it was
            // accepted: the listener is still usable, so the loop sleeps and tries again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                env.sleep(kSignInPoll);
                continue;
            }
            return fail(text::browser_return_failed);
        }
        if (!is_loopback(peer)) continue; // closed without a word
        const std::string request = read_request_head(connection.get());
        if (!redirect) return fail(text::return_invalid);
        const std::string expected_host = redirect->host_with_port();
        // The accepted connection is kept open, because the success page is sent on it after the
        // session is stored.
        if (auto accepted = judge_request(request, expected_host, pending.state)) {
            code = std::move(*accepted);
            browser = std::move(connection);
            break;
        }
        // The wait goes on after the refusal, so an unrelated request, such as one for a page
        // icon, does not end the sign-in.
        write_all(connection.get(), text::reply_refusal);
    }
    if (cancel.load()) return fail(text::sign_in_cancelled);

    Json body = Json::object();
    body["code"] = code;
    body["request_id"] = pending.request_id;
    body["verifier"] = pending.verifier;
    auto answer = TRY(account_request(config, std::nullopt, Method::Post, "/api/v1/auth/desktop/token", body,
                                      std::nullopt, env));
    auto session = device_session_from_value(answer);
    if (!session) return fail(text::received_session_invalid);
    bool has_scope = false;
    for (const auto& scope : session->scopes)
        has_scope = has_scope || scope == text::required_scope;
    // Length and prefix of the token, an expiry later than now and the required scope must all
    // hold, or nothing is stored.
    if (session->access_token.size() != kAccessTokenBytes ||
        !session->access_token.starts_with(device_token_prefix()) ||
        session->expires_at <= env.wall_clock() || !has_scope)
        return fail(text::received_session_invalid);
    // The last look at the flag: a cancel after this line no longer keeps the session from being
    // stored.
    if (cancel.load()) return fail(text::sign_in_cancelled);
    // Stored before the reply, so the browser is not told of success when the store refuses.
    TRY(store_device_session(config, *session, *env.credentials));
    write_all(browser.get(), text::reply_success);
    browser = platform::Fd();
    return load_account(config, env);
}

std::expected<AccountSnapshot, std::string> browser_sign_in_job(const platform::DesktopConfig& config,
                                                                const std::atomic<bool>& cancel,
                                                                const AccountEnv& env) {
    // The listener is already open when the browser starts, so a quick return waits in its queue.
    // A missing opener and a failed launch give the same error.
    auto pending = TRY(start_sign_in(config, env));
    auto launch = env.opener ? env.opener(pending.authorization_url) : std::nullopt;
    if (!launch) return fail(text::browser_failed);
    pending.browser = std::move(*launch);
    return complete_sign_in(config, std::move(pending), cancel, env);
}

} // namespace nembra::api
