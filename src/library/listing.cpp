/*
 * Builds the list of tools that can be opened, from the index when it exists and from the version
 * folders when both it and the marker are absent. list_library first settles pending updates,
 * starting over after a rollback, then checks the current versions through a ListingVerifier made
 * for that pass. The verifier takes over what an earlier listing of the same data folder kept,
 * reuses what still holds and verifies the rest. Its destructor hands the results back; kept_mutex
 * guards only these two exchanges, not the verification between them.
 */
#include "library/listing.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

#include "library/installed.hpp"
#include "library/updates.hpp"
#include "library/versions.hpp"
#include "platform/fd.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "verify/primitives.hpp"
#include "verify/trust_selection.hpp"

namespace nembra::library {
namespace {

using platform::FileStamp;

// A package and its descriptor as they stood when they last verified, and what that verification relied
// on. Listing again skips the verification while all of it still holds; opening and installing a tool
// always verify in full.
struct KeptVerification {
    FileStamp package, descriptor;
    VerificationBasis basis;
    InstalledVersion version;
};

using KeptByVersion = std::map<std::pair<std::string, std::string>, KeptVerification>;

std::mutex kept_mutex;
// Lives in memory only: the first listing after a start has nothing to reuse.
std::map<Path, KeptByVersion> kept_by_data_dir;

// The version folders of one data folder, reached below `installed` without following a link.
class InstalledFolder {
public:
    // When the folder is a link or cannot be opened, dir_ stays empty, stamps gives nothing, and
    // each listing verifies in full.
    explicit InstalledFolder(const Path& data_dir) {
        const Path installed = data_dir / "installed";
        if (!platform::check_not_link(installed)) return;
        dir_ = platform::Fd(::open(installed.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    // The package's and the descriptor's stamps, when both are plain files.
    std::optional<std::pair<FileStamp, FileStamp>> stamps(const std::string& tool_id,
                                                          const std::string& version) const {
        if (!dir_) return std::nullopt;
        // O_PATH with O_NOFOLLOW alone would open a link itself; O_DIRECTORY makes that fail, so a
        // link at this level or the next ends the search.
        platform::Fd tool(
            ::openat(dir_.get(), tool_id.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!tool) return std::nullopt;
        platform::Fd folder(
            ::openat(tool.get(), version.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) return std::nullopt;
        auto package = stamp(folder.get(), "package.tool");
        auto descriptor = stamp(folder.get(), "package.tool.json");
        if (!package || !descriptor) return std::nullopt;
        return std::pair{*package, *descriptor};
    }

private:
    static std::optional<FileStamp> stamp(int dir, const char* name) {
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return platform::file_stamp(st);
    }

    platform::Fd dir_;
};

// One listing's view of the trust documents: selected and hashed once per signing key.
class TrustChoices {
public:
    explicit TrustChoices(const DesktopConfig& config) : config_(config) {}

    // The SHA-256 of the document selected for the key; nothing when none is.
    const std::optional<std::string>& selected(const std::string& key_id) {
        auto it = chosen_.find(key_id);
        if (it != chosen_.end()) return it->second;
        verify::Descriptor descriptor;
        descriptor.signing_key_id = key_id;
        std::optional<std::string> sha256;
        if (auto trust = verify::select_host_trust(config_, descriptor))
            sha256 = verify::sha256_hex(std::string_view(trust->json));
        // A failed choice is stored as well and is not tried again in this listing. The reference
        // stays valid because std::map does not move its elements.
        return chosen_.emplace(key_id, std::move(sha256)).first->second;
    }

private:
    const DesktopConfig& config_;
    std::map<std::string, std::optional<std::string>> chosen_;
};

// verify_version_files, skipped when the files, the trust document and the time still match what a
// previous listing verified.
class ListingVerifier {
public:
    explicit ListingVerifier(const DesktopConfig& config)
        : config_(config), installed_(config.data_dir), trust_(config) {
        // Moves the earlier results out, so a listing of the same folder that runs meanwhile has
        // none to reuse and verifies for itself.
        std::lock_guard lock(kept_mutex);
        if (auto it = kept_by_data_dir.find(config.data_dir); it != kept_by_data_dir.end())
            previous_ = std::move(it->second);
    }
    // Keeps what this listing verified, and only that.
    ~ListingVerifier() {
        std::lock_guard lock(kept_mutex);
        kept_by_data_dir[config_.data_dir] = std::move(kept_);
    }

    std::expected<InstalledVersion, Text> verify(const std::string& tool_id, const std::string& version) {
        // Read before the stamps and the verification, so a change made during either cannot pass
        // for an older one: with checked_at at 5,000, a ctime of 4,999 may be kept and one of
        // 5,000 may not.
        const std::int64_t checked_at = platform::coarse_wall_clock_ns();
        auto stamps = installed_.stamps(tool_id, version);
        const auto key = std::pair{tool_id, version};
        if (stamps) {
            if (auto it = previous_.find(key); it != previous_.end() && still_holds(it->second, *stamps)) {
                // A copy, because list_library rewrites versions and previous in the result while
                // the kept one must stay as verified.
                InstalledVersion out = it->second.version;
                kept_.insert(previous_.extract(it));
                return out;
            }
        }
        VerificationBasis basis;
        auto verified = verify_version_files(config_, tool_id, version, &basis);
        // A file changed within the clock tick of its stamp could keep the stamp: keep only older files.
        if (verified && stamps && stamps->first.ctime_ns < checked_at && stamps->second.ctime_ns < checked_at)
            kept_[key] = KeptVerification{stamps->first, stamps->second, std::move(basis), *verified};
        return verified;
    }

private:
    // Compares the stamps and the time before it asks for the trust document, which may have to be
    // selected and hashed. The window excludes its end: usable from 100 until 200, a result holds
    // at 199 and not at 200.
    bool still_holds(const KeptVerification& kept, const std::pair<FileStamp, FileStamp>& stamps) {
        if (kept.package != stamps.first || kept.descriptor != stamps.second) return false;
        const std::uint64_t now = library_now_ms();
        if (now < kept.basis.usable_from || now >= kept.basis.usable_until) return false;
        // The document selected now must be the one that verified the version; a changed or
        // missing choice forces a full verification.
        const auto& trust_sha256 = trust_.selected(kept.basis.signing_key_id);
        return trust_sha256 && *trust_sha256 == kept.version.trust_sha256;
    }

    const DesktopConfig& config_;
    InstalledFolder installed_;
    TrustChoices trust_;
    KeptByVersion previous_, kept_;
};

// Without an index no version is marked current, so the highest one found stands for its tool; a
// version that cannot be compared, or is not greater, leaves the earlier one in place. Tools come
// out in tool id order.
LibraryListing folder_scan(const DesktopConfig& config) {
    auto scanned = rebuild_library_index(config);
    if (!scanned) return LibraryListing{{}, {}, 1, scanned.error()};
    RebuildResult& scan = *scanned;
    std::map<std::string, InstalledVersion> kept;
    for (auto& record : scan.versions) {
        auto it = kept.find(record.tool_id);
        if (it == kept.end()) {
            kept.emplace(record.tool_id, std::move(record));
        } else if (auto c = compare_versions(record.version, it->second.version, true);
                   c && *c == std::strong_ordering::greater) {
            it->second = std::move(record);
        }
    }
    LibraryListing out;
    for (auto& [id, record] : kept)
        out.tools.push_back(std::move(record));
    out.problems = scan.skipped;
    return out;
}

} // namespace

LibraryListing list_library(const DesktopConfig& config) {
    for (;;) {
        if (!path_exists(index_path(config))) {
            // With the marker present, a missing index is reported as a problem and not replaced
            // by a folder scan.
            if (path_exists(marker_path(config))) return LibraryListing{{}, {}, 1};
            return folder_scan(config);
        }
        auto index = load_library_index(config);
        if (!index) return LibraryListing{{}, {}, 1, index.error()};
        bool restarted = false;
        for (const auto& [tool_id, entry] : index->tools) {
            // A pending version is resolved here without the kept results. If the rollback fails
            // too, the tool stays for the loop below, which judges it again.
            if (!entry.pending || resolve_active_version(config, tool_id)) continue;
            if (rollback_tool_version(config, tool_id)) {
                restarted = true;
                break;
            }
        }
        // The rollback changed the index on disk, so the loaded copy is stale.
        if (restarted) continue;
        LibraryListing out;
        ListingVerifier verifier(config);
        for (const auto& [tool_id, entry] : index->tools) {
            const VersionRecord& record = entry.versions.at(entry.current);
            std::expected<InstalledVersion, Text> verified =
                record.blocked ? std::unexpected(Text()) : verifier.verify(tool_id, entry.current);
            // A version can verify and still not be the package that the index recorded; either
            // failure makes the tool unavailable.
            if (!verified || verified->sha256 != record.sha256) {
                out.unavailable.push_back(tool_id);
                ++out.problems;
                continue;
            }
            verified->versions.clear();
            for (const auto& [version, unused] : entry.versions)
                verified->versions.push_back(version);
            verified->previous = entry.previous;
            out.tools.push_back(std::move(*verified));
        }
        // Tools of the same name keep the index's order.
        std::stable_sort(
            out.tools.begin(), out.tools.end(),
            [](const InstalledVersion& a, const InstalledVersion& b) { return a.name < b.name; });
        return out;
    }
}

} // namespace nembra::library
