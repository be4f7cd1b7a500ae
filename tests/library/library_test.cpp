/*
 * Follows installed tools through listing, removal, updates, trial starts and start-up recovery,
 * checking the index together with the files under installed, trash, rollback and staging. An
 * update goes through check_tool_update and apply_tool_update, which leaves it pending with a
 * backup of the data; a confirmation, a start outcome, a roll-back, a listing or recovery then
 * settles it. A removal moves files into a transaction folder in trash before it saves the index,
 * and recovery puts them back if that save did not happen. Crashes and failed moves are produced
 * by laying out the files by hand or by write point hooks, which must be unset after the call.
 */
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "library/fixture.hpp"
#include "library/installed.hpp"
#include "library/listing.hpp"
#include "library/probe.hpp"
#include "library/recovery.hpp"
#include "library/start_check.hpp"
#include "library/uninstall.hpp"
#include "library/updates.hpp"

namespace nembra::library {
namespace {

using namespace testing;

// Removal gives this same text for a held tool lease and for a held data lock.
const std::string kBusy = "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.";

// Takes the place of the trial start, so a test can reach the pending state without starting a
// core.
std::expected<void, Text> probe_ok(const InstalledVersion&) {
    return {};
}

class Listing : public LibraryTest {};

// Goes through three states: no library at all, version folders without an index, and an index
// that is known to be lost.
TEST_F(Listing, EmptyLostAndScanned) {
    auto l = list_library(config);
    EXPECT_TRUE(l.tools.empty() && l.unavailable.empty());
    EXPECT_EQ(l.problems, 0u);
    // Two versions on disk without an index: the highest, whatever the folder order.
    for (auto version : {"2.0.0", "10.0.0"}) {
        // The two versions tell numeric order from text order: as text "2.0.0" sorts after
        // "10.0.0", as a version it is lower.
        auto v = make_tool("text-tools", version);
        write_text(config.data_dir / "installed" / "text-tools" / version / "package.tool", v.package);
        write_text(config.data_dir / "installed" / "text-tools" / version / "package.tool.json",
                   verify::write_descriptor_json(v.detail.descriptor));
    }
    // This folder has a package that cannot be read and no descriptor, so it is counted as a
    // problem and does not compete for the highest version, which 3.0.0 would not be anyway.
    write_text(config.data_dir / "installed" / "text-tools" / "3.0.0" / "package.tool", "broken");
    l = list_library(config);
    ASSERT_EQ(l.tools.size(), 1u);
    EXPECT_EQ(l.tools[0].version, "10.0.0");
    EXPECT_EQ(l.problems, 1u);
    // Listing works from the scan without saving it. The index read below is rebuilt from the
    // folders too, and revision 0 shows that it has not been written.
    EXPECT_FALSE(fs::exists(index_path(config)));
    auto idx = index();
    EXPECT_EQ(idx.tools.at("text-tools").current, "10.0.0");
    EXPECT_EQ(idx.revision, 0u);
    // Marker without index: nothing listed.
    write_text(marker_path(config), "1");
    // The valid folders are still there, but the marker says that an index existed, so they are
    // not taken as a replacement for it. The loss counts as one problem.
    l = list_library(config);
    EXPECT_TRUE(l.tools.empty());
    EXPECT_EQ(l.problems, 1u);
}

// The names decide the order and the id breaks a tie: aa-tool comes before zz-tool although it was
// installed later. bb-tool would sort first by name, but its one version is blocked, so it moves
// to unavailable and counts as a problem.
TEST_F(Listing, IndexModeBlockedAndSorted) {
    ASSERT_TRUE(install(make_tool("zz-tool", "1.0.0", {}, "Même nom")));
    ASSERT_TRUE(install(make_tool("aa-tool", "1.0.0", {}, "Même nom")));
    ASSERT_TRUE(install(make_tool("bb-tool", "1.0.0", {}, "Autre")));
    ASSERT_TRUE(mark_version_blocked(config, "bb-tool", "1.0.0"));
    auto l = list_library(config);
    ASSERT_EQ(l.tools.size(), 2u);
    EXPECT_EQ(l.tools[0].tool_id, "aa-tool");
    EXPECT_EQ(l.tools[1].tool_id, "zz-tool");
    EXPECT_EQ(l.unavailable, std::vector<std::string>{"bb-tool"});
    EXPECT_EQ(l.problems, 1u);
}

// Waits until the coarse wall clock has passed the file's change time: a listing keeps only
// verifications of files older than its clock, since a change within one tick could keep their stamp.
void wait_past_change_of(const fs::path& file) {
    struct stat st {};
    // ASSERT_EQ returns from this helper alone; the test that called it goes on after a failed
    // stat.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Equal times still wait: a change at 100 s and 4,000,000 ns needs a clock reading of at least
    // 4,000,001 ns in that second. A failing clock ends the loop instead of spinning for ever.
    for (struct timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                                (now.tv_sec < st.st_ctim.tv_sec ||
                                 (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));)
        std::this_thread::yield();
}

std::uint64_t after_key_expiry() {
    // A moment past the validity of the key that signs the test packages; it is a plain function
    // because set_library_clock takes a pointer to one.
    return 4'000'000'000'000ULL;
}

// A listing skips verifying a package that a previous listing verified, while its files, the trust
// document and the key's validity still hold; each of them changing brings the full check back.
TEST_F(Listing, KeptVerificationsFollowFilesTrustAndTime) {
    auto tool = make_tool("aa-tool", "1.0.0");
    ASSERT_TRUE(install(tool));
    const fs::path package = config.data_dir / "installed" / "aa-tool" / "1.0.0" / "package.tool";
    // The digest is compared too, so a listing that showed the tool with other content would not
    // count.
    auto listed = [&] {
        auto l = list_library(config);
        return l.tools.size() == 1 && l.unavailable.empty() &&
               l.tools[0].sha256 == tool.detail.descriptor.sha256;
    };
    // Both files of the version need to be older than the clock, or the first listing could not
    // keep its result and the rest would not test kept verifications.
    wait_past_change_of(package);
    wait_past_change_of(fs::path(package) += ".json");
    ASSERT_TRUE(listed());
    // The second listing may use what the first one kept; its answer must be the same.
    ASSERT_TRUE(listed());

    // Same size, same modification time: only the change time tells.
    struct stat before {};
    ASSERT_EQ(::stat(package.c_str(), &before), 0);
    std::string tampered = tool.package;
    // Flipping one bit in the middle keeps the size, so the size cannot give the change away.
    tampered[tampered.size() / 2] ^= 1;
    {
        // Opened for reading and writing without truncation, so the bytes are replaced inside the
        // same file. The block closes it before the times are set, since a later flush would move
        // them again.
        std::fstream f(package, std::ios::in | std::ios::out | std::ios::binary);
        f.write(tampered.data(), static_cast<std::streamsize>(tampered.size()));
    }
    // Puts both times back to what they were. The change time cannot be set this way; the call
    // itself moves it forward.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, package.c_str(), times, 0), 0);
    EXPECT_FALSE(listed());
    // The good bytes come back with a new change time, so the package has to be verified again and
    // pass.
    write_text(package, tool.package);
    wait_past_change_of(package);
    EXPECT_TRUE(listed());

    // A trust file that no longer vouches for the signer, then the original again.
    const std::string trust = read_text(config.trust_path);
    // The key stays the same apart from its id, which no longer matches the signer named in the
    // package's signature.
    auto other = host_trust();
    other.document.keys[0].id = "lib-2";
    write_text(config.trust_path, verify::write_host_trust_pretty(other));
    EXPECT_FALSE(listed());
    write_text(config.trust_path, trust);
    EXPECT_TRUE(listed());

    // The signing key expires.
    set_library_clock(&after_key_expiry);
    // Files and trust document are unchanged here; a kept result must still end with the key's
    // validity.
    EXPECT_FALSE(listed());
    // nullptr goes back to the ordinary clock, under which the same package lists again.
    set_library_clock(nullptr);
    EXPECT_TRUE(listed());
}

class Uninstall : public LibraryTest {};

TEST_F(Uninstall, WithAndWithoutData) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    ASSERT_TRUE(install(make_tool("lab-tool", "1.0.0")));
    write_text(data_file("text-tools"), "DATA");
    write_text(data_file("lab-tool"), "KEEP");
    ASSERT_TRUE(uninstall_tool(config, "text-tools", true));
    EXPECT_FALSE(fs::exists(data_file("text-tools")));
    // The lock file outlives the data. If it were deleted, one process could hold a lock on the
    // removed file while another locked a new one of the same name.
    EXPECT_TRUE(fs::exists(data_file("text-tools").replace_extension("lock")));
    EXPECT_FALSE(fs::exists(config.data_dir / "installed" / "text-tools"));
    // With the last argument false the data file stays for a later install, while the tool leaves
    // the index.
    ASSERT_TRUE(uninstall_tool(config, "lab-tool", false));
    EXPECT_EQ(read_text(data_file("lab-tool")), "KEEP");
    EXPECT_TRUE(index().tools.empty());
    // The transaction folders used for the two removals are gone once the index is saved.
    EXPECT_EQ(entries(config.data_dir / "trash"), 0u);
    EXPECT_EQ(uninstall_tool(config, "lab-tool", false).error(), "Outil non installé.");
}

TEST_F(Uninstall, RefusalsChangeNothing) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    auto lease = acquire_tool_lease(config, "text-tools", true);
    EXPECT_EQ(uninstall_tool(config, "text-tools", true).error(), kBusy);
    lease->release();
    // A tool whose folder is already gone is removed from the index.
    fs::remove_all(config.data_dir / "installed" / "text-tools");
    EXPECT_TRUE(uninstall_tool(config, "text-tools", false));
    EXPECT_TRUE(index().tools.empty());
    // Data lock held by the tool storage.
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    write_text(data_file("text-tools"), "DATA");
    // Removing the data needs this lock as well as the tool lease, so a storage still writing
    // holds the removal up.
    auto data_lock = lock_tool_data(data_file("text-tools"));
    ASSERT_TRUE(data_lock);
    EXPECT_EQ(uninstall_tool(config, "text-tools", true).error(), kBusy);
    EXPECT_TRUE(index().tools.contains("text-tools"));
    // The refusal must leave the package folder in place too, not moved away into trash.
    EXPECT_TRUE(resolve_active_version(config, "text-tools"));
}

TEST_F(Uninstall, RecoveryAfterACrashBeforeTheSave) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    write_text(data_file("text-tools"), "DATA");
    // What a crash between the moves and the save leaves: record and both items in the transaction folder.
    auto tx = config.data_dir / "trash" / std::string(32, 'a');
    // Comes before the renames because it also creates the transaction folder they move into. The
    // items are the names inside that folder, not the original paths.
    write_text(tx / "transaction.json", R"({"tool_id":"text-tools","items":["package","profile.json"]})");
    // The index still lists the tool, which marks the removal as not committed, so recovery puts
    // both items back instead of finishing the removal.
    fs::rename(config.data_dir / "installed" / "text-tools", tx / "package");
    fs::rename(data_file("text-tools"), tx / "profile.json");
    // A folder without a record (a failed restore of old) is never swept; nor is a staging leftover kept.
    write_text(config.data_dir / "trash" / std::string(32, 'b') / "package" / "x", "only copy");
    write_text(config.data_dir / "staging" / std::string(32, 'c') / "package.tool", "partial");
    auto report = recover_library(config);
    EXPECT_FALSE(report.nothing_to_do);
    // Counts transactions, not items: two items went back, but they belong to one record.
    EXPECT_EQ(report.trash.restored, 1u);
    EXPECT_EQ(report.staging_removed, 1u);
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA");
    EXPECT_TRUE(resolve_active_version(config, "text-tools"));
    EXPECT_EQ(read_text(config.data_dir / "trash" / std::string(32, 'b') / "package" / "x"), "only copy");
    EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
    // A clean start takes no lock: it runs while another holder has library.lock.
    auto lock = lock_library(config);
    // The folder without a record is still in trash, and it does not count as work; otherwise each
    // start would need the lock.
    EXPECT_TRUE(recover_library(config).nothing_to_do);
}

// Starts every test with text-tools 1.0.0 installed, its data holding DATA-1, and 1.1.0 published
// with one more permission.
class Updates : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_TRUE(install(make_tool("text-tools", "1.0.0", {"storage.read"})));
        write_text(data_file("text-tools"), "DATA-1");
        catalogue.publish(make_tool("text-tools", "1.1.0", {"storage.read", "network.fetch"}));
    }
    // Uses EXPECT because ASSERT needs a function that returns nothing. It fits just the tests in
    // which one update is due.
    UpdateOffer offer() {
        auto offers = check_tool_update(config, catalogue);
        EXPECT_TRUE(offers) << offers.error();
        EXPECT_EQ(offers->size(), 1u);
        return offers->at(0);
    }
    // A missing rollback folder counts as no backup. Directory order is not defined, so callers
    // check that there is one entry before they take the first.
    std::vector<std::string> backups() const {
        std::vector<std::string> out;
        if (fs::exists(config.data_dir / "rollback"))
            for (auto& e : fs::directory_iterator(config.data_dir / "rollback"))
                out.push_back(e.path().filename());
        return out;
    }
};

TEST_F(Updates, CheckOffersOnlyNewer) {
    auto o = offer();
    EXPECT_EQ(o.detail.tool.version, "1.1.0");
    EXPECT_EQ(o.added_permissions, std::vector<std::string>{"network.fetch"});
    // Publishing 1.0.0 makes it the catalogue's current version, equal to the installed one, so
    // nothing is offered.
    catalogue.publish(make_tool("text-tools", "1.0.0", {"storage.read"}));
    EXPECT_TRUE(check_tool_update(config, catalogue)->empty());
    auto odd = make_tool("text-tools", "1.1.0");
    odd.detail.tool.version = "1.1";
    // Put straight into the catalogue's table, since "1.1" has two parts where a version needs
    // three.
    catalogue.details["text-tools"] = odd.detail;
    EXPECT_EQ(check_tool_update(config, catalogue).error(), "Version distante invalide.");
    // The malformed 1.1 is still in the catalogue, yet the error is now about the installed
    // version: its withdrawal is looked at first. The check also writes the block into the index,
    // so it lasts beyond this call.
    catalogue.withdrawn.insert({"text-tools", "1.0.0"});
    EXPECT_EQ(check_tool_update(config, catalogue).error(),
              "Outil text-tools : la version installée est révoquée.");
    EXPECT_TRUE(index().tools.at("text-tools").versions.at("1.0.0").blocked);
}

// Follows an update that works: applied with the built-in trial start, pending, settled by a good
// first start, then undone by the user.
TEST_F(Updates, ApplyWithRealProbeThenConfirm) {
    auto o = offer();
    auto r = apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(progress.phase, "Validation de la nouvelle version");
    auto entry = index().tools.at("text-tools");
    EXPECT_EQ(entry.current, "1.1.0");
    EXPECT_EQ(entry.previous, "1.0.0");
    ASSERT_TRUE(entry.pending);
    // had_data records whether a data file existed when the backup was made; a roll-back needs
    // this to choose between restoring and deleting.
    EXPECT_TRUE(entry.pending->had_data);
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(read_text(config.data_dir / "rollback" / backups()[0]), "DATA-1");
    // No offer and no install while the update is pending; no removal either.
    EXPECT_TRUE(check_tool_update(config, catalogue)->empty());
    EXPECT_EQ(uninstall_tool(config, "text-tools", false).error(),
              "Validez ou annulez la mise à jour avant la désinstallation.");
    // The caller names the version it believes is active, so a late confirmation cannot settle a
    // different update.
    EXPECT_EQ(confirm_tool_update(config, "text-tools", "1.0.0").error(), "La version active a changé.");
    // No error means that the start worked: this confirms the update, drops the backup and returns
    // an empty message.
    auto settled = settle_start_outcome(config, "text-tools", "1.1.0", std::nullopt);
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, "");
    EXPECT_FALSE(index().tools.at("text-tools").pending);
    EXPECT_TRUE(backups().empty());
    // An ordinary start does not rewrite the index.
    const auto revision = index().revision;
    ASSERT_TRUE(settle_start_outcome(config, "text-tools", "1.1.0", std::nullopt));
    EXPECT_EQ(index().revision, revision);
    // A user roll-back swaps back once, keeps the data and blocks nothing.
    auto back = rollback_tool_version(config, "text-tools");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->version, "1.0.0");
    // The user chose to go back; the version did not fail, so it may be used again.
    EXPECT_FALSE(index().tools.at("text-tools").versions.at("1.1.0").blocked);
    // The swap used up the previous version, so a second call has nothing to return to and does
    // not jump forward to 1.1.0.
    EXPECT_EQ(rollback_tool_version(config, "text-tools").error(), "Aucune version précédente disponible.");
}

TEST_F(Updates, FailedFirstStartRollsBackAndBlocks) {
    auto o = offer();
    // probe_ok lets the update through, so the failure can come later, at the first ordinary
    // start.
    ASSERT_TRUE(
        apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress, probe_ok));
    // What the new version wrote after the update; restoring the backup must discard it.
    write_text(data_file("text-tools"), "DATA-2");
    // With an update pending, a failed start is answered with a message as the value, because the
    // roll-back dealt with it. With nothing pending, as in the second call below, the start error
    // comes back as the error.
    EXPECT_EQ(
        settle_start_outcome(config, "text-tools", "1.0.0", std::string("Échec.")).value(),
        "Le démarrage de la mise à jour a échoué. La version précédente et les données ont été restaurées.");
    auto entry = index().tools.at("text-tools");
    EXPECT_EQ(entry.current, "1.0.0");
    // No previous version is left, or the user could swap straight back to the blocked one.
    EXPECT_FALSE(entry.previous);
    EXPECT_FALSE(entry.pending);
    EXPECT_TRUE(entry.versions.at("1.1.0").blocked);
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA-1");
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(settle_start_outcome(config, "text-tools", "1.0.0", std::string("Échec.")).error(), "Échec.");
    // The blocked version cannot come back.
    EXPECT_EQ(install_tool_version(config, catalogue, o.detail, o.detail.manifest.permissions, cancel,
                                   progress, false)
                  .error(),
              "Cette version est bloquée ou révoquée.");
}

TEST_F(Updates, ABlockedPreviousVersionIsNotRestored) {
    auto o = offer();
    ASSERT_TRUE(
        apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress, probe_ok));
    ASSERT_TRUE(confirm_tool_update(config, "text-tools", "1.1.0"));
    // The block comes after the update was confirmed, so 1.0.0 is still recorded as the previous
    // version when the roll-back looks at it.
    ASSERT_TRUE(mark_version_blocked(config, "text-tools", "1.0.0"));
    const auto before = index();
    EXPECT_EQ(rollback_tool_version(config, "text-tools").error(), "La version précédente est bloquée.");
    // Compares the whole index, so the refusal may not even save it again with a higher revision.
    EXPECT_EQ(index(), before);
}

TEST_F(Updates, RollBackWithoutDataDeletesNewData) {
    // Without a data file the backup is an empty file and had_data is false. The flag is what
    // tells "no data" from "empty data".
    fs::remove(data_file("text-tools"));
    auto o = offer();
    ASSERT_TRUE(
        apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress, probe_ok));
    EXPECT_FALSE(index().tools.at("text-tools").pending->had_data);
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(read_text(config.data_dir / "rollback" / backups()[0]), "");
    write_text(data_file("text-tools"), "NEW");
    ASSERT_TRUE(rollback_tool_version(config, "text-tools"));
    // Going back to a state without data means deleting the file, not leaving an empty one behind.
    EXPECT_FALSE(fs::exists(data_file("text-tools")));
}

TEST_F(Updates, ProbeFailureAndCancelRestoreData) {
    auto o = offer();
    // Changes the data before it fails, so the test sees whether the backup taken before the trial
    // start is put back.
    auto failing = [this](const InstalledVersion&) -> std::expected<void, Text> {
        write_text(data_file("text-tools"), "CHANGED");
        return std::unexpected(Text("Initialisation refusée : Timeout"));
    };
    EXPECT_EQ(
        apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress, failing)
            .error(),
        "Mise à jour annulée, ancienne version conservée : Initialisation refusée : Timeout");
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA-1");
    EXPECT_TRUE(backups().empty());
    auto entry = index().tools.at("text-tools");
    EXPECT_EQ(entry.current, "1.0.0");
    // The version that failed its trial stays downloaded and recorded; it is just not made active.
    EXPECT_TRUE(entry.versions.contains("1.1.0"));
    // The trial start succeeds here but cancel is set during it, so the update must look at the
    // flag again before it keeps the new version.
    auto cancelling = [this](const InstalledVersion&) -> std::expected<void, Text> {
        cancel = true;
        return {};
    };
    EXPECT_EQ(
        apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress, cancelling)
            .error(),
        "Mise à jour annulée, ancienne version conservée : Mise à jour annulée.");
    EXPECT_FALSE(index().tools.at("text-tools").pending);
    // The offer no longer matches once the active version changed.
    cancel = false;
    ASSERT_TRUE(
        apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress, probe_ok));
    ASSERT_TRUE(confirm_tool_update(config, "text-tools", "1.1.0"));
    // The offer was made for 1.0.0 and 1.1.0 is active now, so it is refused although the
    // catalogue has not changed.
    EXPECT_EQ(
        apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress, probe_ok)
            .error(),
        "La version installée a changé ; relancez la recherche.");
}

// Listing is not purely a read: when the active version of a pending update fails verification, it
// rolls the update back and lists the older one. The failed version still appears among the
// recorded versions.
TEST_F(Updates, ListingRollsBackAPendingUpdateThatNoLongerVerifies) {
    auto o = offer();
    ASSERT_TRUE(
        apply_tool_update(config, catalogue, o, o.detail.manifest.permissions, cancel, progress, probe_ok));
    write_text(config.data_dir / "installed" / "text-tools" / "1.1.0" / "package.tool", "broken");
    auto l = list_library(config);
    ASSERT_EQ(l.tools.size(), 1u);
    EXPECT_EQ(l.tools[0].version, "1.0.0");
    EXPECT_EQ(l.tools[0].versions, (std::vector<std::string>{"1.0.0", "1.1.0"}));
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA-1");
}

class Probe : public LibraryTest {};

// Uses the built-in trial start on an installed version, then on copies of the same record with
// one field altered.
TEST_F(Probe, StartsOnceAndStops) {
    auto installed = install(make_tool("text-tools", "1.0.0"));
    ASSERT_TRUE(installed);
    EXPECT_TRUE(probe_version_start(*installed));
    // Two probes in a row, each with its own core.
    EXPECT_TRUE(probe_version_start(*installed));
    auto bad_path = *installed;
    // The byte 0xff cannot occur in UTF-8, so the path has no valid text form. It is refused for
    // that, before the missing file matters.
    bad_path.package_path = config.data_dir / "\xff.tool";
    EXPECT_EQ(probe_version_start(bad_path).error(), "Chemin invalide.");
    auto wrong_trust = *installed;
    // The record carries the digest of the trust document it was resolved under; a trial start
    // with another digest must fail.
    wrong_trust.trust_sha256 = std::string(64, '0');
    EXPECT_FALSE(probe_version_start(wrong_trust));
}

} // namespace
} // namespace nembra::library

namespace nembra::library {
namespace {

using namespace testing;

class StartCheck : public LibraryTest {};

TEST_F(StartCheck, CleanStartTakesNoLibraryLock) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    // Another window's start (or any change) holds library.lock: this start goes on.
    auto held = lock_library(config);
    ASSERT_TRUE(held);
    // Both results stay alive to the end of the test and hold their leases with them; two starts
    // of one tool may overlap.
    auto first = resolve_for_start(config, "text-tools");
    ASSERT_TRUE(first) << first.error();
    auto second = resolve_for_start(config, "text-tools");
    ASSERT_TRUE(second) << second.error();
    // With library.lock free again, the refusal below can come only from the two leases.
    held->release();
    // Both shared leases keep the tool's changes out.
    EXPECT_EQ(uninstall_tool(config, "text-tools", false).error(),
              "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.");
    EXPECT_EQ(resolve_for_start(config, "lab-tool").error(), "Outil non installé.");
}

TEST_F(StartCheck, PendingUpdateThatCannotStartIsRolledBack) {
    install_with_pending_update("text-tools", "DATA-1");
    // Differs from the backed-up data, so the check below can tell a restored file from one left
    // alone.
    write_text(data_file("text-tools"), "DATA-2");
    fs::remove(config.data_dir / "installed" / "text-tools" / "1.1.0" / "package.tool");
    // The call rolls back but still returns an error and no version; the caller has to ask again
    // to start the old one, as done below.
    EXPECT_EQ(resolve_for_start(config, "text-tools").error(),
              "La nouvelle version ne peut pas démarrer ; la version précédente a été restaurée : Fichier "
              "local illisible.");
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA-1");
    auto again = resolve_for_start(config, "text-tools");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->installed_version.version, "1.0.0");
    // Recovery at start-up settles such an update too; here there is nothing left to do.
    again->lease.release();
    EXPECT_TRUE(recover_library(config).nothing_to_do);
}

TEST_F(StartCheck, StartUpRecoveryRollsBackAnUpdateThatCannotStart) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    catalogue.publish(make_tool("text-tools", "1.1.0"));
    auto offers = check_tool_update(config, catalogue);
    ASSERT_TRUE(offers && offers->size() == 1);
    // The confirmed permission list is empty because both versions were made without any.
    ASSERT_TRUE(apply_tool_update(config, catalogue, offers->at(0), {}, cancel, progress, probe_ok));
    write_text(config.data_dir / "installed" / "text-tools" / "1.1.0" / "package.tool", "broken");
    // No start is attempted here: recovery finds the pending version broken, rolls it back and
    // blocks it by itself.
    auto report = recover_library(config);
    EXPECT_EQ(report.rolled_back, 1u);
    EXPECT_EQ(index().tools.at("text-tools").current, "1.0.0");
    EXPECT_TRUE(index().tools.at("text-tools").versions.at("1.1.0").blocked);
}

} // namespace
} // namespace nembra::library

namespace nembra::library {
namespace {

using namespace testing;

// Makes the n-th no-replace move of the process fail, as a file held open by another program would, by
// putting something at its destination inside the one transaction folder just before the move.
int g_move_to_block = 0;
fs::path g_trash;
void block_move(std::string_view point) {
    // The counter goes down at move points alone, since the name is tested first. From 2, the
    // first move leaves 1 and passes, the second reaches 0 and is blocked, the third gives -1 and
    // passes, so the moves back succeed.
    if (point != "move_no_replace" || --g_move_to_block != 0) return;
    for (const auto& tx : fs::directory_iterator(g_trash)) {
        // If the package is already in the transaction folder, the data is the next to move;
        // otherwise the package is.
        const char* item = fs::exists(tx.path() / "package") ? "profile.json" : "package";
        // A folder with a file in it, so the destination is occupied even for a move that would
        // accept an empty folder.
        fs::create_directories(tx.path() / item);
        write_text(tx.path() / item / "occupied", "x");
    }
}

class UninstallMoves : public LibraryTest {
protected:
    // Removes the tool with its data while the given move fails. The hook is unset before
    // returning, so later checks and installs run without it.
    std::string uninstall_with_blocked_move(int move) {
        g_move_to_block = move;
        g_trash = config.data_dir / "trash";
        platform::set_write_point_hook(&block_move);
        auto r = uninstall_tool(config, "text-tools", true);
        platform::set_write_point_hook(nullptr);
        return r ? "OK" : r.error();
    }
};

TEST_F(UninstallMoves, AFailedMovePutsEverythingBack) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    write_text(data_file("text-tools"), "DATA");
    EXPECT_EQ(uninstall_with_blocked_move(1), "Les fichiers de cet outil sont occupés.");
    EXPECT_TRUE(resolve_active_version(config, "text-tools"));
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA");
    EXPECT_EQ(entries(config.data_dir / "trash"), 0u);
    // The package has already been moved when the data move fails, so it must be brought back.
    // This run also needs the first one to have left the tool complete.
    EXPECT_EQ(uninstall_with_blocked_move(2), "Les données de cet outil sont occupées.");
    EXPECT_TRUE(resolve_active_version(config, "text-tools"));
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA");
    EXPECT_EQ(entries(config.data_dir / "trash"), 0u);
    EXPECT_TRUE(index().tools.contains("text-tools"));
}

// The index save of a removal fails (library.json turned into a link), and then the move back of the
// data or of the files fails too: the removal says what it kept and where, and the next start restores it.
int g_failing_move = 0;
// The index path to break and the path to occupy; the hook takes no other arguments, so the test
// sets them beforehand.
fs::path g_index, g_blocker;
void fail_save_then_block(std::string_view point) {
    // Reached after both moves out and before the index is saved. The path is copied before
    // ".real" is added, so g_index keeps its value. Reading through the link still gives the old
    // index; saving onto it fails.
    if (point == "uninstall.commit") {
        fs::rename(g_index, fs::path(g_index) += ".real");
        fs::create_symlink(fs::path(g_index) += ".real", g_index);
    }
    // Writing below the path turns it into a folder. The original was moved out by then, so the
    // name is free to take and the move back finds it occupied.
    if (point == "move_no_replace" && --g_failing_move == 0) write_text(g_blocker / "occupied", "x");
}

TEST_F(UninstallMoves, RestoreFailuresKeepTheTransaction) {
    struct Case {
        int move; // moves: 1 files out, 2 data out, 3 data back, 4 files back
        std::string blocked_item;
        std::string text;
    };
    const std::vector<Case> cases{
        {3, "data",
         "Restauration des données impossible ; sauvegarde conservée dans le dossier de récupération."},
        {4, "files",
         "Restauration des fichiers impossible ; sauvegarde conservée dans le dossier de récupération."},
    };
    // Installed once for both cases: the recovery at the end of a case brings back the tool that
    // the next one removes.
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(data_file("text-tools"), "DATA");
        g_index = index_path(config);
        // Set again for each case, because the hook counts it down.
        g_failing_move = c.move;
        // A data file or a tool folder that appeared meanwhile where the item goes back.
        g_blocker =
            c.blocked_item == "data" ? data_file("text-tools") : config.data_dir / "installed" / "text-tools";
        platform::set_write_point_hook(&fail_save_then_block);
        auto r = uninstall_tool(config, "text-tools", true);
        platform::set_write_point_hook(nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        // The transaction folder must stay, since it holds what could not be moved back.
        ASSERT_EQ(entries(config.data_dir / "trash"), 1u);
        // The index was never changed; put it back, clear the blocker and start again.
        fs::remove(g_index);
        fs::rename(fs::path(g_index) += ".real", g_index);
        // The tool is still recorded, which is what makes recovery restore the transaction instead
        // of clearing it.
        EXPECT_TRUE(index().tools.contains("text-tools"));
        // While something stands at the destination, a no-replace move would be refused again.
        fs::remove_all(g_blocker);
        auto report = recover_library(config);
        EXPECT_EQ(report.trash.restored, 1u);
        EXPECT_EQ(entries(config.data_dir / "trash"), 0u);
        EXPECT_EQ(read_text(data_file("text-tools")), "DATA");
        EXPECT_TRUE(resolve_active_version(config, "text-tools"));
    }
}

TEST_F(UninstallMoves, IndexAtItsToolLimit) {
    // Builds an index of tool0, tool1 and so on with one version each, the comma coming before all
    // but the first.
    auto text = [](std::size_t tools) {
        std::string out = R"({"schema_version":1,"revision":0,"tools":{)";
        for (std::size_t i = 0; i < tools; ++i)
            out += (i ? "," : "") + std::string("\"tool") + std::to_string(i) +
                   R"(":{"current":"1.0.0","versions":{"1.0.0":{"sha256":")" + std::string(64, 'a') +
                   R"(","blocked":false}}})";
        return out + "}}";
    };
    write_text(index_path(config), text(kMaxTools));
    auto loaded = load_library_index(config);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->tools.size(), kMaxTools);
    write_text(index_path(config), text(kMaxTools + 1));
    // The limit is inclusive. One tool more makes the whole index unreadable: it is refused, not
    // cut down to the limit.
    EXPECT_EQ(load_library_index(config).error(), "Index local incompatible.");
}

} // namespace
} // namespace nembra::library
