// Start-up recovery against what killed installs, updates and removals leave on disk, and the operations
// that report what they did once their change is saved.
#include <cerrno>
#include <functional>
#include <map>

#include "api/trust_checks.hpp"
#include "library/fixture.hpp"
#include "library/installed.hpp"
#include "library/labels.hpp"
#include "library/listing.hpp"
#include "library/manager.hpp"
#include "library/recovery.hpp"
#include "library/texts.hpp"
#include "library/uninstall.hpp"
#include "library/updates.hpp"
#include "platform/texts.hpp"
#include "verify/documents.hpp"
#include "verify/revocation_records.hpp"

namespace nembra::library {
namespace {

using namespace testing;

std::expected<void, Text> probe_ok(const InstalledVersion&) {
    return {};
}

class Recovery : public LibraryTest {
protected:
    fs::path installed(const std::string& id, const std::string& version) const {
        return config.data_dir / "installed" / id / version;
    }
    // A version folder as a killed install leaves it: renamed into place, never recorded.
    void unrecorded_copy(const std::string& id, const std::string& version) {
        auto v = make_tool(id, version);
        write_text(installed(id, version) / "package.tool", v.package);
        write_text(installed(id, version) / "package.tool.json",
                   verify::write_descriptor_json(v.detail.descriptor));
    }
    // text-tools 1.0.0 -> 1.1.0 applied and pending, with its data saved in a rollback file.
    void pending_update() { install_with_pending_update("text-tools", "DATA-1"); }
    fs::path needed_rollback() {
        auto idx = index();
        return *rollback_file_path(config, "text-tools", idx.tools.at("text-tools").pending->backup);
    }
};

TEST_F(Recovery, RemovesWhatNoIndexEntryNamesAndKeepsTheRest) {
    pending_update();
    const fs::path needed = needed_rollback();
    ASSERT_TRUE(fs::exists(needed));
    unrecorded_copy("text-tools", "2.0.0");
    unrecorded_copy("new-tool", "1.0.0");
    fs::create_directories(config.data_dir / "installed" / "empty-tool");
    const fs::path rollback = config.data_dir / "rollback";
    struct Item {
        fs::path path;
        bool kept;
    };
    const std::vector<Item> items{
        {installed("text-tools", "1.0.0"), true},
        {installed("text-tools", "1.1.0"), true},
        {needed, true},
        {installed("text-tools", "2.0.0"), false},
        {config.data_dir / "installed" / "new-tool", false},
        {config.data_dir / "installed" / "empty-tool", false},
        {rollback / ("text-tools-" + std::string(32, 'c') + ".json"), false},
        {rollback / ("gone-tool-" + std::string(32, 'd') + ".json"), false},
        {rollback / ("." + std::string(32, 'e') + ".tmp"), false},
        {config.data_dir / "staging" / std::string(32, 'f') / "package.tool", false},
        // Names the program never makes are not its to remove.
        {config.data_dir / "installed" / "Notes perso" / "x", true},
        {config.data_dir / "installed" / "text-tools" / "brouillon" / "x", true},
        {rollback / "lisez-moi.txt", true},
    };
    for (const auto& item : items)
        if (!fs::exists(item.path)) write_text(item.path, "x");
    auto report = recover_library(config);
    EXPECT_FALSE(report.skipped_busy);
    EXPECT_EQ(report.versions_removed, 3u);
    EXPECT_EQ(report.rollback_removed, 3u);
    EXPECT_EQ(report.staging_removed, 1u);
    for (const auto& item : items)
        EXPECT_EQ(fs::exists(item.path), item.kept) << item.path;
    EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
    EXPECT_EQ(read_text(needed), "DATA-1");
    EXPECT_TRUE(recover_library(config).nothing_to_do);
}

TEST_F(Recovery, WithoutAStoredIndexTheFoldersAreTheLibrary) {
    // No library.json: the version folders are what a rebuild lists; a lost index (marker only) names
    // nothing reliably. None of them is swept.
    unrecorded_copy("text-tools", "1.0.0");
    for (auto state : {"rebuilt", "lost"}) {
        if (std::string_view(state) == "lost") write_text(marker_path(config), "1");
        EXPECT_TRUE(recover_library(config).nothing_to_do) << state;
        EXPECT_TRUE(fs::exists(installed("text-tools", "1.0.0") / "package.tool")) << state;
    }
}

TEST_F(Recovery, ABusyLockLeavesEverythingForTheNextStart) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    unrecorded_copy("text-tools", "2.0.0");
    write_text(config.data_dir / "staging" / std::string(32, 'a') / "package.tool", "partial");
    {
        auto held = lock_library(config);
        ASSERT_TRUE(held);
        auto report = recover_library(config);
        EXPECT_TRUE(report.skipped_busy);
        EXPECT_TRUE(fs::exists(installed("text-tools", "2.0.0")));
        EXPECT_EQ(entries(config.data_dir / "staging"), 1u);
    }
    auto report = recover_library(config);
    EXPECT_EQ(report.versions_removed, 1u);
    EXPECT_EQ(report.staging_removed, 1u);
    EXPECT_TRUE(resolve_active_version(config, "text-tools"));
}

TEST_F(Recovery, AnInstallSweepsTheStagingFoldersOfKilledInstalls) {
    write_text(config.data_dir / "staging" / std::string(32, 'a') / "package.tool", "partial");
    ASSERT_TRUE(install(make_tool("lab-tool", "1.0.0")));
    EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
    // A failed install too.
    write_text(config.data_dir / "staging" / std::string(32, 'b') / "package.tool", "partial");
    catalogue.use_body_override = true;
    catalogue.body_override = "not a package";
    EXPECT_FALSE(install(make_tool("text-tools", "1.0.0")));
    EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
}

// What a removal killed between its moves and its index save leaves: the tool still indexed, its
// folder and its data in a recorded transaction folder.
void interrupted_removal(const DesktopConfig& config, const fs::path& data) {
    auto tx = config.data_dir / "trash" / std::string(32, 'a');
    write_text(tx / "transaction.json", R"({"tool_id":"text-tools","items":["package","profile.json"]})");
    fs::rename(config.data_dir / "installed" / "text-tools", tx / "package");
    fs::rename(data, tx / "profile.json");
}

TEST_F(Recovery, UninstallingAgainAfterAKilledRemovalErasesTheData) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    write_text(data_file("text-tools"), "DATA");
    interrupted_removal(config, data_file("text-tools"));
    // The user removes it again before any recovery ran: the message about erased data must be true.
    auto outcome =
        run_manager_job(config, catalogue, UninstallJob{"text-tools", "Outil"}, cancel, progress, true);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.text, text::uninstalled_data_erased);
    EXPECT_FALSE(fs::exists(data_file("text-tools")));
    EXPECT_EQ(entries(config.data_dir / "trash"), 0u);
    EXPECT_FALSE(index().tools.contains("text-tools"));
}

TEST_F(Recovery, ACommittedRemovalsTrashIsDeletedAtStart) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    write_text(data_file("text-tools"), "DATA");
    interrupted_removal(config, data_file("text-tools"));
    auto idx = index();
    idx.tools.erase("text-tools");
    ASSERT_TRUE(save_library_index(config, idx)); // the save happened, the trash was not emptied
    auto report = recover_library(config);
    EXPECT_EQ(report.trash.committed, 1u);
    EXPECT_EQ(entries(config.data_dir / "trash"), 0u);
    EXPECT_FALSE(fs::exists(data_file("text-tools")));
}

// A link inside the transaction folder stops its removal ("Lien de dossier refusé."), as a file held
// by another program would on the platform where removals can be refused.
fs::path g_kill_copy; // where the data folder is copied at the update's probe, as a kill there leaves it

void copy_at_probe(std::string_view point) {
    if (point != "update.probe") return;
    const fs::path data = g_kill_copy.parent_path() / "data";
    fs::copy(data, g_kill_copy, fs::copy_options::recursive);
}

// A version that an update installed but never switched to goes with its leftover rollback file; a
// confirmed version, or one left by a refused probe without a rollback file, stays.
TEST_F(Recovery, AnUpdateKilledAtItsProbeLosesItsNewVersion) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string current;
        bool new_version_kept;
    };
    const std::string leftover = "text-tools-" + std::string(32, 'a') + ".json";
    const std::vector<Case> cases{
        {"killed at the probe",
         [&] {
             ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
             write_text(data_file("text-tools"), "DATA-1");
             catalogue.publish(make_tool("text-tools", "1.1.0"));
             auto offers = check_tool_update(config, catalogue);
             ASSERT_TRUE(offers && offers->size() == 1);
             g_kill_copy = dir / "killed";
             platform::set_write_point_hook(&copy_at_probe);
             auto applied =
                 apply_tool_update(config, catalogue, offers->at(0), {}, cancel, progress, probe_ok);
             platform::set_write_point_hook(nullptr);
             ASSERT_TRUE(applied);
             fs::remove_all(config.data_dir);
             fs::rename(g_kill_copy, config.data_dir);
         },
         "1.0.0", false},
        {"killed after its confirmation was saved",
         [&] {
             pending_update();
             fs::copy_file(needed_rollback(), dir / "rollback-copy");
             ASSERT_TRUE(confirm_tool_update(config, "text-tools", "1.1.0"));
             fs::rename(dir / "rollback-copy", config.data_dir / "rollback" / leftover);
         },
         "1.1.0", true},
        // The same leftover rollback file after "Version précédente": the newer version was kept on purpose.
        {"confirmed, its rollback file left, then rolled back to the previous version",
         [&] {
             pending_update();
             fs::copy_file(needed_rollback(), dir / "rollback-copy");
             ASSERT_TRUE(confirm_tool_update(config, "text-tools", "1.1.0"));
             fs::rename(dir / "rollback-copy", config.data_dir / "rollback" / leftover);
             ASSERT_TRUE(rollback_tool_version(config, "text-tools"));
         },
         "1.0.0", true},
        {"probe refused, nothing left over",
         [&] {
             ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
             write_text(data_file("text-tools"), "DATA-1");
             catalogue.publish(make_tool("text-tools", "1.1.0"));
             auto offers = check_tool_update(config, catalogue);
             ASSERT_TRUE(offers && offers->size() == 1);
             ASSERT_FALSE(apply_tool_update(config, catalogue, offers->at(0), {}, cancel, progress,
                                            [](const InstalledVersion&) -> std::expected<void, Text> {
                                                return std::unexpected("refusé");
                                            }));
         },
         "1.0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config.data_dir);
        catalogue = FakeCatalogue{};
        c.prepare();
        if (HasFatalFailure()) return;
        const bool had_leftover = entries(config.data_dir / "rollback") > 0;
        auto report = recover_library(config);
        EXPECT_EQ(report.unconfirmed_removed, c.new_version_kept ? 0u : 1u);
        EXPECT_EQ(report.nothing_to_do, !had_leftover);
        auto entry = index().tools.at("text-tools");
        EXPECT_EQ(entry.current, c.current);
        EXPECT_FALSE(entry.pending);
        EXPECT_EQ(entry.versions.contains("1.1.0"), c.new_version_kept);
        EXPECT_EQ(fs::exists(installed("text-tools", "1.1.0")), c.new_version_kept);
        EXPECT_EQ(read_text(data_file("text-tools")), "DATA-1");
        EXPECT_EQ(entries(config.data_dir / "rollback"), 0u);
        EXPECT_TRUE(resolve_active_version(config, "text-tools"));
        EXPECT_TRUE(recover_library(config).nothing_to_do);
    }
}

fs::path g_trash;
void link_into_transaction(std::string_view point) {
    if (point != "uninstall.clear") return;
    for (const auto& tx : fs::directory_iterator(g_trash))
        fs::create_directory_symlink(g_trash.parent_path(), tx.path() / "held");
}

// Once the index is saved the change has happened: what fails afterwards is reported as what it is,
// not as a failure of the change.
TEST_F(Recovery, DoneIsReportedAsDone) {
    // Confirming: the rollback file cannot be reached any more once the index is saved.
    pending_update();
    const fs::path rollback = config.data_dir / "rollback";
    const fs::path elsewhere = dir / "elsewhere";
    auto redirect_rollback = [&] {
        fs::create_directories(elsewhere);
        for (const auto& f : fs::directory_iterator(rollback))
            fs::rename(f.path(), elsewhere / f.path().filename());
        fs::remove(rollback);
        fs::create_directory_symlink(elsewhere, rollback);
    };
    auto unlink_rollback = [&] {
        fs::remove(rollback);
        fs::rename(elsewhere, rollback);
    };
    redirect_rollback();
    EXPECT_TRUE(confirm_tool_update(config, "text-tools", "1.1.0"));
    EXPECT_FALSE(index().tools.at("text-tools").pending);
    unlink_rollback();
    EXPECT_EQ(recover_library(config).rollback_removed, 1u); // the leftover goes at the next start
    EXPECT_EQ(entries(rollback), 0u);

    // Rolling back an update that had no data: the index is saved before the rollback file is named.
    ASSERT_TRUE(rollback_tool_version(config, "text-tools")); // back to 1.0.0, previous cleared
    fs::remove(data_file("text-tools"));
    catalogue.publish(make_tool("text-tools", "1.2.0"));
    auto offers = check_tool_update(config, catalogue);
    ASSERT_TRUE(offers && offers->size() == 1);
    ASSERT_TRUE(apply_tool_update(config, catalogue, offers->at(0), {}, cancel, progress, probe_ok));
    redirect_rollback();
    auto back = rollback_tool_version(config, "text-tools");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->version, "1.0.0");
    EXPECT_EQ(index().tools.at("text-tools").current, "1.0.0");
    unlink_rollback();

    // Removing: the trash cannot be emptied after the save; the tool is gone and the text says what stays.
    write_text(data_file("text-tools"), "DATA");
    g_trash = config.data_dir / "trash";
    platform::set_write_point_hook(&link_into_transaction);
    auto outcome =
        run_manager_job(config, catalogue, UninstallJob{"text-tools", "Outil"}, cancel, progress, true);
    platform::set_write_point_hook(nullptr);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.text, text::uninstalled_data_pending);
    EXPECT_FALSE(index().tools.contains("text-tools"));
    ASSERT_EQ(entries(g_trash), 1u);
    for (const auto& tx : fs::directory_iterator(g_trash))
        fs::remove(tx.path() / "held");
    EXPECT_EQ(recover_library(config).trash.committed, 1u);
    EXPECT_EQ(entries(g_trash), 0u);
    EXPECT_FALSE(fs::exists(data_file("text-tools")));
}

TEST_F(Recovery, ADamagedIndexIsShownAndItsBytesAreKept) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    const std::string damaged = read_text(index_path(config)).substr(0, 40);
    write_text(index_path(config), damaged);
    auto listing = list_library(config);
    EXPECT_TRUE(listing.tools.empty());
    EXPECT_EQ(listing.problems, 1u);
    EXPECT_EQ(listing.index_error, "Index local endommagé.");
    // Nothing that reads the index writes over it; a save that comes anyway keeps the bytes aside.
    EXPECT_EQ(uninstall_tool(config, "text-tools", false).error(), "Index local endommagé.");
    EXPECT_EQ(read_text(index_path(config)), damaged);
    // Set aside under the name the start gives too: library.json.damaged-<16 hex>.
    auto asides = [&] {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(config.data_dir)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("library.json.damaged-")) continue;
            EXPECT_EQ(name.size(), std::string("library.json.damaged-").size() + 16) << name;
            out.push_back(read_text(entry.path()));
        }
        return out;
    };
    for (std::size_t n = 1; n <= 2; ++n) {
        LibraryIndex fresh;
        ASSERT_TRUE(save_library_index(config, fresh));
        EXPECT_EQ(asides(), std::vector<std::string>(n, damaged));
        EXPECT_TRUE(load_library_index(config));
        write_text(index_path(config), damaged);
    }
    // A whole index is replaced as usual.
    LibraryIndex fresh;
    fs::remove(index_path(config));
    ASSERT_TRUE(save_library_index(config, fresh));
    ASSERT_TRUE(save_library_index(config, fresh));
    EXPECT_EQ(asides().size(), 2u);
    EXPECT_EQ(list_library(config).index_error, "");
}

// Each case from the same state: text-tools 1.0.0 updated to 1.1.0 and pending, its data stored, and
// broken-tool 1.0.0 whose package no longer checks. The start sets the damaged index aside (renamed, not
// followed, never deleted), rebuilds it from the folders that pass the start checks, says so once, and
// installs work again at once; a folder that does not check is kept beside itself.
TEST_F(Recovery, ADamagedIndexIsSetAsideAndRebuiltFromTheVersionFolders) {
    const fs::path outside = dir / "outside.json";
    struct Case {
        const char* damage;
        std::function<void(const fs::path& index, const std::string& good)> make;
        bool rebuilt;
    };
    auto bytes = [](std::function<std::string(const std::string&)> f) {
        return [f](const fs::path& index, const std::string& good) { write_text(index, f(good)); };
    };
    const std::vector<Case> cases = {
        {"cut in half", bytes([](const std::string& g) { return g.substr(0, g.size() / 2); }), true},
        {"empty", bytes([](const std::string&) { return std::string(); }), true},
        {"garbage", bytes([](const std::string&) {
             return std::string("\x7f"
                                "ELF\x02\x01 garbage");
         }),
         true},
        {"over the size limit",
         bytes([](const std::string&) { return std::string(kIndexMaxBytes + 1, ' '); }), true},
        {"inconsistent", bytes([](const std::string& g) {
             std::string t = g;
             return t.replace(t.find("\"current\":\"1.1.0\""), 17, "\"current\":\"9.9.9\"");
         }),
         true},
        {"link elsewhere",
         [&](const fs::path& index, const std::string& good) {
             write_text(outside, good);
             fs::remove(index);
             fs::create_symlink(outside, index);
         },
         true},
        {"dangling link",
         [&](const fs::path& index, const std::string&) {
             fs::remove(index);
             fs::create_symlink(dir / "nowhere.json", index);
         },
         true},
        {"folder",
         [](const fs::path& index, const std::string&) {
             fs::remove(index);
             fs::create_directories(index / "x");
         },
         true},
        // Another schema version is a newer program's file, not damage: left as it is.
        {"schema version 2", bytes([](const std::string& g) {
             std::string t = g;
             return t.replace(t.find("\"schema_version\":1"), 18, "\"schema_version\":2");
         }),
         false},
    };
    pending_update();
    ASSERT_TRUE(install(make_tool("broken-tool", "1.0.0")));
    write_text(installed("broken-tool", "1.0.0") / "package.tool", "not a package");
    const std::string good = read_text(index_path(config));
    const std::string data = read_text(data_file("text-tools"));
    auto asides = [&](const fs::path& folder, const std::string& name) {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(name + ".damaged-")) out.push_back(entry.path());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        for (const auto& aside : asides(config.data_dir, "library.json"))
            fs::remove_all(aside);
        fs::remove_all(index_path(config));
        write_text(index_path(config), good);
        c.make(index_path(config), good);
        const auto type = fs::symlink_status(index_path(config)).type();
        auto report = recover_library(config);
        EXPECT_EQ(report.index_rebuilt, c.rebuilt);
        if (!c.rebuilt) {
            EXPECT_EQ(load_library_index(config).error(), text::index_incompatible);
            EXPECT_EQ(recovery_notice(report), "");
            continue;
        }
        EXPECT_EQ(recovery_notice(report).find(text::index_rebuilt), 0u);
        const auto aside = asides(config.data_dir, "library.json");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::symlink_status(aside.front()).type(), type);
        const LibraryIndex rebuilt = index();
        ASSERT_EQ(rebuilt.tools.size(), 1u);
        const LibraryEntry& entry = rebuilt.tools.at("text-tools");
        EXPECT_EQ(entry.current, "1.1.0");
        EXPECT_EQ(entry.versions.size(), 2u);
        EXPECT_FALSE(entry.previous);
        EXPECT_FALSE(entry.pending);
        EXPECT_TRUE(resolve_active_version(config, "text-tools"));
        EXPECT_EQ(read_text(data_file("text-tools")), data);
        // The folder that did not check stays on disk, out of the index and out of the sweep's reach.
        EXPECT_FALSE(fs::exists(config.data_dir / "installed" / "broken-tool"));
        ASSERT_EQ(asides(config.data_dir / "installed", "broken-tool").size(), 1u);
        EXPECT_EQ(read_text(asides(config.data_dir / "installed", "broken-tool").front() / "1.0.0" /
                            "package.tool"),
                  "not a package");
        auto listing = list_library(config);
        EXPECT_EQ(listing.index_error, "");
        EXPECT_EQ(listing.problems, 0u);
        EXPECT_TRUE(recover_library(config).nothing_to_do) << "told once";
    }
    EXPECT_EQ(read_text(outside), good);
    // A start killed after setting the index aside, before its save: the marker alone would say "lost".
    ASSERT_TRUE(platform::set_aside(index_path(config)));
    ASSERT_TRUE(path_exists(marker_path(config)));
    ASSERT_TRUE(recover_library(config).index_rebuilt);
    EXPECT_EQ(index().tools.at("text-tools").current, "1.1.0");
    // A missing index with nothing set aside stays the lost index it is.
    for (const auto& aside : asides(config.data_dir, "library.json"))
        fs::remove_all(aside);
    fs::remove(index_path(config));
    EXPECT_FALSE(recover_library(config).index_rebuilt);
    EXPECT_EQ(load_library_index(config).error(), text::index_missing);
    write_text(index_path(config), "{");
    ASSERT_TRUE(recover_library(config).index_rebuilt);
    ASSERT_TRUE(install(make_tool("new-tool", "1.0.0")));
    EXPECT_EQ(index().tools.size(), 2u);
}

// Everything under `root` as kind and content (a file's SHA-256, a link's target), to show that a start
// changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string key = path.lexically_relative(root).string();
        if (key.ends_with(".lock")) continue; // lock files are made by whoever locks first
        if (it->is_symlink())
            out[key] = "link " + fs::read_symlink(path).string();
        else if (it->is_regular_file())
            out[key] = "file " + verify::sha256_hex(std::string_view(read_text(path)));
        else
            out[key] = "folder";
    }
    return out;
}

// The disk failing for a moment below `g_fault_at`: every call on what lies below it, and the listing (and
// with `g_fault_self` every call) of `g_fault_at` itself, gets `g_fault_errno`. EACCES on a folder is so
// for a user other than root, whom permissions do not stop.
fs::path g_fault_at;
bool g_fault_self = false;
int g_fault_errno = 0;

int disk_fault(std::string_view operation, const fs::path& path) {
    const std::string p = path.string(), at = g_fault_at.string();
    if (p.starts_with(at + "/") || (p == at && (g_fault_self || operation == "list"))) return g_fault_errno;
    return 0;
}

// From one state (two tools, one with two versions) and with the index whole or cut in half, a start that
// cannot read `installed`, or finds it or a version folder moved away or linked from elsewhere, changes
// nothing on disk and says why; with the disk back, the next start changes nothing either (a damaged index
// is then rebuilt with every version).
TEST_F(Recovery, AStartThatCannotReadTheVersionFoldersChangesNothing) {
    struct Case {
        const char* name;
        std::function<void()> fault; // makes the failure happen
        std::function<void()> back;  // puts the disk back
        bool reported;               // the start notice says the disk could not be read
    };
    const fs::path installed_dir = config.data_dir / "installed";
    const fs::path elsewhere = dir / "other-disk";
    auto inject = [&](fs::path at, bool self, int error) {
        return [=] {
            g_fault_at = at;
            g_fault_self = self;
            g_fault_errno = error;
            platform::set_disk_fault_hook(&disk_fault);
        };
    };
    auto heal = [] { platform::set_disk_fault_hook(nullptr); };
    auto move = [](fs::path from, fs::path to) { return [=] { fs::rename(from, to); }; };
    const std::vector<Case> cases{
        {"installed unreadable (EACCES)", inject(installed_dir, false, EACCES), heal, true},
        {"EIO on a version folder", inject(installed("text-tools", "1.0.0"), true, EIO), heal, true},
        {"a version folder moved away", move(installed("text-tools", "1.0.0"), elsewhere),
         move(elsewhere, installed("text-tools", "1.0.0")), false},
        {"installed moved away", move(installed_dir, elsewhere), move(elsewhere, installed_dir), false},
        {"installed linked from another disk",
         [&] {
             fs::rename(installed_dir, elsewhere);
             fs::create_directory_symlink(elsewhere, installed_dir);
         },
         [&] {
             fs::remove(installed_dir);
             fs::rename(elsewhere, installed_dir);
         },
         true},
    };
    pending_update();
    ASSERT_TRUE(confirm_tool_update(config, "text-tools", "1.1.0"));
    ASSERT_TRUE(install(make_tool("lab-tool", "1.0.0")));
    const std::string good = read_text(index_path(config));
    const std::string template_dir = (dir / "template").string();
    fs::copy(config.data_dir, template_dir, fs::copy_options::recursive);
    for (const auto& c : cases)
        for (bool damaged : {false, true}) {
            // A damaged index met with a folder gone is rebuilt without it: a start knows only of the read
            // failures and links it meets.
            if (damaged && !c.reported) continue;
            SCOPED_TRACE(std::string(c.name) + (damaged ? ", index cut in half" : ", index whole"));
            fs::remove_all(config.data_dir);
            fs::copy(template_dir, config.data_dir, fs::copy_options::recursive);
            if (damaged) write_text(index_path(config), good.substr(0, good.size() / 2));
            const auto before = snapshot(dir);
            c.fault();
            auto report = recover_library(config);
            const std::string notice = recovery_notice(report);
            c.back();
            EXPECT_FALSE(report.index_rebuilt);
            EXPECT_EQ(snapshot(dir), before) << "the start changed the disk";
            EXPECT_EQ(notice.find(text::disk_unread) != std::string::npos, c.reported) << notice;
            if (std::string_view(c.name).find("linked") != std::string_view::npos)
                EXPECT_EQ(notice.find(platform::text::link_refused), 0u) << notice;
            report = recover_library(config);
            if (!damaged) {
                EXPECT_EQ(snapshot(dir), before) << "the start with the disk back changed it";
                EXPECT_TRUE(report.nothing_to_do);
            } else {
                EXPECT_TRUE(report.index_rebuilt);
                EXPECT_EQ(index().tools.at("text-tools").versions.size(), 2u);
                EXPECT_EQ(index().tools.at("text-tools").current, "1.1.0");
            }
            EXPECT_TRUE(resolve_active_version(config, "text-tools"));
            EXPECT_TRUE(resolve_active_version(config, "lab-tool"));
            EXPECT_EQ(list_library(config).tools.size(), 2u);
        }
}

// The sweep of unrecorded folders removes nothing it could not list whole.
TEST_F(Recovery, TheSweepRemovesNothingItDidNotSeeWhole) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    unrecorded_copy("new-tool", "1.0.0");
    unrecorded_copy("text-tools", "2.0.0");
    struct Case {
        fs::path unreadable;
        std::vector<fs::path> removed;
    };
    const std::vector<Case> cases{
        {config.data_dir / "installed", {}},
        {installed("new-tool", "1.0.0"), {installed("text-tools", "2.0.0")}},
        {{}, {config.data_dir / "installed" / "new-tool"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unreadable.string());
        g_fault_at = c.unreadable;
        g_fault_self = false;
        g_fault_errno = EIO;
        if (!c.unreadable.empty()) platform::set_disk_fault_hook(&disk_fault);
        auto expected = snapshot(dir);
        for (const auto& gone : c.removed)
            std::erase_if(expected, [&](const auto& item) {
                return (dir / item.first).string().starts_with(gone.string());
            });
        auto report = recover_library(config);
        platform::set_disk_fault_hook(nullptr);
        EXPECT_EQ(report.versions_removed, c.removed.size());
        EXPECT_EQ(snapshot(dir), expected);
    }
}

// A rebuilt index never makes current a version that the cached revocation list names; a tool with
// nothing else keeps its version, blocked, so it is listed as unavailable and can be removed.
TEST_F(Recovery, ARebuiltIndexMakesNoRevokedVersionCurrent) {
    pending_update();
    ASSERT_TRUE(confirm_tool_update(config, "text-tools", "1.1.0"));
    ASSERT_TRUE(install(make_tool("lab-tool", "1.0.0")));
    const LibraryIndex before = index();
    const nembra::testing::TestKey root(77);
    const verify::RootKey root_key{"rev-root", root.public_b64()};
    write_text(config.trust_path.parent_path() / "revocation-root.json",
               verify::root_key_text(root_key.id, root_key.public_key_base64));
    auto list = nembra::testing::revocation_list(
        root, 1, {},
        {verify::Artifact{"text-tools", "1.1.0", before.tools.at("text-tools").versions.at("1.1.0").sha256},
         verify::Artifact{"lab-tool", "1.0.0", before.tools.at("lab-tool").versions.at("1.0.0").sha256}});
    write_text(api::revocation_cache_path(config, root_key),
               *verify::write_revocation_cache(verify::RevocationCache{list, 1}));
    write_text(index_path(config), "{");
    ASSERT_TRUE(recover_library(config).index_rebuilt);
    const LibraryIndex rebuilt = index();
    const LibraryEntry& text_tools = rebuilt.tools.at("text-tools");
    EXPECT_EQ(text_tools.current, "1.0.0");
    EXPECT_TRUE(text_tools.versions.at("1.1.0").blocked);
    EXPECT_FALSE(text_tools.versions.at("1.0.0").blocked);
    const LibraryEntry& lab_tool = rebuilt.tools.at("lab-tool");
    EXPECT_EQ(lab_tool.current, "1.0.0");
    EXPECT_TRUE(lab_tool.versions.at("1.0.0").blocked);
    auto listing = list_library(config);
    EXPECT_EQ(listing.tools.size(), 1u);
    EXPECT_EQ(listing.unavailable, std::vector<std::string>{"lab-tool"});
}

TEST_F(Recovery, ADamagedIndexIsLeftWhileAnotherProcessHoldsTheLock) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    write_text(index_path(config), "{");
    {
        auto held = lock_library(config);
        ASSERT_TRUE(held);
        auto report = recover_library(config);
        EXPECT_TRUE(report.skipped_busy);
        EXPECT_FALSE(report.index_rebuilt);
        EXPECT_EQ(read_text(index_path(config)), "{");
    }
    EXPECT_TRUE(recover_library(config).index_rebuilt);
}

// Damaged trust-cache copies are set aside at the start and pinned again by the checks that follow.
TEST_F(Recovery, DamagedTrustCacheCopiesNoLongerMakeToolsUnavailable) {
    ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(config.data_dir / "trust-cache")) {
        write_text(entry.path(), "garbage");
        ++files;
    }
    ASSERT_EQ(files, 1u);
    auto report = recover_library(config);
    EXPECT_EQ(report.trust_cache_set_aside, 1u);
    EXPECT_NE(recovery_notice(report).find(text::trust_cache_repaired), std::string::npos);
    EXPECT_TRUE(resolve_active_version(config, "text-tools"));
    auto listing = list_library(config);
    EXPECT_EQ(listing.unavailable.size(), 0u);
    EXPECT_EQ(listing.tools.size(), 1u);
    EXPECT_EQ(recover_library(config).trust_cache_set_aside, 0u);
}

} // namespace
} // namespace nembra::library
