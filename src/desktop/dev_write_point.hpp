// Developer builds: a crash on demand at a named write point, for the end-to-end recovery tests.
#pragma once

namespace nembra::desktop {

// With NEMBRA_DEV_STOP_AT_WRITE_POINT set to a write point's name (see platform::write_point), the process
// kills itself with SIGKILL the first time it reaches that point, as a crash or a power cut there would.
// Release builds have no such setting: this does nothing.
void stop_at_dev_write_point();

} // namespace nembra::desktop
