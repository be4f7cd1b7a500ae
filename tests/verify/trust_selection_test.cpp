/*
 * Checks how a host trust record is chosen for a descriptor's key id and how its bytes are then
 * pinned in a cache folder under the data directory. Selection reads the trust file if there is
 * one, else the built-in text of the environment, and returns the record with its pretty form.
 * Pinning stores those bytes under their SHA-256, and the repair sweep sets aside whatever does
 * not match its name. The later tests damage the cache, make reads fail and run pins and sweeps
 * against each other. Those that install a platform hook must remove it again, because it outlives
 * the fixture.
 */
#include "verify/trust_selection.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/texts.hpp"
#include "verify/signing.hpp"

namespace nembra::verify {
namespace {

namespace fs = std::filesystem;
using testing::TestKey;

// Four different seed bytes, so no root or signer shares a key with another.
const TestKey kRootA(60), kRootB(61), kSignerA(62), kSignerB(63);

HostTrust trust(const TestKey& root, std::string root_id, std::vector<TrustKey> keys) {
    // The same root id goes into the root key and into the document that refers to it. The
    // document has version 3 and the record's minimum is 1, so the version is above the floor.
    return HostTrust{testing::root_key(root, root_id),
                     testing::signed_keys(root, std::move(keys), 3, 1000, 4'000'000'000'000ULL, root_id), 1};
}

std::string compact(const HostTrust& t) {
    // One record as JSON without layout. It holds the same values as the pretty writer's text but
    // different bytes, which the layout test relies on.
    return "{\"root\":" + write_root_key_compact(t.root) +
           ",\"document\":" + write_signed_keys_compact(t.document) +
           ",\"minimum_version\":" + std::to_string(t.minimum_version) + "}";
}

std::string list_text(const std::vector<HostTrust>& list) {
    std::string out = "[";
    // The line break comes before each record and the comma only from the second on, so there is
    // no trailing comma and an empty list still gives a valid array.
    for (std::size_t i = 0; i < list.size(); ++i)
        out += (i ? ",\n" : "\n") + write_host_trust_pretty(list[i]);
    return out + "\n]\n";
}

Descriptor descriptor(std::string key_id) {
    // Only the key id varies between tests. The signature stays empty, and selection succeeds all
    // the same because it goes by the key id.
    return Descriptor{1, "text-tool", "1.0.0", "1.0", std::string(64, 'a'), std::move(key_id), ""};
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary folder,
// configuration and records.
class TrustSelection : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nembra-trust-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the string must be writable and holds the
        // real path only after the call. A failed assertion here also keeps the test body from
        // running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        config.api_origin = "https://api.example";
        config.environment = "production";
        config.data_dir = dir / "data";
        // The path is set but nothing is created, so a test that writes no trust file sees the
        // built-in records.
        config.trust_path = config.data_dir / "trust.json";
        anchors.production_trust = write_host_trust_pretty(production) + "\n";
        anchors.staging_trust = list_text(staging);
    }
    void TearDown() override {
        // The error_code overload reports failure without throwing, which keeps a cleanup problem
        // from hiding the test's own result.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void write_trust_file(std::string_view text) {
        fs::create_directories(config.trust_path.parent_path());
        // Opening truncates, so a test can call this again and again to replace the whole file.
        std::ofstream(config.trust_path, std::ios::binary) << text;
    }
    std::string select_error(const Descriptor& d) {
        auto r = select_host_trust(config, d, anchors);
        // Success is turned into a word that is no error message, so one string comparison covers
        // both outcomes.
        return r ? std::string("selected") : r.error();
    }

    fs::path dir;
    platform::DesktopConfig config;
    TrustAnchors anchors;
    const HostTrust production =
        trust(kRootA, "prod-root",
              {testing::trust_key(kSignerA, "prod-1"), testing::trust_key(kSignerB, "prod-2")});
    // The id "shared" stands in the second and third records for two different signers, so it
    // cannot point to one record. The other ids are unique.
    const std::vector<HostTrust> staging = {
        trust(kRootA, "stage-a", {testing::trust_key(kSignerA, "stage-1")}),
        trust(kRootB, "stage-b",
              {testing::trust_key(kSignerB, "stage-2"), testing::trust_key(kSignerA, "shared")}),
        trust(kRootA, "stage-c", {testing::trust_key(kSignerB, "shared")}),
    };
};

TEST_F(TrustSelection, BuiltInDocumentsByEnvironment) {
    auto chosen = select_host_trust(config, descriptor("prod-2"), anchors);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->trust, production);
    EXPECT_EQ(chosen->json, write_host_trust_pretty(production));
    // This id exists only in the staging list, so production must not look there. The staging half
    // below checks the reverse with "prod-1".
    EXPECT_EQ(select_error(descriptor("stage-1")), "Clé de signature inconnue.");

    config.environment = "staging";
    auto staged = select_host_trust(config, descriptor("stage-2"), anchors);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->trust, staging[1]);
    // Two records name this id. Taking the first would make the result depend on list order, so
    // selection refuses.
    EXPECT_EQ(select_error(descriptor("shared")), "Configuration de confiance ambiguë.");
    EXPECT_EQ(select_error(descriptor("prod-1")), "Clé de signature inconnue.");

    config.environment = "preview";
    // The anchors are filled here, yet an environment that is neither production nor staging has
    // no built-in records to fall back on.
    EXPECT_EQ(select_error(descriptor("prod-1")), "Les clés publiques de ce canal ne sont pas configurées.");

    // An unprovisioned build (empty settings) refuses instead of trusting anything.
    TrustAnchors empty;
    config.environment = "production";
    EXPECT_EQ(select_host_trust(config, descriptor("prod-1"), empty).error(),
              "Clés de production indisponibles.");
    config.environment = "staging";
    EXPECT_EQ(select_host_trust(config, descriptor("stage-1"), empty).error(), "Clés de test indisponibles.");
}

TEST_F(TrustSelection, TrustFileReplacesTheBuiltInDocumentsWhateverTheLabel) {
    // The key's window ends at 10 and it is marked revoked, so neither mark may influence which
    // record is picked.
    const HostTrust custom = trust(kRootB, "custom", {testing::trust_key(kSignerB, "mine", 0, 10, true)});
    write_trust_file(compact(custom));
    config.environment = "preview";
    auto chosen = select_host_trust(config, descriptor("mine"), anchors);
    ASSERT_TRUE(chosen) << chosen.error();
    // Revoked or expired keys are still selected: verification refuses them later.
    EXPECT_EQ(chosen->trust, custom);
    // The message is that of an unknown key, not of an unconfigured channel: the file was searched
    // and the environment was not consulted.
    EXPECT_EQ(select_error(descriptor("prod-1")), "Clé de signature inconnue.");

    // A list: only the second names the key; a record listing the key twice counts once.
    HostTrust twice = custom;
    // The record is changed without resign() and is still returned below, so selection matches key
    // ids and leaves signatures alone.
    twice.document.keys.push_back(twice.document.keys[0]);
    write_trust_file("[" + compact(production) + "," + compact(twice) + "]");
    EXPECT_EQ(select_host_trust(config, descriptor("mine"), anchors).value().trust, twice);
    // Both records name "mine", one once and one twice. Records are what count, so this makes two
    // matches, while the list before it had one.
    write_trust_file("[" + compact(custom) + "," + compact(twice) + "]");
    EXPECT_EQ(select_error(descriptor("mine")), "Configuration de confiance ambiguë.");

    // An empty list is a valid file that names no key. It does not bring the built-in records
    // back.
    write_trust_file("[]");
    EXPECT_EQ(select_error(descriptor("mine")), "Clé de signature inconnue.");
    write_trust_file(R"({"other":1})");
    EXPECT_EQ(select_error(descriptor("mine")), "Clés publiques hôte invalides.");
    // 1'048'577 is one byte more than 2^20. Spaces alone are no JSON either, so the size message
    // shows that the length is checked before parsing.
    write_trust_file(std::string(1'048'577, ' '));
    EXPECT_EQ(select_error(descriptor("mine")), platform::text::too_large);
    // The file has to go first, because a folder cannot be created where a regular file stands.
    fs::remove(config.trust_path);
    fs::create_directories(config.trust_path);
    EXPECT_NE(select_error(descriptor("mine")), "selected");
}

TEST_F(TrustSelection, LinkedTrustFileIsRefusedAndADanglingOneCountsAsAbsent) {
    const fs::path real = dir / "elsewhere.json";
    std::ofstream(real, std::ios::binary) << compact(production);
    fs::create_directories(config.data_dir);
    fs::create_symlink(real, config.trust_path);
    // The target holds a perfectly good record, so the refusal is due to the link alone.
    EXPECT_EQ(select_error(descriptor("prod-1")), platform::text::link_refused);
    // Removing the target leaves the link in place, pointing at nothing. The built-in production
    // record is then used, and it has "prod-1".
    fs::remove(real);
    EXPECT_EQ(select_error(descriptor("prod-1")), "selected");
}

TEST_F(TrustSelection, PinnedBytesDoNotDependOnTheTrustFileLayout) {
    write_trust_file(compact(production));
    auto from_compact = select_host_trust(config, descriptor("prod-1"), anchors).value();
    // Leading blanks and a trailing CR LF surround the same record in its other layout.
    write_trust_file("\n  " + write_host_trust_pretty(production) + "\r\n");
    auto from_pretty = select_host_trust(config, descriptor("prod-1"), anchors).value();
    EXPECT_EQ(from_compact.json, from_pretty.json);
    // A pinned file is named by the hash of its bytes, so equal paths mean that the two layouts
    // share one cache entry.
    EXPECT_EQ(pin_trust_document(config, from_compact.json).value(),
              pin_trust_document(config, from_pretty.json).value());
}

TEST_F(TrustSelection, PrettyFormThatOutgrowsTheCacheLimitIsNotSelected) {
    // Within the trust file's limit in compact array form, past the trust cache's limit once pretty.
    HostTrust big = production;
    // The keys are filler: 44 characters is the base64 length of 32 bytes, and the ids differ. The
    // real "prod-1" stays in front of them.
    for (int i = 0; i < 6000; ++i)
        big.document.keys.push_back(TrustKey{"k" + std::to_string(i), std::string(44, 'A'), 0, 1, false});
    std::string keys = "[";
    for (std::size_t i = 0; i < big.document.keys.size(); ++i) {
        const auto& k = big.document.keys[i];
        // Fields are given by position instead of by name. An entry such as k1234 takes 67 bytes
        // with its comma, so 6000 of them come to about 400,000 bytes, well below 2^20.
        keys += (i ? ",[\"" : "[\"") + k.id + "\",\"" + k.public_key_base64 + "\"," +
                std::to_string(k.not_before) + "," + std::to_string(k.expires) + "," +
                (k.revoked ? "true" : "false") + "]";
    }
    keys += "]";
    const auto& d = big.document;
    // The outer array is one record by position, not a list of records: root, document, then the
    // minimum version 1. The document's fields follow in the order in which signed_keys() fills
    // them.
    const std::string text = "[" + write_root_key_compact(big.root) + ",[1," + std::to_string(d.version) +
                             "," + std::to_string(d.issued_at) + "," + std::to_string(d.expires) + ",\"" +
                             d.root_key_id + "\"," + keys + ",\"" + d.signature + "\"],1]";
    // These two assertions guard the premise. If a limit or a writer changes so that the sizes no
    // longer straddle the limits, the test stops here instead of passing or failing for another
    // reason.
    ASSERT_LE(text.size(), kTrustFileMaxBytes);
    ASSERT_GT(write_host_trust_pretty(big).size(), kTrustCacheFileMaxBytes);
    write_trust_file(text);
    // The key is in the list, so the refusal comes from the size of the pretty form. It happens at
    // selection, before a pin could fail on it, and no cache folder is left behind.
    EXPECT_EQ(select_error(descriptor("prod-1")), "Clés publiques invalides.");
    EXPECT_FALSE(fs::exists(config.data_dir / "trust-cache"));
}

TEST_F(TrustSelection, PinWritesOnce) {
    const std::string bytes = write_host_trust_pretty(production);
    auto path = pin_trust_document(config, bytes);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, config.data_dir / "trust-cache" / (sha256_hex(bytes) + ".json"));
    EXPECT_EQ(platform::read_file_limited(*path, kTrustCacheFileMaxBytes).value(), bytes);
    const auto written_at = fs::last_write_time(*path);
    EXPECT_EQ(pin_trust_document(config, bytes).value(), *path);
    // An unchanged write time shows that the second pin found the sound copy and did not rewrite
    // it.
    EXPECT_EQ(fs::last_write_time(*path), written_at);
    EXPECT_EQ(repair_trust_cache(config), 0u);
    // One byte past the limit is refused, so nothing is pinned that the limited read could not
    // give back.
    EXPECT_EQ(pin_trust_document(config, std::string(kTrustCacheFileMaxBytes + 1, 'x')).error(),
              platform::text::too_large);
}

// A cache file is named by the SHA-256 of the bytes it must hold: whatever else stands there is damage on
// the disk, never another trust. The start's sweep and the pin each set it aside (renamed, not followed,
// never deleted) and the pinned copy is written again.
TEST_F(TrustSelection, DamagedCacheCopiesAreSetAsideAndWrittenAgain) {
    const std::string bytes = write_host_trust_pretty(production);
    const fs::path cache = config.data_dir / "trust-cache";
    const fs::path path = cache / (sha256_hex(bytes) + ".json");
    const fs::path outside = dir / "outside.json";
    struct Case {
        const char* damage;
        // Run only after the cache folder has been emptied and created again, since each one
        // writes at the pinned path.
        std::function<void()> make;
        fs::file_type aside_type;
    };
    auto text = [&](std::string content) {
        // The content is captured by copy because the parameter is gone once text() returns. The
        // path is a local of the test and outlives the closures, so a reference is enough.
        return [&, content] { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; };
    };
    // Some of these look harmless. One added space leaves the JSON equal but changes the hash, and
    // the link leads to exactly the right bytes, yet a link is not a copy held by the cache.
    const std::vector<Case> cases = {
        {"garbage", text("\x01\x02 garbage"), fs::file_type::regular},
        {"truncated", text(bytes.substr(0, bytes.size() / 2)), fs::file_type::regular},
        {"empty", text(""), fs::file_type::regular},
        {"another document", text(write_host_trust_pretty(staging.front())), fs::file_type::regular},
        {"one byte more", text(bytes + " "), fs::file_type::regular},
        {"link elsewhere",
         [&] {
             std::ofstream(outside, std::ios::binary | std::ios::trunc) << bytes;
             fs::create_symlink(outside, path);
         },
         fs::file_type::symlink},
        {"folder", [&] { fs::create_directories(path / "x"); }, fs::file_type::directory},
    };
    auto asides = [&] {
        std::vector<fs::path> out;
        // The set-aside name is the pinned file's name plus ".damaged-" and a suffix that the test
        // leaves open.
        for (const auto& entry : fs::directory_iterator(cache))
            if (entry.path().filename().string().starts_with(path.filename().string() + ".damaged-"))
                out.push_back(entry.path());
        return out;
    };
    for (bool by_sweep : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.damage) + (by_sweep ? " (start sweep)" : " (pin)"));
            // Emptying the cache here lets each case expect exactly one set-aside entry.
            fs::remove_all(cache);
            fs::create_directories(cache);
            c.make();
            // With the sweep first, the pin below finds the place free and only writes. Without
            // it, the pin must set the damage aside itself.
            if (by_sweep) EXPECT_EQ(repair_trust_cache(config), 1u);
            auto pinned = pin_trust_document(config, bytes);
            ASSERT_TRUE(pinned) << pinned.error();
            EXPECT_EQ(platform::read_file_limited(*pinned, kTrustCacheFileMaxBytes).value(), bytes);
            const auto aside = asides();
            ASSERT_EQ(aside.size(), 1u);
            // symlink_status looks at the entry itself. A link must still be a link afterwards,
            // which shows that it was renamed and not followed.
            EXPECT_EQ(fs::symlink_status(aside.front()).type(), c.aside_type);
            // The set-aside entry is still in the folder, but it is not counted again, and the new
            // copy is sound.
            EXPECT_EQ(repair_trust_cache(config), 0u) << "told once";
        }
    }
    // The link's target still has its bytes, so nothing was written or moved through the link.
    EXPECT_EQ(platform::read_file_limited(outside, kTrustCacheFileMaxBytes).value(), bytes);
    // Files of other names are not the cache's.
    std::ofstream(cache / "lisez-moi.txt") << "x";
    EXPECT_EQ(repair_trust_cache(config), 0u);
}

namespace {
// The hook is a plain function and cannot capture anything, so the errno to report is passed
// through this variable.
int g_read_errno = 0;
int fail_reads(std::string_view operation, const platform::Path&) {
    return operation == "read" ? g_read_errno : 0;
}
} // namespace

// A copy the disk will not give for a moment (permissions, I/O) is no proof of damage: the start's sweep
// leaves it, the pin answers with the disk's message, and both find it sound once the disk is back.
TEST_F(TrustSelection, ACopyThatCannotBeReadNowIsLeftWhereItIs) {
    const std::string bytes = write_host_trust_pretty(production);
    const fs::path path = pin_trust_document(config, bytes).value();
    for (int error : {EACCES, EIO}) {
        SCOPED_TRACE(error);
        g_read_errno = error;
        platform::set_disk_fault_hook(&fail_reads);
        EXPECT_EQ(repair_trust_cache(config), 0u);
        auto pinned = pin_trust_document(config, bytes);
        // The hook is removed before the assertions. A fatal one leaves the test at once, and
        // later tests would then run with failing reads.
        platform::set_disk_fault_hook(nullptr);
        ASSERT_FALSE(pinned);
        EXPECT_EQ(pinned.error(), platform::text::unreadable);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path()))
            ++entries;
        // The pinned file is alone in the folder: no set-aside entry and no leftover from an
        // attempt to write.
        EXPECT_EQ(entries, 1u) << "nothing set aside";
        EXPECT_EQ(pin_trust_document(config, bytes).value(), path);
        EXPECT_EQ(platform::read_file_limited(path, kTrustCacheFileMaxBytes).value(), bytes);
    }
}

TEST_F(TrustSelection, ConcurrentPinsOfOneDocumentAgree) {
    const std::string bytes = write_host_trust_pretty(production);
    // The vector has its full size before the threads start and is not resized, so each thread can
    // write its own element without a lock.
    std::vector<std::expected<fs::path, std::string>> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] { result = pin_trust_document(config, bytes); });
    // All threads must have ended before the results are read.
    for (auto& t : threads)
        t.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(platform::read_file_limited(*result, kTrustCacheFileMaxBytes).value(), bytes);
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(config.data_dir / "trust-cache"))
        ++files;
    // One file means that the eight pins shared a single copy, left no temporary file and set
    // nothing aside.
    EXPECT_EQ(files, 1u);
}

TEST_F(TrustSelection, ALinkOrAFileInPlaceOfTheCacheFolderIsSetAside) {
    for (bool link : {true, false}) {
        // remove_all deletes a link without following it, so the second round starts clean and the
        // first round's target folder stays.
        fs::remove_all(config.data_dir);
        fs::create_directories(config.data_dir);
        fs::create_directories(dir / "other");
        if (link)
            fs::create_symlink(dir / "other", config.data_dir / "trust-cache");
        else
            std::ofstream(config.data_dir / "trust-cache") << "x";
        EXPECT_EQ(repair_trust_cache(config), 1u);
        // Pinning works on bytes and does not ask for a trust record, so a short text is enough to
        // make it create the folder.
        ASSERT_TRUE(pin_trust_document(config, "{}"));
        // If the link had been followed, the pinned file would have ended up in this folder.
        EXPECT_TRUE(fs::is_empty(dir / "other"));
        std::size_t aside = 0;
        for (const auto& entry : fs::directory_iterator(config.data_dir))
            if (entry.path().filename().string().starts_with("trust-cache.damaged-")) ++aside;
        EXPECT_EQ(aside, 1u);
    }
}

// Two processes meeting one damaged copy at once: the first stops just before it sets the copy aside
// while the second runs, up to its end or until it waits for the first. Neither may set aside a sound
// copy, and no pin may fail for a copy the other moved away.
namespace race {
// The hook is a plain function, so its state lives here. The mutex guards the thread id and both
// flags.
std::mutex mutex;
std::condition_variable changed;
std::thread::id paused_thread;
bool paused = false;
bool released = false;

void pause_first_set_aside(std::string_view point) {
    std::unique_lock lock(mutex);
    // Only the chosen thread stops, and only the first time it reaches this point. The second
    // thread, and later calls of the first, pass straight through.
    if (point != "set_aside" || std::this_thread::get_id() != paused_thread || paused) return;
    paused = true;
    changed.notify_all();
    // Waiting gives up the mutex, so the test can set the flag. The predicate covers spurious
    // wakeups and a release that comes before the wait.
    changed.wait(lock, [] { return released; });
}

// Whether a process waits for the flock of the file with this inode (a "->" line of /proc/locks).
bool flock_waited_for(ino_t inode) {
    std::ifstream locks("/proc/locks");
    // The colon and the blank delimit the whole number: inode 12 gives ":12 ", which matches
    // neither ":112 " nor ":123 ".
    const std::string suffix = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(suffix) != std::string::npos) return true;
    return false;
}
} // namespace race

TEST_F(TrustSelection, TwoProcessesMeetingOneDamagedCopy) {
    const std::string bytes = write_host_trust_pretty(production);
    const fs::path cache = config.data_dir / "trust-cache";
    const fs::path path = cache / (sha256_hex(bytes) + ".json");
    const std::string damaged = bytes.substr(0, bytes.size() / 2);
    // Two threads can play the two processes because a flock belongs to an open file description:
    // separate opens of the lock file exclude each other even within one process.
    enum class Step { Repair, Pin };
    auto run = [&](Step step) -> std::expected<void, std::string> {
        if (step == Step::Repair) {
            (void)repair_trust_cache(config);
            return {};
        }
        auto pinned = pin_trust_document(config, bytes);
        if (!pinned) return std::unexpected(pinned.error());
        return {};
    };
    const std::vector<std::pair<Step, Step>> cases = {{Step::Repair, Step::Pin},
                                                      {Step::Pin, Step::Repair},
                                                      {Step::Pin, Step::Pin},
                                                      {Step::Repair, Step::Repair}};
    platform::set_write_point_hook(race::pause_first_set_aside);
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(std::string(first == Step::Repair ? "repair" : "pin") + " then " +
                     (second == Step::Repair ? "repair" : "pin"));
        fs::remove_all(config.data_dir);
        fs::create_directories(cache);
        std::ofstream(path, std::ios::binary) << damaged;
        {
            std::lock_guard lock(race::mutex);
            // Both flags must be cleared before the first thread starts, or it would run through
            // without stopping.
            race::paused = race::released = false;
        }
        std::expected<void, std::string> first_result, second_result;
        std::atomic<bool> second_done = false;
        std::thread a([&] {
            {
                std::lock_guard lock(race::mutex);
                // Set by the thread itself before it runs its step, so the hook already knows the
                // id when it is called. The second thread starts while this one is alive and so
                // has another id.
                race::paused_thread = std::this_thread::get_id();
            }
            first_result = run(first);
        });
        {
            std::unique_lock lock(race::mutex);
            // The second thread starts only once the first has judged the copy and stands right
            // before moving it. That is the moment the test is about.
            race::changed.wait(lock, [] { return race::paused; });
        }
        std::thread b([&] {
            second_result = run(second);
            second_done = true;
        });
        struct stat lock_file {};
        // The second thread either finishes or blocks on the lock file, and in both cases it can
        // go no further on its own. Releasing the first one earlier would let the race go
        // untested. While no lock file exists, the loop just waits for the end.
        while (!second_done && !(::stat((config.data_dir / "trust-cache.lock").c_str(), &lock_file) == 0 &&
                                 race::flock_waited_for(lock_file.st_ino)))
            std::this_thread::yield();
        {
            std::lock_guard lock(race::mutex);
            race::released = true;
        }
        race::changed.notify_all();
        a.join();
        b.join();
        EXPECT_TRUE(first_result) << first_result.error();
        EXPECT_TRUE(second_result) << second_result.error();
        auto named = [&](const std::expected<std::string, platform::Message>& held) -> std::string {
            return !held              ? "unreadable"
                   : *held == bytes   ? "the sound copy"
                   : *held == damaged ? "the damaged copy"
                                      : "other";
        };
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(cache))
            if (entry.path().filename().string().starts_with(path.filename().string() + ".damaged-"))
                aside.push_back(named(platform::read_file_limited(entry.path(), kTrustCacheFileMaxBytes)));
        // A second entry, or one with the sound bytes, would mean that one side moved away what
        // the other had just written.
        EXPECT_EQ(aside, std::vector<std::string>{"the damaged copy"}) << "only the damaged copy goes aside";
        // Two sweeps write no new copy, so the pinned path is checked only when a pin took part.
        if (first == Step::Pin || second == Step::Pin) {
            EXPECT_EQ(named(platform::read_file_limited(path, kTrustCacheFileMaxBytes)), "the sound copy");
        }
    }
    // The hook points at state shared by the whole test program, so it must not stay installed for
    // later tests.
    platform::set_write_point_hook(nullptr);
}

} // namespace
} // namespace nembra::verify
