// An ephemeral certificate authority and a server certificate for the API hosts and 127.0.0.1, made with
// OpenSSL at test time and written as PEM files into a temporary folder.
#pragma once

#include <filesystem>
#include <string>

namespace nembra::testing {

class TlsFixture {
public:
    // Creates the folder, the CA and the leaf (P-256 keys, valid from one hour ago for one day).
    TlsFixture();
    ~TlsFixture();
    TlsFixture(const TlsFixture&) = delete;
    TlsFixture& operator=(const TlsFixture&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::string ca_file() const { return (folder_ / "ca.pem").string(); }
    std::string cert_file() const { return (folder_ / "server.pem").string(); }
    std::string key_file() const { return (folder_ / "server.key").string(); }
    // True when every file was written.
    bool ok() const { return ok_; }

    // One fixture per test program: the keys take a moment to make.
    static const TlsFixture& shared();

private:
    std::filesystem::path folder_;
    bool ok_ = false;
};

} // namespace nembra::testing
