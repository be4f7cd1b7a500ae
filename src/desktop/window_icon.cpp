/*
 * Draws the icon pixel by pixel on first use: a tile that darkens towards the bottom right, with
 * the diamond painted over it.
 */
#include "desktop/window_icon.hpp"

#include <cmath>
#include <cstdlib>

namespace nembra::desktop {

namespace {

std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
    std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
    const double c = (kIconSize - 1) / 2.0;
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            std::uint8_t* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            // Rounded tile: corner radius 7.
            const double dx = std::max(std::abs(x - c) - (c - 7), 0.0),
                         dy = std::max(std::abs(y - c) - (c - 7), 0.0);
            // Skipped pixels keep their zero alpha. With c = 15.5, pixel (0,0) gives hypot(7, 7) =
            // 9.9 and stays transparent, while (0,15) gives 7 and is filled.
            if (std::hypot(dx, dy) > 7.5) continue;
            const double shade = 1.0 - 0.35 * (x + y) / (2.0 * (kIconSize - 1)); // #3b3f47 to #0e0f12
            p[0] = static_cast<std::uint8_t>(14 + 45 * shade);
            p[1] = static_cast<std::uint8_t>(15 + 48 * shade);
            p[2] = static_cast<std::uint8_t>(18 + 53 * shade);
            p[3] = 255;
            // The diamond outline: |x - c| + |y - c| between 7 and 10.
            const double d = std::abs(x - c) + std::abs(y - c);
            // In column 15 this whitens rows 6 to 9 above the centre, where d runs from 10 down to
            // 7.
            if (d >= 7.0 && d <= 10.0) p[0] = p[1] = p[2] = 255;
        }
    }
    return px;
}

} // namespace

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba() {
    // Later calls return a reference to this same array, which lives until the program ends.
    static const auto icon = draw_icon();
    return icon;
}

} // namespace nembra::desktop
