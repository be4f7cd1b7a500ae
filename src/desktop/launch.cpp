/*
 * Turns an installed tool's id into a launch record, or into a text saying why it cannot start.
 * Control runs through the session lock, the library lock, the index entry, the package check and
 * the lease, and the first failure ends it. The library lock is held while the index and the
 * package are read; the lease, taken before that lock is let go, then travels in the record with
 * the session lock.
 */
#include "desktop/launch.hpp"

#include "common/json.hpp"
#include "desktop/texts.hpp"
#include "pack/installed.hpp"
#include "verify/primitives.hpp"

namespace nembra::desktop {

namespace {

constexpr std::uint64_t kIndexLimit = 4'194'304;
constexpr std::uint64_t kTrustLimit = 1'048'576;

std::expected<common::Json, std::string> load_index(const DesktopConfig& config) {
    auto bytes = platform::read_file_limited(config.data_dir / "library.json", kIndexLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto doc = common::parse_strict(*bytes);
    // The object test has to come first, as indexing an array by name would throw. On an object, a
    // missing tools member is created as null and so fails the last test.
    if (!doc || !doc->is_object() || !(*doc)["tools"].is_object())
        return std::unexpected(std::string(text::index_damaged));
    return std::move(*doc);
}

} // namespace

// An unreadable index counts as not listing the tool; no lock is taken here.
bool tool_in_library_index(const DesktopConfig& config, const std::string& tool_id) {
    auto index = load_index(config);
    return index && (*index)["tools"].contains(tool_id);
}

std::expected<ToolLaunch, std::string> verify_installed_version(const DesktopConfig& config,
                                                                const std::string& tool_id) {
    auto library_lock = platform::lock_file(config.data_dir, "library.lock", false);
    if (!library_lock) return std::unexpected(library_lock.error());
    auto index = load_index(config);
    if (!index) return std::unexpected(index.error());
    const common::Json& tools = (*index)["tools"];
    auto entry = tools.find(tool_id);
    if (entry == tools.end() || !entry->is_object()) return std::unexpected(std::string(text::not_installed));
    auto current = entry->find("current");
    auto versions = entry->find("versions");
    // current must name an entry of versions: a current of 1.2.0 with only 1.1.0 recorded is
    // refused here.
    if (current == entry->end() || !current->is_string() || versions == entry->end() ||
        !versions->is_object() || !versions->contains(current->get<std::string>()))
        return std::unexpected(std::string(text::version_not_installed));
    const std::string version = current->get<std::string>();
    const common::Json& record = (*versions)[version];
    if (record.value("blocked", false)) return std::unexpected(std::string(text::version_blocked));

    auto folder = platform::check_tool_identity(config.data_dir, tool_id, version);
    if (!folder) return std::unexpected(folder.error());
    platform::Path package = *folder / "package.tool";
    auto trust = platform::read_file_limited(config.trust_path, kTrustLimit);
    if (!trust) return std::unexpected(trust.error());
    std::string trust_sha256 = verify::sha256_hex(std::string_view(*trust));
    auto artifact = pack::verify_installed_package(package, config.trust_path, trust_sha256);
    if (!artifact) return std::unexpected(artifact.error());
    // The package has to call itself what the index calls it, so a valid package put in another
    // version's folder does not pass.
    if (artifact->manifest.id != tool_id || artifact->manifest.version != version)
        return std::unexpected(std::string(text::other_runtime_needed));
    std::string sha256 =
        verify::sha256_hex(verify::ByteView(artifact->package.data(), artifact->package.size()));
    if (record.value("sha256", std::string()) != sha256)
        return std::unexpected(std::string(text::local_digest_mismatch));

    // Taken while the library lock is still held, which leaves no moment when neither lock covers
    // the version.
    auto lease = platform::lock_file(config.data_dir / "leases", tool_id + ".lock", true);
    if (!lease) return std::unexpected(lease.error());
    library_lock->release();
    // Comes after the local checks, so an online start reports a local problem first.
    if (!config.offline) return std::unexpected(std::string(text::catalogue_unavailable));

    ToolLaunch launch;
    launch.installed_version =
        InstalledVersion{tool_id,      version, artifact->manifest.name,       package, config.trust_path,
                         trust_sha256, sha256,  artifact->manifest.permissions};
    launch.lease = std::make_shared<platform::FileLock>(std::move(*lease));
    return launch;
}

// The session lock comes first, so a second opening stops before the library is read. On a later
// failure it is dropped with the local variable.
std::expected<ToolLaunch, std::string> prepare_tool_launch(const DesktopConfig& config,
                                                           const std::string& tool_id) {
    auto session_lock = acquire_tool_session_lock(config, tool_id);
    if (!session_lock) return std::unexpected(std::string(text::already_open));
    auto launch = verify_installed_version(config, tool_id);
    if (!launch) return std::unexpected(launch.error());
    launch->session_lock = std::make_shared<SessionLock>(std::move(*session_lock));
    return launch;
}

} // namespace nembra::desktop
