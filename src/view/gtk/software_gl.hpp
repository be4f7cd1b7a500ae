// Whether OpenGL on this machine is drawn by the CPU. Without a GPU, Mesa draws with a software
// renderer (llvmpipe, softpipe, swrast), and WebKit's compositing then costs more than it saves.
#pragma once

#include <string>
#include <vector>

namespace nembra::view::gtk {

// Given the extension strings of the EGL devices: true when there are some and none is a real GPU
// (only Mesa's software device). No device tells nothing.
bool only_software_devices(const std::vector<std::string>& device_extensions);

// The same about this machine's EGL devices, or true when LIBGL_ALWAYS_SOFTWARE asks Mesa for software
// rendering. Lists the devices without initialising a display (that would load the driver: ~0.3 s).
bool gl_is_software();

} // namespace nembra::view::gtk
