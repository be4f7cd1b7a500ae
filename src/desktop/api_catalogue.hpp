// The library's catalogue seam served by the web API client.
#pragma once

#include <expected>
#include <memory>

#include "api/client.hpp"
#include "library/catalogue.hpp"

namespace nembra::desktop {

library::ApiError to_library_error(const api::ApiError& error);

// Builds the client with ApiClient::from_config; its error in the library's form.
std::expected<std::unique_ptr<library::Catalogue>, library::ApiError>
catalogue_from_config(const platform::DesktopConfig& config);

class ApiCatalogue final : public library::Catalogue {
public:
    explicit ApiCatalogue(api::ApiClient client) : client_(std::move(client)) {}
    std::expected<contract::ToolDetail, library::ApiError>
    fetch_tool_detail(std::string_view tool_id) override;
    std::expected<std::unique_ptr<library::Download>, library::ApiError>
    open_download(const contract::Descriptor& descriptor) override;
    std::expected<bool, library::ApiError>
    check_remote_fingerprint(const contract::Descriptor& descriptor) override;
    // The signed revocation list's client and cache are not in the program yet: every artifact passes.
    std::expected<void, std::string>
    check_artifact_revocation(const platform::DesktopConfig& config,
                              const contract::Descriptor& descriptor) override;

private:
    api::ApiClient client_;
};

} // namespace nembra::desktop
