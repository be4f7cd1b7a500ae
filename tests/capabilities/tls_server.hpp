// A small HTTPS server for tests (OpenSSL, one thread per connection, one request per connection): each
// request is answered by a handler, optionally after a delay that stopping the server cuts short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nembra::capabilities::testing {

class TlsServer {
public:
    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::uint32_t delay_ms = 0;
    };
    using Handler = std::function<Response(const std::string& path)>;

    // Listens on ip:port (port 0: any); `ok()` tells whether it could.
    TlsServer(const std::string& cert_file, const std::string& key_file, const std::string& ip,
              std::uint16_t port, Handler handler);
    ~TlsServer();
    bool ok() const { return listener_ >= 0; }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    void* ctx_ = nullptr; // SSL_CTX
    int listener_ = -1;
    std::uint16_t port_ = 0;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

} // namespace nembra::capabilities::testing
