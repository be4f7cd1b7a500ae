// Build defects (an embedded text that does not parse or compile): no input can cause one.
#pragma once

#include <string_view>

namespace nembra::contract::detail {

// Writes the text to standard error and aborts.
[[noreturn]] void build_defect(std::string_view text);

} // namespace nembra::contract::detail
