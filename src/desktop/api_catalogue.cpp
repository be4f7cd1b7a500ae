#include "desktop/api_catalogue.hpp"

#include "api/trust_checks.hpp"

namespace nembra::desktop {

std::expected<std::unique_ptr<library::Catalogue>, library::ApiError>
catalogue_from_config(const platform::DesktopConfig& config) {
    auto client = api::ApiClient::from_config(config);
    if (!client) return std::unexpected(client.error());
    auto revocation = [](const platform::DesktopConfig& c, const api::ApiClient& api_client,
                         const contract::Descriptor& descriptor) {
        return api::check_artifact_revocation(c, api_client, descriptor);
    };
    return std::make_unique<library::ApiCatalogue>(std::move(*client), revocation);
}

} // namespace nembra::desktop
