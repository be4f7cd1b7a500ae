// A cpp-httplib HTTPS server on 127.0.0.1 for client tests, with the transport that reaches it: the
// staging API host is connected to the server's port and the test CA is trusted.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

#include "api/transport.hpp"
#include "platform/config.hpp"
#include "support/tls_fixture.hpp"

namespace nembra::testing {

inline constexpr const char* kStagingOrigin = "https://staging-api.nembra.app";

class HttpsServer {
public:
    HttpsServer()
        : server_(TlsFixture::shared().cert_file().c_str(), TlsFixture::shared().key_file().c_str()) {}
    ~HttpsServer() { stop(); }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::Server& http() { return server_; }

    // Binds a free port and serves on a thread.
    int start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            listen_ended_ = true;
        });
        return port_;
    }
    void stop() {
        if (!thread_.joinable()) return;
        // stop() only ends a loop that has begun (however late its thread is scheduled).
        while (!server_.is_running() && !listen_ended_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    std::atomic<bool> listen_ended_{false};
    int port_ = 0;
};

inline api::TransportSettings settings_for_port(int port) {
    api::TransportSettings settings;
    settings.connect_to.push_back("staging-api.nembra.app:443:127.0.0.1:" + std::to_string(port));
    settings.extra_ca_file = TlsFixture::shared().ca_file();
    return settings;
}

// libcurl reaching the staging host at 127.0.0.1:<port>.
inline api::TransportFactory transport_to_port(int port) {
    return [port]() -> std::expected<std::shared_ptr<api::HttpTransport>, std::string> {
        auto transport = api::make_curl_transport(settings_for_port(port));
        if (!transport) return std::unexpected(transport.error());
        return std::shared_ptr<api::HttpTransport>(std::move(*transport));
    };
}

inline platform::DesktopConfig staging_config(const std::filesystem::path& data_dir, bool offline = false) {
    platform::DesktopConfig config;
    config.api_origin = kStagingOrigin;
    config.environment = "staging";
    config.data_dir = data_dir;
    config.trust_path = data_dir / "trust.json";
    config.offline = offline;
    return config;
}

} // namespace nembra::testing
