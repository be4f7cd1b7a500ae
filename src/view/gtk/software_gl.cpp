/*
 * Tells whether the CPU draws OpenGL, first from an environment variable, then from the extension
 * strings of the EGL devices. A query that fails or a device list that is empty gives false, so an
 * unknown machine is treated as one with a GPU.
 */
#include "view/gtk/software_gl.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ranges>
#include <string_view>

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace nembra::view::gtk {

namespace {
// Compares whole words: a longer extension name that merely starts with `name` does not match, as
// it would in a substring search.
bool has_extension(std::string_view list, std::string_view name) {
    for (auto word : std::views::split(list, ' '))
        if (std::string_view(word.begin(), word.end()) == name) return true;
    return false;
}
} // namespace

// The emptiness test is needed because all_of is true for an empty list. One device without the
// software extension makes the answer false.
bool only_software_devices(const std::vector<std::string>& device_extensions) {
    return !device_extensions.empty() && std::ranges::all_of(device_extensions, [](const std::string& list) {
        return has_extension(list, "EGL_MESA_device_software");
    });
}

bool gl_is_software() {
    if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        forced && *forced && std::string_view(forced) != "0")
        return true;
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!client || !has_extension(client, "EGL_EXT_device_enumeration") ||
        !has_extension(client, "EGL_EXT_device_query"))
        return false; // cannot tell: WebKit's default stays
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto device_string =
        reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!query_devices || !device_string) return false;
    std::array<EGLDeviceEXT, 16> devices{};
    EGLint count = 0;
    if (!query_devices(static_cast<EGLint>(devices.size()), devices.data(), &count)) return false;
    std::vector<std::string> extensions;
    for (EGLint i = 0; i < count; ++i) {
        const char* list = device_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
        // A device without a string becomes an empty list and so counts as hardware.
        extensions.emplace_back(list ? list : "");
    }
    return only_software_devices(extensions);
}

} // namespace nembra::view::gtk
