/*
 * Install, update, uninstall and rollback jobs run one at a time against an in-memory catalogue,
 * and the tests compare the failed flag and the exact French text of each outcome. The jobs of the
 * first test form a chain, each starting from the state its predecessor left, so their order
 * matters. The start probe is replaced by one that accepts what it is given, so no guest start
 * decides a result. The second test follows an install through to the file it leaves in the module
 * cache.
 */
#include "library/manager.hpp"

#include "library/fixture.hpp"
#include "platform/files.hpp"
#include "runtime/guest_engine.hpp"
#include "runtime/guest_runtime.hpp"

namespace nembra::library {
namespace {

using namespace testing;

std::expected<void, Text> probe_ok(const InstalledVersion&) {
    return {};
}

class Manager : public LibraryTest {
protected:
    ManagerOutcome run(const ManagerJob& job, bool remove_data = false) {
        return run_manager_job(config, catalogue, job, cancel, progress, remove_data, probe_ok);
    }
};

TEST_F(Manager, EachJobAndItsText) {
    auto v1 = make_tool("text-tools", "1.0.0", {"storage.read"});
    catalogue.publish(v1);
    auto r = run(InstallJob{v1.detail});
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.text, "Outil installé.");
    auto v2 = make_tool("text-tools", "1.1.0", {"storage.read", "file.pick"});
    catalogue.publish(v2);
    auto offers = check_tool_update(config, catalogue);
    // Fatal, because the jobs below read offers->at(0).
    ASSERT_TRUE(offers && offers->size() == 1);
    r = run(UpdateJob{offers->at(0)});
    EXPECT_EQ(r.text, "Mise à jour installée. Ouvrez l’outil pour valider son démarrage.");
    // 1.1.0 is installed but not yet validated, so the uninstall is refused and the rollback below
    // still has a version to restore.
    r = run(UninstallJob{"text-tools", "Outil"});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, "Validez ou annulez la mise à jour avant la désinstallation.");
    r = run(RollbackJob{offers->at(0).installed_version});
    EXPECT_EQ(r.text, "Version précédente restaurée.");
    // The first rollback used up the kept version, so the same job now fails.
    r = run(RollbackJob{offers->at(0).installed_version});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, "Aucune version précédente disponible.");
    r = run(UninstallJob{"text-tools", "Outil"}, true);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.text, "Outil désinstallé ; les données de ce profil ont été effacées.");
}

// The install job leaves the module compiled in the user's module cache (the tests' own cache folder):
// the first open loads it as a reopen does.
TEST_F(Manager, AnInstallCompilesIntoTheModuleCache) {
    // An id of its own: a package, and so a cache entry, that no other test makes.
    auto v = make_tool("cache-" + platform::random_hex_id().substr(0, 12), "1.0.0");
    catalogue.publish(v);
    auto cache = runtime::user_module_cache();
    ASSERT_TRUE(cache);
    auto engine = runtime::make_engine();
    ASSERT_TRUE(engine);
    auto fingerprint = runtime::engine_fingerprint(*engine);
    ASSERT_TRUE(fingerprint);
    // The path depends on the package hash and the engine fingerprint, so it is known before the
    // install and its absence can be checked first.
    const auto entry = cache->entry_path(v.detail.descriptor.sha256, *fingerprint);
    ASSERT_FALSE(fs::exists(entry));

    EXPECT_FALSE(run(InstallJob{v.detail}).failed);
    EXPECT_TRUE(fs::is_regular_file(entry));
    auto opened = cache->load_or_compile(*engine, *fingerprint, v.detail.descriptor.sha256,
                                         runtime::testing::tool_bytes("echo"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->source, runtime::ModuleSource::Cached);
    fs::remove(entry);
}

} // namespace
} // namespace nembra::library
