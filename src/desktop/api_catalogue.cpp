/*
 * Builds a catalogue over the web API from a configuration; when no client can be made from it,
 * the client's error is handed on and no catalogue is created.
 */
#include "desktop/api_catalogue.hpp"

namespace nembra::desktop {

std::expected<void, std::string> revocation_not_checked(const platform::DesktopConfig&, const api::ApiClient&,
                                                        const contract::Descriptor&) {
    return {};
}

std::expected<std::unique_ptr<library::Catalogue>, library::ApiError>
catalogue_from_config(const platform::DesktopConfig& config) {
    auto client = api::ApiClient::from_config(config);
    if (!client) return std::unexpected(client.error());
    return std::make_unique<library::ApiCatalogue>(std::move(*client), revocation_not_checked);
}

} // namespace nembra::desktop
