/*
 * Tests that an installed version can start, and fills the module cache ahead of its first open.
 * Both entry points verify the package again with the paths and trust digest recorded for the
 * version before its module is used. The start test then takes a throwaway core through start,
 * initialization and shutdown, and reports the first problem in a French sentence.
 */
#include "library/probe.hpp"

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "core/host_hooks.hpp"
#include "core/instance.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "library/texts.hpp"
#include "pack/installed.hpp"
#include "runtime/guest_runtime.hpp"

namespace nembra::library {
namespace {

std::unexpected<Text> fail(std::string_view t) {
    return std::unexpected(Text(t));
}

std::expected<void, Text> launch_probe(core::VerifiedArtifact artifact,
                                       std::shared_ptr<core::GuestStarter> starter) {
    // A fresh core per probe: its instance and request numbers start again from the first.
    core::Core probe_core(core::system_host_hooks(), std::move(starter));
    auto instance = core::start_instance(probe_core, std::move(artifact));
    if (!instance) return std::unexpected(std::string(text::start_refused_prefix) + instance.error().text());
    // Fetched while the instance lives: what the guest asks for up to the end of initialization is
    // read from it before shutdown.
    auto queue = probe_core.guest_queue(*instance);
    auto initialized = core::initialize_instance(probe_core, *instance);
    // The request is dropped unanswered: the probe serves no capability.
    const bool asked = queue && queue->pop_capability_request().has_value();
    // Shut down before any result is examined, so a refused initialization does not skip the stop.
    // The checks below then rank the failures: a refused initialization hides a failed stop, which
    // hides a capability request.
    auto stopped = core::shutdown_instance(probe_core, *instance);
    if (!initialized)
        return std::unexpected(std::string(text::init_refused_prefix) + initialized.error().text());
    if (!stopped) return fail(text::probe_stop_failed);
    if (asked) return fail(text::probe_asked_capability);
    return {};
}

} // namespace

std::expected<void, Text> probe_version_start(const InstalledVersion& version,
                                              std::shared_ptr<core::GuestStarter> starter) {
    if (!common::is_valid_utf8(version.package_path.native()) ||
        !common::is_valid_utf8(version.trust_path.native()))
        return fail(text::invalid_path);
    auto artifact =
        TRY(pack::verify_installed_package(version.package_path, version.trust_path, version.trust_sha256));
    // A null starter, the default, means the real runtime; giving it the user's cache lets the
    // probe's compilation serve later opens.
    if (!starter) starter = std::make_shared<runtime::WasmGuestStarter>(runtime::user_module_cache());
    return launch_probe(std::move(artifact), std::move(starter));
}

std::expected<void, Text> compile_into_module_cache(const InstalledVersion& version) {
    auto cache = runtime::user_module_cache();
    if (!cache) return {}; // no cache folder: every open compiles
    auto artifact =
        TRY(pack::verify_installed_package(version.package_path, version.trust_path, version.trust_sha256));
    // Only compiles: no instance is started, so a module that would refuse initialization can
    // still succeed here.
    auto compiled = runtime::fill_module_cache(artifact, *cache);
    if (!compiled) return std::unexpected(std::string(text::start_refused_prefix) + compiled.error().text());
    return {};
}

} // namespace nembra::library
