/*
 * Accepts TLS connections on a background thread and gives each one a worker thread, which reads a
 * request head, passes its path to the handler and writes the reply. The constructor starts the
 * acceptor once the certificate, the key and the listening socket are ready; an earlier return
 * leaves listener_ at -1. The acceptor adds to workers_ under mutex_, which also pairs with cv_ so
 * that shutdown can wake delayed replies.
 */
#include "capabilities/tls_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nembra::capabilities::testing {

TlsServer::TlsServer(const std::string& cert_file, const std::string& key_file, const std::string& ip,
                     std::uint16_t port, Handler handler)
    : handler_(std::move(handler)) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored before the checks, so the destructor also frees it after a failed start.
    ctx_ = ctx;
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* where = nullptr;
    if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &where) != 0) return;
    int fd = ::socket(where->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool bound = ::bind(fd, where->ai_addr, where->ai_addrlen) == 0 && ::listen(fd, 64) == 0;
    ::freeaddrinfo(where);
    if (!bound) {
        ::close(fd);
        return;
    }
    // With port 0 the system picks the port, so the real one is read back from the socket.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    listener_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
    {
        // Setting the flag under the mutex keeps a delayed worker from testing it, missing the
        // notification and sleeping on.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // Once the acceptor has ended, nothing adds to workers_, so the loop below needs no lock.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_)
        w.join();
    if (listener_ >= 0) ::close(listener_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsServer::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout lets the loop look at stop_ again even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsServer::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    std::string request;
    if (SSL_accept(ssl) == 1) {
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
    }
    auto sp1 = request.find(' ');
    // "GET /a HTTP/1.1" gives 3 and 6, hence the path "/a". With no first space npos is kept,
    // since npos + 1 would wrap to 0 and restart the search.
    auto sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
        ++requests_;
        // Workers call the handler without a lock, so it must bear concurrent calls.
        Response r = handler_(request.substr(sp1 + 1, sp2 - sp1 - 1));
        if (r.delay_ms) {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::milliseconds(r.delay_ms), [&] { return stop_.load(); });
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        if (r.status != 204) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        for (auto& [k, v] : r.headers)
            out += k + ": " + v + "\r\n";
        out += "\r\n" + r.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            // Chunks of at most 1 MiB keep the length within an int.
            int n = SSL_write(ssl, out.data() + sent,
                              static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 20)));
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

} // namespace nembra::capabilities::testing
