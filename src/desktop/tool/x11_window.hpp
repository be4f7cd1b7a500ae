// The X11 side of raising a tool's window from another process.
#pragma once

#include "desktop/tool/single_window.hpp"

namespace nembra::desktop {

// Restores and raises the window when it exists and its _NET_WM_PID names a running process of this same
// program (so a handle file left by a closed window never raises an unrelated one): _NET_ACTIVE_WINDOW
// to the window manager, and a plain map-and-raise for a display without one. Opens its own connection
// to $DISPLAY; does nothing without one.
void raise_x11_window(WindowHandle handle);

} // namespace nembra::desktop
