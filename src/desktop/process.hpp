// Starting the program's own executable as a new process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace nembra::desktop {

// The full path of this program's executable (/proc/self/exe resolved).
std::optional<platform::Path> self_executable_path();

// Starts /proc/self/exe with exactly these arguments (after the program name), without a shell and
// without waiting; a detached thread reaps the child. False when the process could not be started.
bool spawn_self(const std::vector<std::string>& arguments);

} // namespace nembra::desktop
