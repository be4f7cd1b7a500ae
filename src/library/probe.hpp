// The start probe: before an update switches a tool to a new version, that version is verified again,
// started once in the sandbox, sent init and render, and shut down.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "core/guest.hpp"
#include "library/index.hpp"

namespace nembra::library {

// Success, or the French sentence that the update puts into its failure message. Blocking. The starter
// defaults to the WebAssembly runtime's; tests may pass another.
std::expected<void, Text> probe_version_start(const InstalledVersion& version,
                                              std::shared_ptr<core::GuestStarter> starter = nullptr);

// Compiles the installed version's module into the user's module cache, so its first open loads the
// compiled module as a reopen does. The package is verified again first, as every start does. Blocking.
std::expected<void, Text> compile_into_module_cache(const InstalledVersion& version);

// The probe as the update calls it (injectable).
using StartProbe = std::function<std::expected<void, Text>(const InstalledVersion&)>;

} // namespace nembra::library
