// The 32 × 32 window icon built into the program.
#pragma once

#include <array>
#include <cstdint>

namespace nembra::desktop {

inline constexpr int kIconSize = 32;
// RGBA, rows from the top: the Nembra mark, a white diamond outline on a dark rounded tile.
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba();

} // namespace nembra::desktop
