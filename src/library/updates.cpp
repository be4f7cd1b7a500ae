/*
 * Finds newer versions of installed tools and carries a tool from one version to the next, or
 * back. An update is tried before the index switches to it: the candidate is installed, the tool's
 * data is copied to a rollback file, and a probe starts the candidate. If that works, the index
 * makes the candidate current and records a pending update, which the outcome of the first start
 * then confirms or rolls back. The rollback file and the probe record share one backup id, which
 * the pending update stores, so later calls can find both. Both are written before the probe runs,
 * and confirming or rolling back removes the probe record before saving the index.
 */
#include "library/updates.hpp"

#include <algorithm>

#include "common/try.hpp"
#include "library/installed.hpp"
#include "library/texts.hpp"
#include "library/versions.hpp"
#include "verify/descriptor.hpp"

namespace nembra::library {
namespace {

using platform::Message;

std::unexpected<Text> fail(std::string_view t) {
    return std::unexpected(Text(t));
}

// Exactly 32 hex digits in either case, so an accepted id holds no dot or path separator and can
// go into a file name as it is.
bool is_hex32(std::string_view s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Removes the probe record of the update whose rollback file this is; none there is fine.
std::expected<void, Message> remove_probe_record(const Path& rollback) {
    const Path record = probe_record_path(rollback);
    // Only a definite "nothing there" counts as done. If the kind cannot be determined, the
    // removal is still tried and its error reaches the caller.
    if (auto kind = platform::path_kind(record); kind && *kind == platform::PathKind::Nothing) return {};
    return platform::remove_file(record);
}

// Puts the data file back as it was before the probe. The rollback file is deleted only once that worked.
std::expected<void, Text> restore_after_probe(const Path& data_file, const Path& rollback, bool had_data,
                                              const std::string& saved) {
    // The bytes come from memory, not from the rollback file. Without earlier data, a file found
    // now appeared after the backup was taken, so going back means deleting it. A failure in
    // either branch returns before the clean-up below, which leaves the rollback file and the
    // probe record on disk.
    if (had_data) {
        TRY(platform::write_file_atomic(data_file, saved));
    } else if (path_exists(data_file)) {
        TRY(platform::check_not_link(data_file));
        if (!platform::remove_file(data_file)) return fail(text::preferences_restore_failed);
    }
    (void)platform::remove_file(rollback);
    // The version stays recorded, never switched to; a record left here has the next start remove it.
    (void)remove_probe_record(rollback);
    return {};
}

} // namespace

Path probe_record_path(const Path& rollback_file) {
    Path record = rollback_file;
    // The backup id has no dot, so only the final ".json" is replaced, even if the tool id
    // contains dots.
    record.replace_extension(".probe");
    return record;
}

std::expected<Path, Text> rollback_file_path(const DesktopConfig& config, std::string_view tool_id,
                                             std::string_view backup) {
    // An id that ToolId::make refuses gives the same error as a malformed backup id.
    auto id = ToolId::make(tool_id);
    if (!id) return fail(text::backup_invalid);
    return rollback_file_path(config, *id, backup);
}

std::expected<Path, Text> rollback_file_path(const DesktopConfig& config, const ToolId& tool_id,
                                             std::string_view backup) {
    // When confirming or rolling back, the backup id comes from the stored index, so its form is
    // checked before it becomes part of a path.
    if (!is_hex32(backup)) return fail(text::backup_invalid);
    Path path = config.data_dir / "rollback" / (tool_id.str() + "-" + std::string(backup) + ".json");
    TRY(platform::check_not_link(path));
    return path;
}

std::expected<void, Text> check_update_cancelled(const std::atomic<bool>& cancel) {
    if (cancel.load()) return fail(text::update_cancelled);
    return {};
}

std::expected<std::vector<UpdateOffer>, Text> check_tool_update(const DesktopConfig& config,
                                                                Catalogue& catalogue) {
    auto index = TRY(load_library_index(config));
    std::vector<UpdateOffer> offers;
    // The first error for any tool ends the whole check, and the offers gathered so far are
    // dropped.
    for (const auto& [tool_id, entry] : index.tools) {
        auto installed = TRY(resolve_active_version(config, tool_id));
        Path descriptor_path = installed.package_path;
        // Only the last extension changes: a package "a.pkg" would have its descriptor in
        // "a.tool.json" beside it.
        descriptor_path.replace_extension("tool.json");
        auto bytes = TRY(platform::read_file_limited(descriptor_path, kDescriptorMaxBytes));
        auto descriptor = verify::parse_descriptor(bytes);
        if (!descriptor) return fail(text::descriptor_invalid);
        TRY(catalogue.check_artifact_revocation(config, *descriptor));
        auto available =
            TRY(common::map_error(catalogue.check_remote_fingerprint(*descriptor), catalogue_error_message));
        // A failed request has already returned through TRY, so this is a definite negative answer
        // from the catalogue. The version is marked blocked first, then the check stops with a
        // message that names the tool.
        if (!available) {
            TRY(mark_version_blocked(config, tool_id, installed.version));
            return std::unexpected(installed.name + std::string(text::installed_revoked_suffix));
        }
        auto detail = TRY(common::map_error(catalogue.fetch_tool_detail(tool_id), catalogue_error_message));
        // Skipped only here, after the revocation and fingerprint checks, so that a version still
        // waiting for confirmation is checked like the others.
        if (entry.pending) continue;
        // Build metadata does not count: 1.2.0+2 is no update for 1.2.0+1.
        auto newer = TRY(is_newer_version(detail.tool.version, installed.version));
        if (!newer) continue;
        UpdateOffer offer{std::move(installed), std::move(detail), {}};
        // Both locals were moved into the offer, so the comparison has to read them from there.
        // Only permissions the installed version lacks are listed; ones the new version drops are
        // not reported.
        for (const auto& permission : offer.detail.manifest.permissions)
            if (std::find(offer.installed_version.permissions.begin(),
                          offer.installed_version.permissions.end(),
                          permission) == offer.installed_version.permissions.end())
                offer.added_permissions.push_back(permission);
        offers.push_back(std::move(offer));
    }
    return offers;
}

std::expected<InstalledVersion, Text> apply_tool_update(const DesktopConfig& config, Catalogue& catalogue,
                                                        const UpdateOffer& offer,
                                                        const std::vector<std::string>& confirmed_permissions,
                                                        const std::atomic<bool>& cancel,
                                                        InstallProgress& progress, const StartProbe& probe) {
    // The offer may be old by now. Version and digest must both still match the active version,
    // otherwise the update being applied is not the one that was offered.
    auto resolved = TRY(resolve_active_version(config, offer.installed_version.tool_id));
    if (resolved.version != offer.installed_version.version ||
        resolved.sha256 != offer.installed_version.sha256)
        return fail(text::installed_changed);
    // Resolved, so recorded in the index: the check cannot fail here.
    const auto tool_id = TRY(check_tool_id(offer.installed_version.tool_id));
    // This runs before the library lock is taken below, so the index can change meanwhile. That is
    // why it is loaded and checked again under the lock.
    auto installed = TRY(install_tool_version(config, catalogue, offer.detail, confirmed_permissions, cancel,
                                              progress, false));

    // Locks are released in reverse order of taking: data lock, lease, library lock.
    auto library_lock = TRY(lock_library(config));
    // uninstall_tool and rollback_tool_version take their locks in the same order: library lock,
    // lease, data lock. Keep it the same everywhere, so that two operations cannot each hold what
    // the other needs.
    auto lease = TRY(acquire_tool_lease(config, tool_id, false));
    auto index = TRY(load_library_index(config));
    auto found = index.tools.find(tool_id.str());
    if (found == index.tools.end()) return fail(text::not_installed);
    LibraryEntry& entry = found->second;
    // The tool must still be on the version resolved before the install, and it can have only one
    // pending update at a time.
    if (entry.current != resolved.version || entry.pending) return fail(text::other_update_running);
    auto data_file = TRY(tool_data_path(config, tool_id));
    auto data_lock = TRY(lock_tool_data(data_file));
    const std::string backup = platform::random_hex_id();
    auto rollback = TRY(rollback_file_path(config, tool_id, backup));
    // A missing data file and an empty one would both give an empty rollback file. had_data keeps
    // them apart, so that a roll-back deletes the file in the first case and rewrites it in the
    // second.
    bool had_data = false;
    std::string saved;
    if (path_exists(data_file)) {
        auto bytes = TRY(platform::read_file_limited(data_file, kDataMaxBytes));
        saved = std::move(bytes);
        had_data = true;
    }
    // Before anything the probe may leave: a start after a kill from here on removes exactly this version.
    TRY(platform::write_file_atomic(probe_record_path(rollback), installed.version));
    // Nothing has been probed yet and the data file is untouched, so on failure only the probe
    // record has to go.
    if (auto written = platform::write_file_atomic(rollback, saved); !written) {
        (void)remove_probe_record(rollback);
        return std::unexpected(written.error());
    }
    progress.set_phase(text::phase_probe);
    platform::write_point("update.probe");
    // The library lock, the lease and the data lock are all held while the probe runs.
    auto probed = probe ? probe(installed) : probe_version_start(installed);
    // A cancellation that arrives during the probe is noticed here and handled like a failed
    // probe. This is the last look at the flag; after it the switch goes ahead.
    if (probed) probed = check_update_cancelled(cancel);
    if (probed) {
        // Going from 1.0.0 to 1.1.0 gives previous 1.0.0, current 1.1.0 and a pending update
        // holding both, together with the backup id and had_data.
        entry.previous = resolved.version;
        entry.current = installed.version;
        entry.pending = PendingUpdate{resolved.version, installed.version, backup, had_data};
        if (auto r = save_library_index(config, index); !r) {
            (void)platform::remove_file(rollback);
            return std::unexpected(r.error());
        }
        // The switch is saved: the pending update names the version now. A record that cannot go yet goes
        // before the confirmation or the roll-back saves.
        (void)remove_probe_record(rollback);
        return installed;
    }
    // If the restore itself fails, its error is returned in place of the probe's.
    TRY(restore_after_probe(data_file, rollback, had_data, saved));
    return std::unexpected(std::string(text::update_abandoned_prefix) + probed.error());
}

std::expected<void, Text> confirm_tool_update(const DesktopConfig& config, std::string_view tool_id,
                                              std::string_view version) {
    auto library_lock = TRY(lock_library(config));
    auto index = TRY(load_library_index(config));
    auto found = index.tools.find(std::string(tool_id));
    if (found == index.tools.end()) return fail(text::not_installed);
    LibraryEntry& entry = found->second;
    if (entry.current != version) return fail(text::active_changed);
    // Confirming again, or after an ordinary start with no update pending, succeeds without
    // writing the index.
    if (!entry.pending) return {};
    // A copy, because the backup id is still needed after the entry's pending update is reset.
    const PendingUpdate pending = *entry.pending;
    if (pending.candidate != version) return fail(text::transaction_inconsistent);
    // Once no pending update names it, a probe record would have the next start remove this version.
    // (A rollback file that cannot be named, say a link on the way, never had a record beside it.)
    auto rollback = rollback_file_path(config, tool_id, pending.backup);
    if (rollback) TRY(remove_probe_record(*rollback));
    // entry.previous stays set, so a confirmed update can still be rolled back later.
    entry.pending.reset();
    TRY(save_library_index(config, index));
    // The update is confirmed once the index is saved: a rollback file that cannot be deleted now is no
    // longer needed, and start-up recovery removes it.
    if (rollback) (void)platform::remove_file(*rollback);
    return {};
}

std::expected<InstalledVersion, Text> rollback_tool_version(const DesktopConfig& config,
                                                            std::string_view tool_id_text) {
    auto library_lock = TRY(lock_library(config));
    const auto tool_id = TRY(check_tool_id(tool_id_text));
    auto lease = TRY(acquire_tool_lease(config, tool_id, false));
    auto index = TRY(load_library_index(config));
    auto found = index.tools.find(tool_id.str());
    if (found == index.tools.end()) return fail(text::not_installed);
    LibraryEntry& entry = found->second;
    // A pending update names its own way back. Without one, the target is the version replaced by
    // the last confirmed update.
    std::optional<std::string> target =
        entry.pending ? std::optional(entry.pending->previous) : entry.previous;
    if (!target) return fail(text::no_previous);
    auto record = entry.versions.find(*target);
    if (record == entry.versions.end() || record->second.blocked) return fail(text::previous_blocked);
    // The files of the old version must verify and match the digest in the index before any data
    // or index entry changes.
    auto verified = verify_version_files(config, tool_id, *target);
    if (!verified) return verified;
    if (verified->sha256 != record->second.sha256) return fail(text::previous_digest_mismatch);
    // This clears the pending update in memory only. Until the save below, the index on disk still
    // names it and its backup, so a roll-back that fails midway can be run again.
    const std::optional<PendingUpdate> pending = std::exchange(entry.pending, std::nullopt);
    const std::string left = entry.current;
    if (pending) {
        if (auto rollback = rollback_file_path(config, tool_id, pending->backup))
            TRY(remove_probe_record(*rollback));
        auto data_file = TRY(tool_data_path(config, tool_id));
        auto data_lock = TRY(lock_tool_data(data_file));
        // The data goes back only while the update is pending; rolling back a confirmed update
        // leaves the data file as it is. This happens before the index is saved, and the rollback
        // file is deleted only after that.
        if (pending->had_data) {
            auto rollback = TRY(rollback_file_path(config, tool_id, pending->backup));
            auto bytes = TRY(platform::read_file_limited(rollback, kDataMaxBytes));
            TRY(platform::write_file_atomic(data_file, bytes));
        } else if (path_exists(data_file)) {
            TRY(platform::check_not_link(data_file));
            if (!platform::remove_file(data_file)) return fail(text::data_restore_impossible);
        }
    }
    entry.current = *target;
    // With no previous version left, a second roll-back in a row fails with no_previous.
    entry.previous.reset();
    // Only a version rolled back while pending is blocked. One that had been confirmed stays
    // available.
    if (pending) entry.versions[left].blocked = true;
    TRY(save_library_index(config, index));
    // Rolled back once the index is saved; a leftover rollback file is start-up recovery's to remove.
    if (pending)
        if (auto rollback = rollback_file_path(config, tool_id, pending->backup))
            (void)platform::remove_file(*rollback);
    InstalledVersion out = std::move(*verified);
    return out;
}

std::expected<std::string, Text> settle_start_outcome(const DesktopConfig& config, std::string_view tool_id,
                                                      std::string_view version,
                                                      const std::optional<std::string>& failure) {
    // Call this without holding the library lock, since both the confirmation and the roll-back
    // take it themselves.
    if (!failure) {
        TRY(confirm_tool_update(config, tool_id, version));
        return std::string();
    }
    // This load only decides whether there is something to roll back; rollback_tool_version loads
    // the index again under the lock.
    auto index = TRY(load_library_index(config));
    auto found = index.tools.find(std::string(tool_id));
    if (found != index.tools.end() && found->second.pending) {
        TRY(rollback_tool_version(config, tool_id));
        // A completed roll-back counts as success and returns a message in place of the failure
        // text. With nothing pending, the failure itself is returned as the error.
        return std::string(text::start_failed_rolled_back);
    }
    return std::unexpected(*failure);
}

} // namespace nembra::library
