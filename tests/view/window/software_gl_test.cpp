// Which EGL device lists mean that OpenGL is drawn by the CPU.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "view/gtk/software_gl.hpp"

namespace nembra::view::gtk {
namespace {

TEST(SoftwareGl, OnlyMesasSoftwareDeviceMeansSoftware) {
    const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
    const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
    struct Case {
        std::vector<std::string> devices;
        bool software;
    };
    const Case cases[] = {
        {{software}, true},
        {{software, software}, true},
        {{gpu, software}, false},
        {{gpu}, false},
        {{}, false},                               // nothing known: WebKit's default stays
        {{"EGL_MESA_device_software_not"}, false}, // a whole name, not a prefix
        {{"EGL_EXT_device_drm EGL_MESA_device_software"}, true},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& d : c.devices)
            shown += "[" + d + "]";
        EXPECT_EQ(only_software_devices(c.devices), c.software) << shown;
    }
}

} // namespace
} // namespace nembra::view::gtk
