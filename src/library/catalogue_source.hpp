// What the library needs of the catalogue web API: a small interface, so the installer and the update
// check run against the real client or against packages made in a test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "contract/catalogue_records.hpp"
#include "platform/config.hpp"

namespace nembra::library {

// The catalogue client's error and its French sentences.
using api::ApiError;
using api::catalogue_error_message;

// An open download of status 200.
class Download {
public:
    virtual ~Download() = default;
    // The Content-Length the server stated, if any.
    virtual std::optional<std::uint64_t> content_length() const = 0;
    // Up to out.size() bytes; 0 at the end; nothing on a transport failure.
    virtual std::optional<std::size_t> read(std::span<char> out) = 0;
};

class Catalogue {
public:
    virtual ~Catalogue() = default;
    // The tool's catalogue record, read fresh (no response cache).
    virtual std::expected<contract::ToolDetail, ApiError> fetch_tool_detail(std::string_view tool_id) = 0;
    // The package download of the descriptor's tool id and version. Setting `cancel` ends it at once:
    // the wait for the answer or for the next piece of the body fails.
    virtual std::expected<std::unique_ptr<Download>, ApiError>
    open_download(const contract::Descriptor& descriptor, const std::atomic<bool>& cancel) = 0;
    // Whether the download of that version is still published (HEAD, with the fingerprint header checked).
    virtual std::expected<bool, ApiError>
    check_remote_fingerprint(const contract::Descriptor& descriptor) = 0;
    // Nothing when the artifact is not on the signed revocation list; "REVOKED" when it is; a French text
    // when no valid list can be had.
    virtual std::expected<void, std::string>
    check_artifact_revocation(const platform::DesktopConfig& config,
                              const contract::Descriptor& descriptor) = 0;
};

// The catalogue client behind the interface. The revocation check (signed list, its cache and the
// offline rules) is handed in: it is not a call of the client itself.
using RevocationCheck = std::function<std::expected<void, std::string>(
    const platform::DesktopConfig&, const api::ApiClient&, const contract::Descriptor&)>;

class ApiCatalogue final : public Catalogue {
public:
    ApiCatalogue(api::ApiClient client, RevocationCheck revocation)
        : client_(std::move(client)), revocation_(std::move(revocation)) {}
    std::expected<contract::ToolDetail, ApiError> fetch_tool_detail(std::string_view tool_id) override;
    std::expected<std::unique_ptr<Download>, ApiError>
    open_download(const contract::Descriptor& descriptor, const std::atomic<bool>& cancel) override;
    std::expected<bool, ApiError> check_remote_fingerprint(const contract::Descriptor& descriptor) override;
    std::expected<void, std::string>
    check_artifact_revocation(const platform::DesktopConfig& config,
                              const contract::Descriptor& descriptor) override;

private:
    api::ApiClient client_;
    RevocationCheck revocation_;
};

} // namespace nembra::library
