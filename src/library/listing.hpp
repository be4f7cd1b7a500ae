// The library listing: which tools can be opened now, with every current package verified again (or
// found unchanged since a previous listing verified it).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "library/index.hpp"

namespace nembra::library {

struct LibraryListing {
    std::vector<InstalledVersion> tools;
    std::vector<std::string> unavailable;
    std::size_t problems = 0;
    // Why library.json could not be read (for example "Index local endommagé."); empty otherwise.
    std::string index_error;
};

// Never fails; a pending update whose new version no longer resolves is rolled back on the way.
LibraryListing list_library(const DesktopConfig& config);

} // namespace nembra::library
