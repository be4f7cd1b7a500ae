// libcurl driven through a multi handle, so the body is pulled by the caller: the write callback pauses
// the transfer once a chunk is buffered and read() resumes it. The idle limit is checked in the progress
// callback, which runs only while a caller waits; the cancel flag between two polls (100 ms apart).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/transport.hpp"
#include "common/try.hpp"
#include "platform/curl_handles.hpp"
#include "platform/files.hpp"

namespace nembra::api {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up has to run before its other calls and must not run twice at once, so the
// first send() does it and concurrent ones wait on the flag.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break_or_nul(std::string_view text) {
    // The length 3 is spelled out because the set contains a NUL: a view built from the bare
    // literal would end before it, and a NUL in a header would pass.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// One request and its response, on a multi handle of its own. start() drives the transfer until
// the final header block is in, and read() drives it further when the buffer is empty. The
// callbacks get this object as a raw pointer, so it must not move once start() has run. They run
// inside libcurl calls on the caller's thread, so the members need no lock.
class CurlResponse final : public HttpResponse {
public:
    ~CurlResponse() override {
        // The easy handle must leave the multi handle before either is freed. This also ends the
        // use of body_, which is destroyed ahead of the handles.
        if (easy_ && multi_) curl_multi_remove_handle(multi_.get(), easy_.get());
    }

    // Returns once status and headers are known, possibly with the first body bytes already
    // buffered. A transfer that breaks after the headers still counts as started; read() reports
    // the break once the buffer is drained.
    std::expected<void, SendFailure> start(const HttpRequest& request, const TransportSettings& settings,
                                           const std::string& ca_pem) {
        idle_ = request.idle_timeout;
        cancel_ = request.cancel;
        // Borrowed, like the cancel flag: the transport's string has to stay alive until
        // on_ssl_ctx has read it during the TLS set-up.
        ca_pem_ = &ca_pem;
        multi_.reset(curl_multi_init());
        easy_.reset(curl_easy_init());
        if (!multi_ || !easy_) return std::unexpected(SendFailure{});
        CURL* e = easy_.get();
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
        // Zero leaves libcurl's default of no overall limit. When set, the limit also covers time
        // spent paused between two reads.
        if (request.total_timeout.count() > 0)
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(request.total_timeout.count()));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlResponse::on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        // libcurl does not call the progress callback unless this is 0, and the idle limit depends
        // on that callback.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        // libcurl reports only its last socket error; the ones before it (a reset by the peer, say) are in
        // its log, which the debug callback reads.
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &CurlResponse::on_debug);
        curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
        for (const auto& entry : settings.connect_to)
            platform::append(connect_to_, entry.c_str());
        if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_.get());
        if (!ca_pem.empty()) {
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlResponse::on_ssl_ctx);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
        }

        bool has_content_type = false;
        for (const auto& [name, value] : request.headers) {
            // A line break would start another header line and a colon would move the end of the
            // name, so one such header fails the whole request before anything is sent.
            if (name.empty() || has_line_break_or_nul(name) || name.find(':') != std::string::npos ||
                has_line_break_or_nul(value))
                return std::unexpected(SendFailure{}); // libcurl would send them raw
            // To libcurl "X-Name:" with nothing after the colon means leaving that header out,
            // while "X-Name;" means sending it with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            platform::append(header_list_, line.c_str());
            if (iequals(name, "content-type")) has_content_type = true;
        }
        // Only the caller's headers: no Accept, no Expect: 100-continue, no form content type.
        platform::append(header_list_, "Accept:");
        platform::append(header_list_, "Expect:");
        if (!has_content_type) platform::append(header_list_, "Content-Type:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());

        switch (request.method) {
        case Method::Get:
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
            break;
        case Method::Post:
        case Method::Put:
        case Method::Patch:
            // Kept in a member because CURLOPT_POSTFIELDS stores the pointer without copying:
            // body_ must stay unchanged until the transfer ends. A missing body is sent as an
            // empty one.
            body_ = request.body.value_or(std::string());
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
            if (request.method == Method::Put) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
            if (request.method == Method::Patch) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
            break;
        }
        if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) return std::unexpected(SendFailure{});

        drive([this] { return headers_complete_; });
        // No final header block arrived, be it for a failed connection, a timeout or a cancel. The
        // errors seen by on_debug are already in causes_ and libcurl's last one joins them, so a
        // code may appear twice.
        if (!headers_complete_) {
            long os_errno = 0;
            curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
            if (os_errno != 0) causes_.push_back(int(os_errno));
            return std::unexpected(SendFailure{std::move(causes_)});
        }
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        status = int(code);
        headers = std::move(pending_);
        curl_off_t length = -1;
        if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            content_length = std::uint64_t(length);
        return {};
    }

    // Hands out buffered bytes and waits for more when none are left. For a non-empty out, 0 means
    // the end of the body. Bytes received before a break are returned first; the error follows on
    // a later call.
    std::expected<std::size_t, ReadFailure> read(std::span<char> out) override {
        if (out.empty()) return 0;
        if (pos_ == buffer_.size() && !finished_) {
            if (paused_) {
                // Cleared before the resume, because curl_easy_pause can deliver the held data at
                // once and on_write may set the flag again inside that call.
                paused_ = false;
                curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
            }
            drive([this] { return pos_ < buffer_.size(); });
        }
        if (pos_ < buffer_.size()) {
            const std::size_t n = std::min(out.size(), buffer_.size() - pos_);
            std::copy_n(buffer_.data() + pos_, n, out.data());
            pos_ += n;
            if (pos_ == buffer_.size()) {
                buffer_.clear();
                pos_ = 0;
            }
            return n;
        }
        if (result_ != CURLE_OK) return std::unexpected(ReadFailure{});
        return 0;
    }

private:
    template <class Done> void drive(Done done) {
        wait_start_ = Clock::now();
        while (!done() && !finished_) {
            // Recorded as if a callback had aborted, so later reads fail too and do not drive the
            // transfer again.
            if (cancel_ != nullptr && cancel_->load()) {
                finished_ = true;
                result_ = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int running = 0;
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
                finished_ = true;
                result_ = CURLE_FAILED_INIT;
                break;
            }
            int left = 0;
            // curl_multi_perform returns CURLM_OK even when the transfer itself fails; that result
            // arrives in this message queue.
            while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    finished_ = true;
                    result_ = msg->data.result;
                }
            }
            if (done() || finished_) break;
            curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
        }
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<CurlResponse*>(user);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            self->pending_.clear(); // a new status line (after 1xx) starts a new block
        } else if (line == "\r\n" || line == "\n") {
            // The empty line closes a block. With status 103 it was an interim one and the wait
            // goes on; from 200 up start() can return.
            long code = 0;
            curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) self->headers_complete_ = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            self->pending_.emplace_back(std::string(line.substr(0, colon)),
                                        std::string(trim_ows(line.substr(colon + 1))));
        }
        return size * count;
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<CurlResponse*>(user);
        // The limit is tested before appending, so a buffer one byte short of kDownloadChunk still
        // takes the whole delivery. On a pause nothing is consumed: libcurl keeps these bytes and
        // offers them again after the resume.
        if (self->buffer_.size() - self->pos_ >= kDownloadChunk) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->buffer_.append(data, size * count);
        return size * count;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
        auto* self = static_cast<CurlResponse*>(user);
        const auto now = Clock::now();
        if (now_bytes != self->last_bytes_) {
            self->last_bytes_ = now_bytes;
            self->last_activity_ = now;
        }
        if (self->idle_.count() <= 0) return 0;
        // The later time counts, so pauses between two reads are not idle time. With a limit of 30
        // s, a last byte at 90 s and a read() begun at 100 s, the transfer is given up after 130
        // s, not 120 s. A nonzero return makes libcurl abort.
        const auto since = std::max(self->wait_start_, self->last_activity_);
        return now - since > self->idle_ ? 1 : 0;
    }

    // The socket errors libcurl logs as it meets them: "..., errno 104" (TLS layer) or the system's text
    // ("Recv failure: Connection reset by peer").
    static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
        if (type != CURLINFO_TEXT) return 0;
        auto* self = static_cast<CurlResponse*>(user);
        const std::string_view line(data, size);
        if (auto at = line.find("errno "); at != std::string_view::npos) {
            const char* from = line.data() + at + 6;
            int code = 0;
            // from_chars stops at the first non-digit, so "errno 104" followed by a newline gives
            // 104. A line with this marker is not compared with the texts below, even when no
            // number follows.
            if (auto [end, ec] = std::from_chars(from, line.data() + line.size(), code); ec == std::errc())
                self->causes_.push_back(code);
            return 0;
        }
        for (int code : {ECONNRESET, ECONNABORTED, ECONNREFUSED, EPIPE, ETIMEDOUT}) {
            char buffer[128];
            // This is the GNU form, which may return a static string and leave buffer untouched,
            // so the returned pointer is the one to use.
            const char* text = strerror_r(code, buffer, sizeof buffer);
            if (line.find(text) != std::string_view::npos) {
                self->causes_.push_back(code);
                break;
            }
        }
        return 0;
    }

    // Adds the extra certificates to the store the context already has, so roots in it stay. One
    // added certificate is enough; with none, the connection fails. The store takes its own
    // reference, so each cert is freed here.
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<CurlResponse*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        BIO* bio = BIO_new_mem_buf(self->ca_pem_->data(), int(self->ca_pem_->size()));
        if (bio == nullptr) return CURLE_SSL_CACERT_BADFILE;
        int added = 0;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, cert) == 1) ++added;
            X509_free(cert);
        }
        BIO_free(bio);
        return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
    }

    // Declared before the handles, so they go after them.
    platform::CurlListPtr header_list_;
    platform::CurlListPtr connect_to_;
    platform::CurlMultiPtr multi_;
    platform::CurlEasyPtr easy_;
    const std::string* ca_pem_ = nullptr;
    std::string body_;
    Headers pending_;
    bool headers_complete_ = false;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool paused_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    std::chrono::milliseconds idle_{0};
    const std::atomic<bool>* cancel_ = nullptr;
    Clock::time_point wait_start_{};
    Clock::time_point last_activity_{};
    curl_off_t last_bytes_ = 0;
    std::vector<int> causes_;
};

class CurlTransport final : public HttpTransport {
public:
    CurlTransport(TransportSettings settings, std::string ca_pem)
        : settings_(std::move(settings)), ca_pem_(std::move(ca_pem)) {}

    // Each send gets its own multi handle and so a new connection, which is not reused by later
    // requests.
    std::expected<std::unique_ptr<HttpResponse>, SendFailure> send(const HttpRequest& request) override {
        global_init();
        auto response = std::make_unique<CurlResponse>();
        TRY(response->start(request, settings_, ca_pem_));
        return std::unique_ptr<HttpResponse>(std::move(response));
    }

private:
    TransportSettings settings_;
    std::string ca_pem_;
};

} // namespace

// A refused connection or a timeout does not count. The causes may include errors from before the
// last one, so one match anywhere is enough.
bool reset_by_peer(const SendFailure& failure) {
    return std::ranges::any_of(failure.causes,
                               [](int code) { return code == ECONNRESET || code == ECONNABORTED; });
}

// The first match wins when a name repeats. The view points into headers and is valid while that
// entry stays unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::expected<std::string, BodyFailure> read_body_limited(HttpResponse& response, std::size_t limit) {
    std::string body;
    std::string chunk(16 * 1024, '\0');
    while (body.size() <= limit) {
        // Asks for one byte past the limit to tell a full body from a longer one: with limit 10,
        // ten bytes and then the end return the body, while an eleventh byte leaves the loop as
        // TooLarge.
        const std::size_t want = std::min(chunk.size(), limit + 1 - body.size());
        auto n = response.read(std::span<char>(chunk.data(), want));
        if (!n) return std::unexpected(BodyFailure::ReadFailed);
        if (*n == 0) return body;
        body.append(chunk.data(), *n);
    }
    return std::unexpected(BodyFailure::TooLarge);
}

// True means the body ended, false that the sink or the cancel flag stopped it between two chunks.
// If the request was given the same flag, a cancel during a waiting read shows up as a ReadFailure
// instead.
std::expected<bool, ReadFailure> stream_body(HttpResponse& response,
                                             const std::function<bool(std::span<const char>)>& sink,
                                             const std::atomic<bool>* cancel) {
    std::string chunk(kDownloadChunk, '\0');
    for (;;) {
        if (cancel != nullptr && cancel->load()) return false;
        auto n = TRY(response.read(std::span<char>(chunk.data(), chunk.size())));
        if (n == 0) return true;
        if (!sink(std::span<const char>(chunk.data(), n))) return false;
    }
}

bool is_developer_build() {
#ifdef NEMBRA_DEVELOPER_BUILD
    return true;
#else
    return false;
#endif
}

TransportSettings developer_transport_settings([[maybe_unused]] const platform::Environment& env) {
    TransportSettings settings;
#ifdef NEMBRA_DEVELOPER_BUILD
    if (auto port = env(kEnvDevApiPort)) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec == std::errc() && end == port->data() + port->size() && value >= 1 && value <= 65535)
            settings.connect_to.push_back(platform::built_in_api_hosts().staging +
                                          ":443:127.0.0.1:" + std::to_string(value));
    }
    if (auto ca = env(kEnvDevCaFile); ca && !ca->empty()) settings.extra_ca_file = *ca;
#endif
    return settings;
}

std::optional<std::string> developer_web_origin([[maybe_unused]] const platform::Environment& env) {
#ifdef NEMBRA_DEVELOPER_BUILD
    auto origin = env(kEnvDevWebOrigin);
    if (!origin) return std::nullopt;
    std::string_view rest = *origin;
    for (std::string_view scheme : {"http://127.0.0.1:", "https://127.0.0.1:"})
        if (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
            unsigned port = 0;
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
            if (ec == std::errc() && end == rest.data() + rest.size() && rest.front() != '0' && port >= 1 &&
                port <= 65535)
                return *origin;
            return std::nullopt;
        }
#endif
    return std::nullopt;
}

// The PEM text is loaded here but parsed during the TLS set-up, so a non-empty file without a
// certificate shows up later, as a failed send().
std::expected<std::unique_ptr<HttpTransport>, std::string> make_curl_transport(TransportSettings settings) {
    std::string pem;
    if (!settings.extra_ca_file.empty()) {
        auto bytes = TRY(platform::read_file_limited(settings.extra_ca_file, 1'048'576));
        pem = std::move(bytes);
    }
    return std::unique_ptr<HttpTransport>(
        std::make_unique<CurlTransport>(std::move(settings), std::move(pem)));
}

// The settings are taken from the environment when the factory is called, not when it is made.
TransportFactory system_transport_factory() {
    return []() -> std::expected<std::shared_ptr<HttpTransport>, std::string> {
        auto transport =
            TRY(make_curl_transport(developer_transport_settings(platform::process_environment())));
        return std::shared_ptr<HttpTransport>(std::move(transport));
    };
}

} // namespace nembra::api
