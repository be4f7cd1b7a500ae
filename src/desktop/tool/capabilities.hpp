// The consent dialog's three answers with their labels, in the dialog's order.
#pragma once

#include <string_view>
#include <vector>

#include "capabilities/executor.hpp"

namespace nembra::desktop {

struct ConsentOption {
    std::string_view label;
    capabilities::ConsentChoice choice;
};

const std::vector<ConsentOption>& consent_options();

} // namespace nembra::desktop
