// The catalogue the program's pre-start check uses: the library's client adapter over the web API.
#pragma once

#include <expected>
#include <memory>

#include "library/catalogue.hpp"

namespace nembra::desktop {

// The signed revocation list's client, cache and offline rules are not in the program yet: until they
// are, this check lets every artifact through.
std::expected<void, std::string> revocation_not_checked(const platform::DesktopConfig& config,
                                                        const api::ApiClient& client,
                                                        const contract::Descriptor& descriptor);

// ApiClient::from_config, behind the library's catalogue interface.
std::expected<std::unique_ptr<library::Catalogue>, library::ApiError>
catalogue_from_config(const platform::DesktopConfig& config);

} // namespace nembra::desktop
