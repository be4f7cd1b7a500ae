// In-memory transport, clocks and a connection-resetting relay for the client tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client.hpp"

namespace nembra::testing {

// Replaces the network and the clock in client tests. A transport hands each request to a handler
// supplied by the test after keeping a copy of it, and a handler can answer with a response that
// serves a fixed body from memory; the factory function gives out one shared transport. The manual
// clock moves only when a test advances it. The relay works on real loopback sockets instead: it
// resets its first connections and forwards the later ones to a backend, with one accept thread
// and one thread per forwarded connection.
class FakeResponse final : public api::HttpResponse {
public:
    FakeResponse(int code, std::string body, api::Headers hs = {}) : body_(std::move(body)) {
        status = code;
        headers = std::move(hs);
    }
    // Copies as much as fits and moves pos_ on, so a 10-byte body read through a 4-byte span gives
    // 4, 4, 2 and then 0. Zero therefore marks the end of the body; a ReadFailure is never
    // returned.
    std::expected<std::size_t, api::ReadFailure> read(std::span<char> out) override {
        const std::size_t n = std::min(out.size(), body_.size() - pos_);
        std::copy_n(body_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }

private:
    std::string body_;
    std::size_t pos_ = 0;
};

class FakeTransport final : public api::HttpTransport {
public:
    using Handler = std::function<std::expected<std::unique_ptr<api::HttpResponse>, api::SendFailure>(
        const api::HttpRequest&)>;
    explicit FakeTransport(Handler h) : handler_(std::move(h)) {}
    std::expected<std::unique_ptr<api::HttpResponse>, api::SendFailure>
    send(const api::HttpRequest& request) override {
        {
            // The lock covers only the recording. The handler runs outside it, so parallel sends
            // do not wait for each other's handler and a handler may itself call send without
            // deadlock.
            std::lock_guard lock(mutex_);
            requests.push_back(request);
        }
        return handler_(request);
    }
    // Public and read without the mutex, so look at it only while no send can be running.
    std::vector<api::HttpRequest> requests;

private:
    std::mutex mutex_;
    Handler handler_;
};

// Each call of the factory returns the same captured transport, so all requests end up in one
// object, which the factory also keeps alive.
inline api::TransportFactory factory_of(std::shared_ptr<api::HttpTransport> transport) {
    return [transport]() -> std::expected<std::shared_ptr<api::HttpTransport>, std::string> {
        return transport;
    };
}

// A monotonic clock moved by hand.
struct ManualClock {
    // Shared with the functions that clock() returns: they see later advances, even those made
    // through a copy of this struct, and stay valid after it is gone.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
    api::MonotonicClock clock() const {
        auto m = ms;
        return [m] {
            // The 1000-hour base keeps early readings far from the epoch; after advance(250ms) the
            // clock reads 1000 h + 250 ms.
            return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
                   std::chrono::milliseconds(m->load());
        };
    }
};

// Accepts on 127.0.0.1; resets the first `resets` connections (RST, no reply), relays the others to a
// backend port. Counts connections.
class ResettingRelay {
public:
    ResettingRelay(int backend_port, int resets) : backend_(backend_port), resets_(resets) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel for a free one, which getsockname reads back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last: the socket already listens and the port is known, so a client can connect
        // as soon as the constructor returns.
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters. stop_ is set before the shutdown wakes accept4, so loop() returns; it is
    // joined before relays_ is walked, because loop() appends to that vector. The listener is
    // closed last, when no thread uses its descriptor.
    ~ResettingRelay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& t : relays_)
            t.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void loop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || stop_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            // Counts from 1 and includes the reset connections: with resets = 2, connections 1 and
            // 2 are reset and 3 is the first one relayed.
            const int n = ++connections_;
            if (n <= resets_) {
                // Lingering with a zero timeout makes close() send a RST instead of an orderly
                // FIN.
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                // Wait for the client's first bytes so the reset hits a connection in use (the bound only
                // ends a client that never writes).
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 30'000);
                ::close(fd);
                continue;
            }
            relays_.emplace_back([this, fd] { relay(fd); });
        }
    }
    void relay(int client) {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(backend_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            char buf[16384];
            for (bool open = true; open && !stop_;) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                // The 200 ms limit lets an idle relay look at stop_ again, so the destructor's
                // join does not wait for traffic.
                if (::poll(p, 2, 200) <= 0) continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                    // p[1 - i] is the opposite side. End of stream, an error or a short write on
                    // one side ends both directions.
                    if (n <= 0 || ::write(p[1 - i].fd, buf, std::size_t(n)) != n) open = false;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    int listener_ = -1;
    int port_ = 0;
    int backend_;
    int resets_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> relays_;
};

} // namespace nembra::testing
