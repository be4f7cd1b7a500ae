// The catalogue the program's pre-start check uses: the library's client adapter over the web API.
#pragma once

#include <expected>
#include <memory>

#include "library/catalogue_source.hpp"

namespace nembra::desktop {

// The signed revocation list's client and cache, as the library's catalogue adapter takes it.
library::RevocationCheck signed_revocation_check();

// ApiClient::from_config, behind the library's catalogue interface, with the signed revocation list's
// client and cache as its revocation check.
std::expected<std::unique_ptr<library::Catalogue>, library::ApiError>
catalogue_from_config(const platform::DesktopConfig& config);

} // namespace nembra::desktop
