/*
 * Performs one HTTPS GET and reports it as a finished JSON text, a redirect target or a failure. A
 * host name goes through resolve_host first; fetch_once then takes the resulting addresses, checks
 * them again and hands them to curl, so no second lookup can give another answer. While curl runs,
 * two callbacks fill one Exchange on fetch_once's stack, and the outcome is read from that once
 * the transfer ends. A redirect goes back to the caller, which must resolve and authorise it
 * before calling again.
 */
#include "capabilities/fetch.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <curl/curl.h>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

#include "capabilities/texts.hpp"
#include "platform/curl_handles.hpp"
#include "verify/primitives.hpp"

namespace nembra::capabilities {

// A clock set before 1970 counts negative and would wrap to a huge unsigned time, so it reads as
// 0.
std::uint64_t wall_clock_ms() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Asks for both address families. The SOCK_STREAM hint keeps getaddrinfo from listing the same
// address once per socket type.
std::expected<std::vector<IpAddress>, NativeError> system_host_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &list) != 0)
        return std::unexpected(NativeError::NetworkDenied);
    std::vector<IpAddress> out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            out.push_back(IpAddress::v4(ntohl(sin->sin_addr.s_addr)));
        } else if (a->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            IpAddress ip;
            ip.v6 = true;
            std::copy_n(sin6->sin6_addr.s6_addr, 16, ip.bytes.begin());
            out.push_back(ip);
        }
    }
    ::freeaddrinfo(list);
    return out;
}

// getaddrinfo cannot be interrupted, so the wait is bounded by leaving the thread behind. Thread
// and caller share ownership of the slot: an answer that comes after the timeout lands in memory
// that still exists, and nobody reads it.
ResolveResult resolve_host(const std::string& host, const NativeServices& services) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<ResolveResult> result;
        bool ended = false;
    };
    auto slot = std::make_shared<Slot>();
    try {
        // The name and the lookup function are captured by value because the detached thread may
        // outlive this call and the references it was given.
        std::thread([slot, host, lookup = services.lookup] {
            std::string name(text::kDnsThread);
            pthread_setname_np(pthread_self(), name.c_str());
            ResolveResult result = lookup ? lookup(host) : std::unexpected(NativeError::NetworkDenied);
            std::lock_guard lock(slot->mutex);
            slot->result = std::move(result);
            slot->ended = true;
            slot->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started: a shortage on this machine, so Unavailable rather than a
        // refusal.
        return std::unexpected(NativeError::Unavailable);
    }
    std::unique_lock lock(slot->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wakeups.
    if (!slot->cv.wait_for(lock, std::chrono::milliseconds(services.resolve_wait_ms),
                           [&] { return slot->ended; }) ||
        !slot->result)
        return std::unexpected(NativeError::NetworkDenied);
    return std::move(*slot->result);
}

namespace {

// Shared by the callbacks and fetch_once without a lock, as curl runs the callbacks inside
// curl_easy_perform on the same thread. The two flags tell apart the deliberate stops in on_body,
// which curl reports alike as CURLE_WRITE_ERROR.
struct Exchange {
    CURL* curl = nullptr;
    std::string body;
    bool too_large = false;
    bool stopped_body = false;
    std::optional<std::string> location;
};

long status_of(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Returning fewer bytes than were offered makes curl end the transfer with CURLE_WRITE_ERROR; that
// is how both refusals here stop the download.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    long status = status_of(ex->curl);
    if (status < 200 || status > 299) {
        ex->stopped_body = true;
        return 0; // nothing of a non-2xx body is passed on
    }
    // Tested before the append, so the body never grows past the limit. With 262,000 bytes held,
    // 144 more are accepted and 145 stop the transfer.
    if (ex->body.size() + n > kMaxFetchBody) {
        ex->too_large = true;
        return 0;
    }
    ex->body.append(data, n);
    return n;
}

// curl passes one header line at a time, without a terminating zero, hence the explicit length.
// Within one response the first Location wins.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // An interim 1xx response has its own status line, and its Location must not be taken for the
    // final one's.
    if (line.starts_with("HTTP/")) ex->location.reset(); // a new response
    constexpr std::string_view kName = "location:";
    if (!ex->location && line.size() >= kName.size()) {
        bool match = true;
        for (std::size_t i = 0; i < kName.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
        if (match) {
            std::string_view value = line.substr(kName.size());
            // The line ending goes first, then blanks on both sides: "Location:  /next \r\n"
            // leaves "/next".
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
                value.remove_suffix(1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            ex->location = std::string(value);
        }
    }
    return n;
}

std::string resolve_entry(const std::string& host, std::uint16_t port,
                          const std::vector<IpAddress>& addresses) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ',';
        entry += addresses[i].v6 ? "[" + addresses[i].text() + "]" : addresses[i].text();
    }
    return entry;
}

} // namespace

NativeOutcome fetch_once(AllowedOrigins& allowed, const std::string& url_text,
                         const std::vector<IpAddress>& addresses, std::uint64_t remaining_ms,
                         const NativeServices& services) {
    auto url = check_fetch_url(url_text);
    if (!url) return NativeOutcome::failed(NativeError::NetworkDenied);
    {
        // Held for the lookup only, so a slow server does not keep others from the set.
        std::lock_guard lock(allowed.mutex);
        if (!allowed.origins.contains(url->origin()))
            return NativeOutcome::failed(NativeError::NetworkDenied);
    }
    if (addresses.empty()) return NativeOutcome::failed(NativeError::NetworkDenied);
    // One non-public address refuses the whole list instead of being filtered out, because curl
    // may connect to whichever entry answers.
    for (const auto& a : addresses)
        if (!is_public_ip(a)) return NativeOutcome::failed(NativeError::NetworkDenied);
    // A literal host needs no pinning, since curl connects to the address in the URL. The list
    // must then hold exactly that address, or the one checked would not be the one contacted.
    auto literal = literal_address(*url);
    if (literal && !(addresses.size() == 1 && addresses[0] == *literal))
        return NativeOutcome::failed(NativeError::NetworkDenied);
    // curl reads a timeout of 0 as none at all.
    if (remaining_ms == 0) return NativeOutcome::failed(NativeError::Unavailable);

    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    platform::CurlEasyPtr owner(curl_easy_init());
    if (!owner) return NativeOutcome::failed(NativeError::Unavailable);
    CURL* curl = owner.get();
    platform::CurlListPtr resolve;
    if (!literal &&
        !platform::append(resolve, resolve_entry(url->host, url->effective_port(), addresses).c_str()))
        return NativeOutcome::failed(NativeError::Unavailable);

    Exchange ex;
    ex.curl = curl;
    std::string href = url->href();
    // The first option that fails ends the chain, and the request is not sent with part of its
    // restrictions missing. NOSIGNAL is needed because curl's timeouts must not raise signals in a
    // threaded program. The time left is capped: 45,000 ms becomes 30,000, while 1,200 stays.
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, href.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              // An empty proxy turns off proxies, the environment's included.
              curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                               static_cast<long>(std::min(remaining_ms, kMaxFetchTimeoutMs))) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex) == CURLE_OK &&
              (!resolve || curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK) &&
              (services.extra_ca_file.empty() ||
               curl_easy_setopt(curl, CURLOPT_CAINFO, services.extra_ca_file.c_str()) == CURLE_OK);
    if (!ok) return NativeOutcome::failed(NativeError::Unavailable);

    CURLcode result = curl_easy_perform(curl);
    // Comes before the curl result, where an oversized body would look like any other write error
    // and give Unavailable.
    if (ex.too_large) return NativeOutcome::failed(NativeError::Quota);
    // A write error caused by a non-2xx body is let through, so a 302 that carries a page still
    // reaches the redirect branch.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && ex.stopped_body))
        return NativeOutcome::failed(NativeError::Unavailable);
    long status = status_of(curl);
    if (status >= 300 && status <= 399) {
        if (!ex.location) return NativeOutcome::failed(NativeError::NetworkDenied);
        for (char c : *ex.location) {
            auto b = static_cast<unsigned char>(c);
            // Only tab and printable ASCII pass; a raw UTF-8 byte such as 0xC3 refuses the
            // redirect.
            if (b != '\t' && (b < 0x20 || b > 0x7e)) return NativeOutcome::failed(NativeError::NetworkDenied);
        }
        // Given back as received, so it may be relative to the URL just fetched.
        return NativeOutcome::redirect(*ex.location);
    }
    if (status < 200 || status > 299 || result != CURLE_OK)
        return NativeOutcome::failed(NativeError::Unavailable);
    // The body may be binary, which a JSON string cannot hold, so it travels as base64. A full
    // 262,144 bytes become about 350,000 characters, still below kResultLimit.
    Json object{{"data_base64", verify::encode_base64(verify::as_bytes(ex.body))}, {"status", status}};
    auto text = common::write_compact(object);
    if (!text) return NativeOutcome::failed(NativeError::Unavailable);
    return NativeOutcome::done(std::move(*text));
}

} // namespace nembra::capabilities
