/*
 * Joins the web API client to the library's catalogue interface, handing the adapter a revocation
 * check that it can call with its own client.
 */
#include "desktop/library_catalogue.hpp"

#include "api/trust_checks.hpp"
#include "common/try.hpp"

namespace nembra::desktop {

library::RevocationCheck signed_revocation_check() {
    return [](const platform::DesktopConfig& config, const api::ApiClient& client,
              const contract::Descriptor& descriptor) {
        return api::check_artifact_revocation(config, client, descriptor);
    };
}

std::expected<std::unique_ptr<library::Catalogue>, library::ApiError>
catalogue_from_config(const platform::DesktopConfig& config) {
    // A failure here goes back to the caller before any adapter is built.
    auto client = TRY(api::ApiClient::from_config(config));
    return std::make_unique<library::ApiCatalogue>(std::move(client), signed_revocation_check());
}

} // namespace nembra::desktop
