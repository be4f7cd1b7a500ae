/*
 * Puts the installer through fresh installs, repeats, refusals, failed downloads, cancellation and
 * lock conflicts, with a catalogue object whose answers the tests can bend. A test builds a
 * version with make_tool, hands it to the installer, then compares the returned error, the index,
 * the version folder under installed and what is left in staging. The catalogue, the cancel flag
 * and the progress record belong to the fixture, so loops reset what the last round changed before
 * they go on. Refusals are compared by their full French text, so rewording a message in the
 * installer breaks these tests.
 */
#include "library/installer.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library/fixture.hpp"
#include "library/installed.hpp"
#include "library/listing.hpp"

namespace nembra::library {
namespace {

using namespace testing;

// Both a held tool lease and a held library.lock give this text, so a test must hold one at a time
// to know which of them refused.
const std::string kBusy = "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.";

class Install : public LibraryTest {};

// Three installs of one version: the first writes everything, the second finds folder and index in
// agreement and does nothing, the third repairs a missing folder.
TEST_F(Install, DownloadsVerifiesAndRecords) {
    auto v = make_tool("text-tools", "1.2.3", {"storage.read"});
    auto r = install(v);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tool_id, "text-tools");
    EXPECT_EQ(r->permissions, std::vector<std::string>{"storage.read"});
    EXPECT_EQ(progress.phase, "Installé");
    // Progress counts bytes of the package, so a finished install ends exactly at the package
    // size.
    EXPECT_EQ(progress.done, v.package.size());
    auto folder = config.data_dir / "installed" / "text-tools" / "1.2.3";
    // The package is stored byte for byte; the descriptor is stored as the JSON that
    // write_descriptor_json gives, so both can be compared as text.
    EXPECT_EQ(read_text(folder / "package.tool"), v.package);
    EXPECT_EQ(read_text(folder / "package.tool.json"), verify::write_descriptor_json(v.detail.descriptor));
    auto idx = index();
    EXPECT_EQ(idx.revision, 2u); // saved once when first written, once for the version
    EXPECT_EQ(idx.tools.at("text-tools").current, "1.2.3");
    EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
    EXPECT_EQ(read_text(marker_path(config)), "1");

    // The same version again: nothing written, no download.
    const std::string before = read_text(index_path(config));
    // The whole index text and the download counter are kept, so even a save that merely raised
    // the revision would show.
    const int downloads = catalogue.download_requests;
    ASSERT_TRUE(install(v));
    EXPECT_EQ(read_text(index_path(config)), before);
    EXPECT_EQ(catalogue.download_requests, downloads);

    // Folder deleted by hand: downloaded and recorded again.
    fs::remove_all(folder);
    ASSERT_TRUE(install(v));
    EXPECT_EQ(catalogue.download_requests, downloads + 1);
    // Resolving the active version checks the files on disk too, so this shows that the folder is
    // back and not just its index entry.
    EXPECT_TRUE(resolve_active_version(config, "text-tools"));
}

TEST_F(Install, AdoptsAnUnrecordedFolder) {
    auto v = make_tool("text-tools", "1.2.3");
    ASSERT_TRUE(install(v));
    // The index loses the tool, the folder stays: the next install adopts it without a download.
    fs::remove(index_path(config));
    // The marker goes as well, because a marker without an index means that the index was lost.
    fs::remove(marker_path(config));
    write_text(index_path(config), R"({"schema_version":1,"revision":9,"tools":{}})");
    const int downloads = catalogue.download_requests;
    auto r = install(v);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(catalogue.download_requests, downloads);
    EXPECT_EQ(index().tools.at("text-tools").current, "1.2.3");
    // Same version with other content in the catalogue.
    auto other = make_tool("text-tools", "1.2.3", {"file.pick"});
    // The folder still holds the first content. The index no longer knows it, so the refusal has
    // to come from comparing the folder with the new record, not from a recorded digest.
    fs::remove(index_path(config));
    write_text(index_path(config), R"({"schema_version":1,"revision":9,"tools":{}})");
    EXPECT_EQ(install(other).error(), "Cette version existe avec un contenu différent.");
}

// The refusals come in the order in which the installer meets them: permissions, then the
// catalogue's current record, then the runtime version. The second half covers a tool that already
// has a version.
TEST_F(Install, RefusalsBeforeAnyChange) {
    auto v = make_tool("text-tools", "1.2.3", {"storage.read", "network.fetch"});
    catalogue.publish(v);
    // Passes the caller's permissions and record unchanged to the installer, so that each can
    // disagree with the catalogue. With direct set, a tool that has another version installed is
    // refused.
    auto run = [&](const contract::ToolDetail& d, std::vector<std::string> perms, bool direct = true) {
        auto r = install_tool_version(config, catalogue, d, perms, cancel, progress, direct);
        return r ? std::string("OK") : r.error();
    };
    // The list must match the manifest in order as well as content: here the same two permissions
    // are given the other way round.
    EXPECT_EQ(run(v.detail, {"network.fetch", "storage.read"}),
              "Confirmez les permissions affichées avant l’installation.");
    EXPECT_EQ(run(v.detail, {"storage.read"}), "Confirmez les permissions affichées avant l’installation.");
    // The permission check comes before the first request, so a wrong confirmation costs no
    // network traffic.
    EXPECT_EQ(catalogue.detail_requests, 0);
    auto changed = v.detail;
    // One changed field is enough: the record the user confirmed has to equal the one the
    // catalogue gives now.
    changed.tool.published_at += 1;
    EXPECT_EQ(run(changed, v.detail.manifest.permissions),
              "La fiche a changé. Consultez-la de nouveau avant d’installer.");
    // The catalogue's own refusal reaches the caller as it is, without being turned into another
    // message.
    catalogue.revoked.insert({"text-tools", "1.2.3"});
    EXPECT_EQ(run(v.detail, v.detail.manifest.permissions), "REVOKED");
    catalogue.revoked.clear();
    catalogue.offline = true;
    EXPECT_EQ(run(v.detail, v.detail.manifest.permissions),
              "Hors connexion. Votre bibliothèque reste disponible.");
    catalogue.offline = false;
    auto newer = make_tool("lab-tool", "1.0.0");
    newer.detail.manifest.min_runtime = "1.0.4";
    // Not published yet, so the lookup fails before the runtime version is compared; once
    // published, the same record fails on min_runtime.
    EXPECT_EQ(run(newer.detail, {}), "Cet outil n’est plus disponible.");
    catalogue.publish(newer);
    EXPECT_EQ(run(newer.detail, {}), "Mettez Nembra à jour avant d’installer cet outil.");
    EXPECT_FALSE(fs::exists(config.data_dir / "installed"));

    ASSERT_EQ(run(v.detail, v.detail.manifest.permissions), "OK");
    auto v2 = make_tool("text-tools", "1.3.0", {"storage.read", "network.fetch"});
    catalogue.publish(v2);
    EXPECT_EQ(run(v2.detail, v2.detail.manifest.permissions),
              "Utilisez l’espace Mises à jour pour remplacer une version installée.");
    // Without direct the new version is added beside the old one and is not made current: two
    // versions are recorded, 1.2.3 stays active.
    EXPECT_EQ(run(v2.detail, v2.detail.manifest.permissions, false), "OK");
    EXPECT_EQ(index().tools.at("text-tools").current, "1.2.3");
    EXPECT_EQ(index().tools.at("text-tools").versions.size(), 2u);
}

TEST_F(Install, FreeSpaceThreshold) {
    auto v = make_tool("text-tools", "1.2.3");
    // The threshold is inclusive: one byte less is refused, exactly kInstallFreeSpace passes. A
    // probe that gives no value refuses too, and neither refusal reaches the download.
    set_free_space_probe([](const Path&) { return std::optional<std::uint64_t>(kInstallFreeSpace - 1); });
    EXPECT_EQ(install(v).error(), "Espace disque insuffisant.");
    set_free_space_probe([](const Path&) { return std::optional<std::uint64_t>(); });
    EXPECT_EQ(install(v).error(), "Espace disque indisponible.");
    EXPECT_EQ(catalogue.download_requests, 0);
    set_free_space_probe([](const Path&) { return std::optional<std::uint64_t>(kInstallFreeSpace); });
    EXPECT_TRUE(install(v));
}

TEST_F(Install, DownloadFailuresLeaveNoStaging) {
    auto v = make_tool("text-tools", "1.2.3");
    struct Case {
        std::function<void(FakeCatalogue&)> setup;
        std::string text;
    };
    // The first two lengths are refused as announced, 0 for being empty and the other for being
    // one byte over the limit. The third is within the limit, but the body ends before 10,000,000
    // bytes.
    const std::vector<Case> cases = {
        {[](FakeCatalogue& c) { c.length_override = 0; }, "Taille du téléchargement refusée."},
        {[](FakeCatalogue& c) { c.length_override = kPackageMaxBytes + 1; },
         "Taille du téléchargement refusée."},
        {[](FakeCatalogue& c) { c.length_override = 10'000'000; }, "Téléchargement incomplet."},
        {[](FakeCatalogue& c) {
             // With no length announced, the limit can be applied only to the bytes as they
             // arrive.
             c.no_length = true;
             c.use_body_override = true;
             c.body_override = std::string(kPackageMaxBytes + 1, 'x');
         },
         "Paquet trop volumineux."},
        {[](FakeCatalogue& c) {
             c.use_body_override = true;
             // The transfer itself succeeds here; it is the check of the package that refuses
             // these bytes.
             c.body_override = std::string(1000, 'x');
         },
         "Paquet refusé : signature, intégrité ou archive invalide."},
    };
    for (const auto& c : cases) {
        // A new catalogue for each case, or the overrides of the last one would still apply.
        catalogue = FakeCatalogue{};
        c.setup(catalogue);
        auto r = install(v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(entries(config.data_dir / "staging"), 0u) << c.text;
        EXPECT_FALSE(fs::exists(config.data_dir / "installed" / "text-tools"));
    }
}

// A package whose content differs from the catalogue record it was confirmed from, and a version folder
// that appears just before the rename: refused after the download, nothing activated, no staging left.
fs::path g_version_folder;
// The hook is a plain function without captures, so the folder to occupy reaches it through the
// global above.
void occupy_version_folder(std::string_view point) {
    // The folder is left empty on purpose: a plain rename of a folder may replace an empty one, so
    // this tells a no-replace move from an ordinary rename.
    if (point == "move_no_replace") fs::create_directories(g_version_folder);
}

TEST_F(Install, RefusalsAfterTheDownload) {
    struct Case {
        std::function<void(ToolVersion&)> change;
        bool occupy = false;
        std::string text;
    };
    const std::string mismatch = "Le contenu du paquet ne correspond pas à la fiche.";
    const std::vector<Case> cases{
        {[](ToolVersion& v) { v.detail.manifest.description = "Une autre description."; }, false, mismatch},
        {[](ToolVersion& v) { v.detail.contract.actions.at(0).timeout_ms = 1000; }, false, mismatch},
        {[](ToolVersion&) {}, true,
         "Installation atomique impossible ; aucun paquet incomplet n’a été activé."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = make_tool("text-tools", "1.2.3");
        // The change comes after make_tool has built the package, so it alters the catalogue
        // record while the package keeps the old content.
        c.change(v);
        g_version_folder = config.data_dir / "installed" / "text-tools" / "1.2.3";
        if (c.occupy) platform::set_write_point_hook(&occupy_version_folder);
        auto r = install(v);
        // Taken off before the assertions, so that a failed one cannot leave the hook set for
        // later tests.
        platform::set_write_point_hook(nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
        // In the occupied case the folder exists but must still be empty: nothing may be moved
        // into it or copied over it.
        EXPECT_EQ(entries(g_version_folder), 0u);
        EXPECT_FALSE(index().tools.contains("text-tools"));
        fs::remove_all(config.data_dir / "installed");
    }
}

// An index of the given tools, each with the given versions (made-up digests), the first one current.
std::string index_text(const std::vector<std::pair<std::string, std::vector<std::string>>>& tools) {
    // One tool "a" with version 1.0.0 gives
    // "a":{"current":"1.0.0","versions":{"1.0.0":{"sha256":"aaa…","blocked":false}}} inside tools.
    // A tool needs at least one version, because front() on an empty list is undefined.
    std::string out = R"({"schema_version":1,"revision":0,"tools":{)";
    for (std::size_t i = 0; i < tools.size(); ++i) {
        out += (i ? ",\"" : "\"") + tools[i].first + R"(":{"current":")" + tools[i].second.front() +
               R"(","versions":{)";
        for (std::size_t j = 0; j < tools[i].second.size(); ++j)
            out += (j ? ",\"" : "\"") + tools[i].second[j] + R"(":{"sha256":")" + std::string(64, 'a') +
                   R"(","blocked":false})";
        out += "}}";
    }
    return out + "}}";
}

// Both limits are met with an index written by hand; none of its versions has a folder on disk.
TEST_F(Install, TheToolAndVersionLimitsCountOnlyNewOnes) {
    std::vector<std::pair<std::string, std::vector<std::string>>> tools;
    for (std::size_t i = 0; i < kMaxTools; ++i)
        tools.push_back({"tool" + std::to_string(i), {"1.0.0"}});
    write_text(index_path(config), index_text(tools));
    EXPECT_EQ(install(make_tool("text-tools", "1.0.0")).error(), "La bibliothèque a atteint sa limite.");
    // tool7 is among the recorded tools, so the full library does not stop it, although its folder
    // is missing.
    auto counted = install(make_tool("tool7", "1.0.0"));
    EXPECT_TRUE(counted) << counted.error();

    std::vector<std::string> versions;
    // Stops one short of the limit: with a limit of 64 this gives 1.0.0 to 1.0.62, 63 versions,
    // and 1.0.63 below fills the last place.
    for (std::size_t i = 0; i + 1 < kMaxVersions; ++i)
        versions.push_back("1.0." + std::to_string(i));
    write_text(index_path(config), index_text({{"text-tools", versions}}));
    // direct is false because 1.0.0 is current, and a direct install of another version would be
    // refused before the limit is looked at.
    auto sixty_fourth = install(make_tool("text-tools", "1.0.63"), false);
    EXPECT_TRUE(sixty_fourth) << sixty_fourth.error();
    EXPECT_EQ(index().tools.at("text-tools").versions.size(), kMaxVersions);
    EXPECT_EQ(install(make_tool("text-tools", "1.1.0"), false).error(),
              "Trop de versions conservées pour cet outil.");
    // 1.0.5 is already one of the recorded versions, so it passes at a full count.
    auto again = install(make_tool("text-tools", "1.0.5"), false);
    EXPECT_TRUE(again) << again.error();
}

// Seen between two pieces, or ending the transport's wait for the next piece or for the answer (a failed
// read or request): the install is cancelled, not interrupted.
TEST_F(Install, CancelDuringDownload) {
    auto v = make_tool("text-tools", "1.2.3");
    catalogue.chunk = 1024;
    for (std::uint64_t cancel_at : {4096u, 0u}) {
        for (bool transport_fails : {false, true}) {
            // The round before left cancel set and the phase filled in; without this reset the
            // checks below could pass on old values.
            cancel = false;
            progress.phase.clear();
            catalogue.cancel_fails_transfer = transport_fails;
            catalogue.on_chunk = [this, cancel_at](std::uint64_t offset) {
                if (offset >= cancel_at) cancel = true;
            };
            // The callback runs once a piece has arrived, which is too late for this case.
            if (cancel_at == 0) cancel = true; // before the request
            EXPECT_EQ(install(v).error(), "Installation annulée.") << cancel_at << transport_fails;
            EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
            // The phase is set before the request goes out, so it reads the same even when no
            // piece came.
            EXPECT_EQ(progress.phase, "Téléchargement");
            EXPECT_FALSE(fs::exists(config.data_dir / "installed" / "text-tools"));
        }
    }
}

TEST_F(Install, RunningToolOrOtherProcessHoldsTheLocks) {
    auto v = make_tool("text-tools", "1.2.3");
    ASSERT_TRUE(install(v));
    auto lease = acquire_tool_lease(config, "text-tools", true);
    ASSERT_TRUE(lease);
    auto v2 = make_tool("text-tools", "1.3.0");
    catalogue.publish(v2);
    // direct is false here so that the refusal can come only from the lease, not from the rule
    // about replacing an installed version.
    EXPECT_EQ(install_tool_version(config, catalogue, v2.detail, {}, cancel, progress, false).error(), kBusy);
    lease->release();

    // Another process holds library.lock until told to let go.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    // A second process is needed to show that the lock holds between processes. The two pipes
    // carry one byte each way: "lock taken" to the parent, "let go" to the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto lock = lock_library(config);
        char c = lock ? 'L' : 'E';
        (void)!write(from_child[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        // _exit skips the test framework's exit handlers and buffered output copied by fork; the
        // end of the process also gives up the lock.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has reported, so the install below cannot run before the lock is
    // taken.
    ASSERT_EQ(read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    EXPECT_EQ(install_tool_version(config, catalogue, v2.detail, {}, cancel, progress, false).error(), kBusy);
    EXPECT_FALSE(index().tools.at("text-tools").versions.contains("1.3.0"));
    (void)!write(to_child[1], "x", 1);
    int status = 0;
    // The lock is gone for certain only when the child has ended, so the last install waits for
    // that.
    waitpid(pid, &status, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
        close(fd);
    EXPECT_TRUE(install_tool_version(config, catalogue, v2.detail, {}, cancel, progress, false));
}

TEST_F(Install, TamperedVersionFolders) {
    auto v = make_tool("text-tools", "1.2.3");
    ASSERT_TRUE(install(v));
    auto folder = config.data_dir / "installed" / "text-tools" / "1.2.3";
    // Another valid descriptor of the same tool and version, another digest.
    auto other = make_tool("text-tools", "1.2.3", {"file.pick"});
    const std::string original = read_text(folder / "package.tool.json");
    write_text(folder / "package.tool.json", verify::write_descriptor_json(other.detail.descriptor));
    // The package is untouched, but the descriptor beside it now carries another package's digest,
    // so the pair no longer fits together.
    EXPECT_EQ(verify_version_files(config, "text-tools", "1.2.3").error(),
              "Signature, intégrité ou confiance du paquet refusée.");
    // Files that agree with each other but not with the index.
    write_text(folder / "package.tool", other.package);
    EXPECT_TRUE(verify_version_files(config, "text-tools", "1.2.3"));
    // verify_version_files checks the pair alone and accepts it; resolving also compares the
    // digest with the one in the index, which still belongs to the first package.
    EXPECT_EQ(resolve_active_version(config, "text-tools").error(), "Empreinte locale incohérente.");
    // A package whose manifest names another version than its folder.
    auto moved = make_tool("text-tools", "1.2.4");
    write_text(folder / "package.tool", moved.package);
    write_text(folder / "package.tool.json", verify::write_descriptor_json(moved.detail.descriptor));
    // The pair is consistent in itself, so the refusal rests on 1.2.4 in the manifest against
    // 1.2.3 in the folder name.
    EXPECT_EQ(verify_version_files(config, "text-tools", "1.2.3").error(),
              "Cet outil nécessite une autre version de Nembra.");
    fs::remove(folder / "package.tool.json");
    EXPECT_EQ(verify_version_files(config, "text-tools", "1.2.3").error(), "Fichier local illisible.");
}

} // namespace
} // namespace nembra::library
