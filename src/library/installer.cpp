/*
 * Puts one catalogue version on disk and records it in the index. install_tool_version settles the
 * user's consent and the catalogue's current word first, then holds the library lock and the
 * tool's lease until it returns, so the index it loads can be changed and saved under them. For a
 * real download, install_package_version has the bytes written to staging, verifies them there,
 * moves them into place, verifies again and only then records the version. The steps report
 * through one InstallProgress, whose mutex lets another thread read it meanwhile.
 */
#include "library/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/json.hpp"
#include "common/try.hpp"
#include "contract/records.hpp"
#include "library/installed.hpp"
#include "library/recovery.hpp"
#include "library/texts.hpp"
#include "library/versions.hpp"
#include "pack/package.hpp"
#include "platform/files.hpp"
#include "verify/records.hpp"
#include "verify/trust_selection.hpp"

namespace nembra::library {
namespace {

std::unexpected<Text> fail(std::string_view t) {
    return std::unexpected(Text(t));
}

std::mutex probe_mutex;
FreeSpaceProbe free_space_probe;

// The probe runs with probe_mutex held, so it must not call set_free_space_probe, which locks the
// same mutex. The platform is asked outside the lock.
std::optional<std::uint64_t> free_space_of(const Path& path) {
    {
        std::lock_guard lock(probe_mutex);
        if (free_space_probe) return free_space_probe(path);
    }
    return platform::free_space(path);
}

void set_progress(InstallProgress& progress, std::optional<std::uint64_t> total, std::string_view phase,
                  std::uint64_t done) {
    std::lock_guard lock(progress.mutex);
    progress.total = total;
    progress.phase = std::string(phase);
    progress.done = done;
}

bool json_same(const common::Json& a, const common::Json& b) {
    return common::json_equal(a, b);
}

// Streams the download into staging/package.tool.
std::expected<void, Text> download_package(Download& download, const Path& staging,
                                           const std::atomic<bool>& cancel, InstallProgress& progress) {
    const auto length = download.content_length();
    // A missing length is accepted, since the loop below counts the bytes itself; a declared zero
    // or more than 26,214,400 is refused before the file is created.
    if (length && (*length == 0 || *length > kPackageMaxBytes)) return fail(text::download_size_refused);
    set_progress(progress, length, text::phase_download, 0);
    if (!platform::check_not_link(staging / "package.tool")) return fail(text::download_write_impossible);
    platform::write_point("install.package");
    platform::Fd file(::open((staging / "package.tool").c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return fail(text::download_write_impossible);
    std::vector<char> buffer(65'536);
    std::uint64_t total = 0;
    for (;;) {
        if (cancel.load()) return fail(text::install_cancelled);
        auto n = download.read(buffer);
        // A cancel ends the wait for the next piece with a failed read.
        if (!n) return fail(cancel.load() ? text::install_cancelled : text::download_interrupted);
        if (*n == 0) break;
        total += *n;
        // Tested before the write: a total of exactly 26,214,400 bytes passes, and the piece that
        // goes beyond it never reaches the disk.
        if (total > kPackageMaxBytes) return fail(text::package_too_large);
        if (!platform::write_all(file.get(), std::string_view(buffer.data(), *n)))
            return fail(text::write_check_space);
        std::lock_guard lock(progress.mutex);
        progress.done = total;
    }
    // Catches both directions: with 1,000 bytes declared, a stream that ends at 900 is refused,
    // and so is one of 1,100.
    if (length && *length != total) return fail(text::download_incomplete);
    // The bytes must be on the disk before the folder is renamed, or a power cut could leave an
    // installed version with a truncated package.
    if (::fsync(file.get()) != 0) return fail(text::package_save_impossible);
    if (!file.close()) return fail(text::package_save_impossible);
    // The last look at the flag: once the download is complete, a cancel no longer stops the
    // install.
    if (cancel.load()) return fail(text::install_cancelled);
    return {};
}

// The caller must hold both locks, have created staging and have found no version_folder; it also
// clears staging on failure. index is the caller's copy, changed here only after the installed
// files verify.
std::expected<InstalledVersion, Text>
install_package_version(Catalogue& catalogue, const contract::ToolDetail& detail, InstallProgress& progress,
                        const Path& staging, const std::atomic<bool>& cancel, const DesktopConfig& config,
                        const Path& version_folder, const ToolId& tool_id, LibraryIndex& index) {
    const std::string& version = detail.tool.version;
    // The download phase, and with it the cancel button, starts with the request: a server slow to
    // answer can be left at once.
    set_progress(progress, std::nullopt, text::phase_download, 0);
    auto opened = catalogue.open_download(detail.descriptor, cancel);
    if (!opened && cancel.load()) return fail(text::install_cancelled);
    auto download = TRY(common::map_error(std::move(opened), catalogue_error_message));
    TRY(download_package(*download, staging, cancel, progress));
    download.reset();
    progress.set_phase(text::phase_verify);
    auto package = TRY(platform::read_file_limited(staging / "package.tool", kPackageMaxBytes));
    auto trust = TRY(verify::select_host_trust(config, detail.descriptor));
    auto artifact = pack::verify_package_with_host_trust(pack::Bytes(package.begin(), package.end()),
                                                         detail.descriptor, trust.trust, library_now_ms());
    if (!artifact) return fail(text::package_rejected);
    // The user confirmed the permissions of detail.manifest, so a correctly signed package that
    // carries another manifest or contract must not pass.
    if (!json_same(contract::manifest_to_value(artifact->manifest),
                   contract::manifest_to_value(detail.manifest)) ||
        !json_same(contract::contract_to_value(artifact->contract),
                   contract::contract_to_value(detail.contract)))
        return fail(text::content_mismatch);
    TRY(verify::pin_trust_document(config, trust.json));
    const std::string descriptor_json = verify::write_descriptor_json(detail.descriptor);
    if (descriptor_json.empty()) return fail(text::descriptor_invalid);
    // Written beside the package in staging, so that one rename brings both files into place
    // together.
    TRY(platform::write_file_atomic(staging / "package.tool.json", descriptor_json));
    TRY(platform::create_local_dir(version_folder.parent_path()));
    TRY(platform::check_not_link(version_folder));
    if (!platform::move_no_replace(staging, version_folder)) return fail(text::atomic_install_impossible);
    auto verified = verify_version_files(config, tool_id, version);
    if (!verified) return verified;
    LibraryEntry& entry = index.tools[tool_id.str()];
    entry.versions[version] = VersionRecord{verified->sha256, false};
    // Only a tool without a current version gets one here: adding 2.0 beside a current 1.0 leaves
    // 1.0 current.
    if (entry.current.empty()) entry.current = version;
    platform::write_point("install.record");
    // If this save fails the folder stays without a record, and a later install of the same
    // version can adopt it instead of downloading.
    TRY(save_library_index(config, index));
    progress.set_phase(text::phase_installed);
    return verified;
}

} // namespace

void InstallProgress::set_phase(std::string_view phase_text) {
    std::lock_guard lock(mutex);
    phase = std::string(phase_text);
}

void set_free_space_probe(FreeSpaceProbe probe) {
    std::lock_guard lock(probe_mutex);
    free_space_probe = std::move(probe);
}

std::expected<InstalledVersion, Text>
install_tool_version(const DesktopConfig& config, Catalogue& catalogue, const contract::ToolDetail& detail,
                     const std::vector<std::string>& confirmed_permissions, const std::atomic<bool>& cancel,
                     InstallProgress& progress, bool direct) {
    // Order counts too: the same permissions confirmed in another order are refused.
    if (confirmed_permissions != detail.manifest.permissions) return fail(text::confirm_permissions);
    TRY(catalogue.check_artifact_revocation(config, detail.descriptor));
    auto fresh = TRY(common::map_error(catalogue.fetch_tool_detail(detail.tool.id), catalogue_error_message));
    if (!json_same(contract::tool_detail_to_value(fresh), contract::tool_detail_to_value(detail)))
        return fail(text::detail_changed);

    auto library_lock = TRY(lock_library(config));
    const auto tool_id = TRY(check_tool_id(detail.tool.id));
    const std::string& version = detail.tool.version;
    auto lease = TRY(acquire_tool_lease(config, tool_id, false));
    auto index = TRY(load_library_index(config));
    // If the index cannot be written, the install stops here rather than after a download.
    if (!path_exists(index_path(config))) TRY(save_library_index(config, index));

    auto existing = index.tools.find(tool_id.str());
    if (existing != index.tools.end()) {
        const LibraryEntry& entry = existing->second;
        if (entry.pending) return fail(text::update_awaits_start);
        // With direct set, a tool whose current version is 1.0 refuses 1.1 here and must be
        // updated instead.
        if (direct && entry.current != version) return fail(text::use_updates);
        if (auto v = entry.versions.find(version); v != entry.versions.end() && v->second.blocked)
            return fail(text::version_blocked);
    }
    // Both limits concern additions only: a full library still accepts a tool it already records,
    // and a full tool a version it already records.
    if (index.tools.size() >= kMaxTools && existing == index.tools.end()) return fail(text::library_full);
    if (existing != index.tools.end() && existing->second.versions.size() >= kMaxVersions &&
        !existing->second.versions.contains(version))
        return fail(text::too_many_versions);
    auto version_folder = TRY(platform::check_tool_identity(config.data_dir, tool_id, version));

    if (path_exists(version_folder)) {
        auto verified = verify_version_files(config, tool_id, version);
        if (!verified) return verified;
        // A folder can be intact and signed yet hold another package under the same version
        // number.
        if (verified->sha256 != detail.descriptor.sha256) return fail(text::version_differs);
        LibraryEntry& entry = index.tools[tool_id.str()];
        if (entry.versions.contains(version)) return verified;
        entry.versions[version] = VersionRecord{verified->sha256, false};
        if (entry.current.empty()) entry.current = version;
        TRY(save_library_index(config, index));
        return verified;
    }

    auto compatible = TRY(check_runtime_compatibility(detail.manifest.min_runtime));
    if (!compatible) return fail(text::update_nembra_first);
    auto free = free_space_of(config.data_dir);
    // Space that cannot be measured counts as a refusal. The threshold below leaves 8,388,608
    // bytes beyond the largest package: 34,603,008 less 26,214,400.
    if (!free) return fail(text::space_unavailable);
    if (*free < kInstallFreeSpace) return fail(text::space_insufficient);
    const Path staging_root = config.data_dir / "staging";
    TRY(platform::create_local_dir(staging_root));
    const Path staging = staging_root / platform::random_hex_id();
    TRY(platform::create_local_dir(staging));
    // No TRY here: a failed outcome must still reach the sweep below.
    auto outcome = install_package_version(catalogue, detail, progress, staging, cancel, config,
                                           version_folder, tool_id, index);
    // Under the library lock no other install is downloading: this one's folder goes, and so do those
    // of installs that a crash interrupted.
    (void)sweep_staging(config);
    return outcome;
}

} // namespace nembra::library
