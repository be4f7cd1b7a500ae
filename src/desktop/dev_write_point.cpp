/*
 * Developer builds register a hook on the platform's write points that kills the process at the
 * point named in the environment; in other builds the function is empty.
 */
#include "desktop/dev_write_point.hpp"

#include <signal.h>

#include <cstdlib>
#include <string>

#include "platform/files.hpp"

namespace nembra::desktop {

#ifdef NEMBRA_DEVELOPER_BUILD
namespace {

std::string& stop_point() {
    static std::string point;
    return point;
}

void stop_if_reached(std::string_view point) {
    if (point == stop_point()) ::raise(SIGKILL);
}

} // namespace

void stop_at_dev_write_point() {
    const char* value = std::getenv("NEMBRA_DEV_STOP_AT_WRITE_POINT");
    if (!value || !*value) return;
    // Stored before the hook is registered, since the hook compares against it.
    stop_point() = value;
    platform::set_write_point_hook(&stop_if_reached);
}
#else
void stop_at_dev_write_point() {}
#endif

} // namespace nembra::desktop
