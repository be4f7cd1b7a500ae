// The loopback HTTPS server: the catalogue, downloads, signed documents, account and assistant routes,
// and the admin routes of the test switches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "devserver/account.hpp"
#include "devserver/catalogue.hpp"
#include "devserver/signed_documents.hpp"
#include "devserver/switches.hpp"

namespace nembra::devserver {

struct ServerFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path ca; // reported to clients, not read
    std::filesystem::path trust;
    std::filesystem::path revocation_root;
};

class Server {
public:
    Server(ServerFiles files, Catalogue catalogue, AccountSettings account,
           std::optional<std::string> desktop_version);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Switches& switches() { return switches_; }
    RevocationPublisher& revocations() { return revocations_; }
    const Catalogue& catalogue() const { return catalogue_; }

    // Binds 127.0.0.1 (port 0: any free port); the bound port, or a message.
    std::expected<int, std::string> bind(int port);
    // Binds the web site's sign-in page, plain HTTP on 127.0.0.1 (a browser opens it without trusting the
    // test CA), and points authorization_url at it unless `keep_web_origin`; the bound port, or a message.
    std::expected<int, std::string> bind_web(int port, bool keep_web_origin);
    // Serves until stop().
    void run();
    void stop();

private:
    struct Impl;
    ServerFiles files_;
    Catalogue catalogue_;
    AccountService account_;
    Switches switches_;
    RevocationPublisher revocations_;
    RuntimePublisher runtime_;
    int port_ = 0;
    std::unique_ptr<Impl> impl_;
};

std::uint64_t now_ms();

} // namespace nembra::devserver
