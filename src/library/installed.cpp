/*
 * Checks one version folder on disk against the host's trust document and the library clock, and
 * turns it into an InstalledVersion record. The index rebuild calls this check per folder, while
 * resolve_active_version starts from the index, picks the current version, runs the same check and
 * then compares digests. The rest gives each tool its lease file, data file path and data lock.
 * The replaceable clock is the one piece of state kept between calls.
 */
#include "library/installed.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "capabilities/storage.hpp"
#include "common/try.hpp"
#include "library/texts.hpp"
#include "library/versions.hpp"
#include "pack/package.hpp"
#include "platform/texts.hpp"
#include "verify/descriptor.hpp"
#include "verify/primitives.hpp"
#include "verify/trust_selection.hpp"

namespace nembra::library {
namespace {

std::unexpected<Text> fail(std::string_view t) {
    return std::unexpected(Text(t));
}

// Atomic, so the clock can be replaced while other threads read it. It is never null: it starts as
// the system clock and set_library_clock turns null back into that.
std::atomic<Clock> library_clock{&system_clock_ms};

} // namespace

std::uint64_t system_clock_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A system time before 1970 counts as 0; cast directly, -1 would wrap to 18446744073709551615
    // and lie past any expiry.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void set_library_clock(Clock clock) {
    library_clock.store(clock ? clock : &system_clock_ms);
}
std::uint64_t library_now_ms() {
    return library_clock.load()();
}

namespace {

// The instants between which `trust`'s key list and its key `key_id` are both usable; empty when the key
// is not listed.
VerificationBasis usable_window(const verify::HostTrust& trust, std::string_view key_id) {
    VerificationBasis out{std::string(key_id), 0, 0};
    for (const auto& key : trust.document.keys)
        if (key.id == key_id) {
            // The window is the overlap of two periods: a list valid from 100 to 500 with a key
            // valid from 200 to 900 gives 200 to 500. Periods that do not meet give a start after
            // the end, such as 600 to 500.
            out.usable_from = std::max(trust.document.issued_at, key.not_before);
            out.usable_until = std::min(trust.document.expires, key.expires);
            break;
        }
    return out;
}

} // namespace

std::expected<InstalledVersion, Text> verify_version_files(const DesktopConfig& config,
                                                           std::string_view tool_id, std::string_view version,
                                                           VerificationBasis* basis) {
    auto id = ToolId::make(tool_id);
    if (!id) return fail(platform::text::invalid_tool_identity);
    return verify_version_files(config, *id, version, basis);
}

// The descriptor comes first because it selects the trust document that the package is then
// checked with. `basis` may be null and is written only on success, so after a failure it keeps
// its old content.
std::expected<InstalledVersion, Text> verify_version_files(const DesktopConfig& config, const ToolId& tool_id,
                                                           std::string_view version,
                                                           VerificationBasis* basis) {
    auto folder = TRY(platform::check_tool_identity(config.data_dir, tool_id, version));
    auto descriptor_bytes =
        TRY(platform::read_file_limited(folder / "package.tool.json", kDescriptorMaxBytes));
    auto descriptor = verify::parse_descriptor(descriptor_bytes);
    if (!descriptor) return fail(text::descriptor_invalid);
    auto trust = TRY(verify::select_host_trust(config, *descriptor));
    auto package = TRY(platform::read_file_limited(folder / "package.tool", kPackageMaxBytes));
    auto artifact = pack::verify_package_with_host_trust(pack::Bytes(package.begin(), package.end()),
                                                         *descriptor, trust.trust, library_now_ms());
    if (!artifact) return fail(text::package_refused);
    // A package can verify and still lie in the wrong folder: one whose manifest says 1.2.0,
    // copied into the folder 1.3.0, is refused here.
    if (artifact->manifest.id != tool_id || artifact->manifest.version != version)
        return fail(text::needs_other_runtime);
    auto compatible = TRY(check_runtime_compatibility(artifact->manifest.min_runtime));
    if (!compatible) return fail(text::needs_other_runtime);
    // Pinned after every check, so a refused folder never gets this far. The digest below is taken
    // over the same JSON.
    auto pinned = TRY(verify::pin_trust_document(config, trust.json));
    InstalledVersion out;
    out.tool_id = tool_id.str();
    out.version = std::string(version);
    out.name = artifact->manifest.name;
    out.package_path = folder / "package.tool";
    out.trust_path = pinned;
    out.trust_sha256 = verify::sha256_hex(std::string_view(trust.json));
    out.sha256 = descriptor->sha256;
    out.permissions = artifact->manifest.permissions;
    // One folder tells nothing of its siblings, so the list holds this version alone and
    // `previous` stays empty.
    out.versions = {std::string(version)};
    if (basis) *basis = usable_window(trust.trust, descriptor->signing_key_id);
    return out;
}

std::expected<InstalledVersion, Text> resolve_active_version(const DesktopConfig& config,
                                                             std::string_view tool_id) {
    auto index = TRY(load_library_index(config));
    auto tool = index.tools.find(std::string(tool_id));
    if (tool == index.tools.end()) return fail(text::not_installed);
    const LibraryEntry& entry = tool->second;
    auto record = entry.versions.find(entry.current);
    // read_library_index already refuses an index whose current version has no record; this keeps
    // the dereferences below valid in themselves.
    if (record == entry.versions.end()) return fail(text::version_not_installed);
    // Tested before any file of the version is read.
    if (record->second.blocked) return fail(text::version_blocked);
    auto verified = verify_version_files(config, tool_id, entry.current);
    if (!verified) return verified;
    // Verifying is not enough: another valid package of the same id and version could have
    // replaced the recorded one, and only the digest in the index tells them apart.
    if (verified->sha256 != record->second.sha256) return fail(text::local_digest_mismatch);
    return verified;
}

std::expected<FileLock, Text> acquire_tool_lease(const DesktopConfig& config, std::string_view tool_id,
                                                 bool shared) {
    auto id = TRY(check_tool_id(tool_id));
    return acquire_tool_lease(config, id, shared);
}

std::expected<FileLock, Text> acquire_tool_lease(const DesktopConfig& config, const ToolId& tool_id,
                                                 bool shared) {
    // One file per tool, so leases on different tools do not contend with each other or with
    // library.lock.
    return platform::lock_file(config.data_dir / "leases", tool_id.str() + ".lock", shared);
}

std::expected<Path, Text> tool_data_path(const DesktopConfig& config, std::string_view tool_id) {
    auto id = TRY(check_tool_id(tool_id));
    return tool_data_path(config, id);
}

std::expected<Path, Text> tool_data_path(const DesktopConfig& config, const ToolId& tool_id) {
    // The same root and file the tool storage writes, so a backup or removal takes the file it uses.
    auto root = capabilities::ensure_plain_dir(config.data_dir / "tools");
    if (!root) return fail(text::data_unavailable);
    capabilities::StorageRoot storage_root;
    storage_root.root = *root;
    auto store = capabilities::ToolStore::make("local", tool_id.str(), storage_root);
    if (!store) return fail(text::profile_unavailable);
    auto path = capabilities::store_file_path(*root, *store);
    if (!path) return fail(text::profile_unavailable);
    return *path;
}

std::expected<FileLock, Text> lock_tool_data(const Path& data_file) {
    Path lock_name = data_file.filename();
    // The lock sits beside the data file with its last extension replaced: `a.json` gives
    // `a.lock`. The data file itself is not opened, so it need not exist yet.
    lock_name.replace_extension("lock");
    return platform::lock_file(data_file.parent_path(), lock_name.string(), false);
}

} // namespace nembra::library
