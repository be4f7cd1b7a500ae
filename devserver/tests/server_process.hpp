// A nembra-devserver process for one test suite: its own CA and certificate, state folder and free port,
// started before the suite and stopped after it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "common/json.hpp"

namespace nembra::devserver::testing {

struct Answer {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    common::Json json() const { return common::parse_strict(body).value_or(common::Json()); }
};

class ServerProcess {
public:
    // Starts the server with extra flags; `port` is 0 when it did not start (the reason is in `error`).
    explicit ServerProcess(std::vector<std::string> flags = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port = 0;
    std::string web_origin; // the sign-in page's origin when started with --web-port
    std::string error;
    std::filesystem::path dir; // temporary folder: devca/, state/
    std::filesystem::path ca() const { return dir / "devca" / "ca.pem"; }
    std::filesystem::path trust() const { return dir / "state" / "trust" / "trust.json"; }
    std::filesystem::path state() const { return dir / "state"; }

    std::unique_ptr<httplib::SSLClient> client() const;
    // One request on a fresh connection; nothing when no answer came (refused, reset, timed out).
    std::optional<Answer> request(const std::string& method, const std::string& target,
                                  const std::string& body = "", httplib::Headers headers = {}) const;
    std::optional<Answer> get(const std::string& target) const { return request("GET", target); }
    std::optional<Answer> admin(const std::string& target, const common::Json& body) const;

private:
    int pid_ = -1;
    int life_fd_ = -1; // write end of the server's standard input
};

} // namespace nembra::devserver::testing
