// The compiled-module cache: what it keys entries by, what happens to entries that do not load, and that
// code loaded from it is still metered and interruptible like freshly compiled code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <wasmtime.hh>

#include "core/host_hooks.hpp"
#include "pack/module_features.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/guest_runtime.hpp"
#include "runtime/module_cache.hpp"
#include "verify/primitives.hpp"

namespace nembra::runtime {
namespace {

namespace fs = std::filesystem;
using core::CoreError;
using testing::tool_bytes;

// Creates its directory on construction and deletes the whole tree on scope exit, so a test that
// stops at a failed ASSERT still cleans up.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six trailing X characters in place, so the pattern has to be a
        // writable string of its own. The returned pointer refers to that buffer, which is why the
        // result is copied into path_ before pattern goes away.
        std::string pattern = (fs::temp_directory_path() / "nembra-module-cache-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::uint8_t> wat(std::string_view text) {
    return wasmtime::wat2wasm(text).unwrap();
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, std::string_view bytes) {
    // Truncation matters when something is already there: without it a shorter text would leave
    // the tail of the old content behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An engine as make_engine builds it, with one setting changed.
wasmtime::Engine engine_with(const std::function<void(wasmtime::Config&)>& change) {
    wasmtime::Config config;
    pack::apply_module_features(config);
    config.consume_fuel(true);
    config.epoch_interruption(true);
    // The change runs last so that it wins over the settings above. With consume_fuel(false), for
    // example, the true set earlier is overridden and fuel ends up off while epoch interruption
    // stays on.
    change(config);
    return wasmtime::Engine(std::move(config));
}

std::string fp(wasmtime::Engine& engine) {
    return engine_fingerprint(engine).value();
}

// 64 characters, the length of a SHA-256 digest in hex, which is the form of package key that the
// runtime test further down computes.
const std::string kPackage = std::string(64, 'a');
const std::string kOtherPackage = std::string(64, 'b');

TEST(ModuleCache, EntriesAreKeyedByPackageAndEngine) {
    // Two engines built separately must yield the same fingerprint. If anything specific to one
    // instance leaked into it, an entry written by one runtime would not be found by the next.
    auto engine = make_engine().value();
    auto same = make_engine().value();
    auto fingerprint = engine_fingerprint(engine).value();
    EXPECT_EQ(fingerprint, engine_fingerprint(same).value());

    struct Case {
        const char* name;
        std::function<void(wasmtime::Config&)> change;
    };
    const Case cases[] = {
        {"fuel off", [](wasmtime::Config& c) { c.consume_fuel(false); }},
        {"epochs off", [](wasmtime::Config& c) { c.epoch_interruption(false); }},
        {"another optimisation level",
         [](wasmtime::Config& c) { c.cranelift_opt_level(wasmtime::OptLevel::None); }},
        {"a compiler flag", [](wasmtime::Config& c) { c.cranelift_nan_canonicalization(true); }},
        {"a feature", [](wasmtime::Config& c) { c.wasm_wide_arithmetic(false); }},
    };
    // This test only asks for paths and loads nothing, so the folder does not have to exist.
    ModuleCache cache("/nowhere");
    const auto entry = cache.entry_path(kPackage, fingerprint);
    EXPECT_NE(entry, cache.entry_path(kOtherPackage, fingerprint));
    for (const auto& c : cases) {
        auto other = engine_with(c.change);
        auto other_fingerprint = engine_fingerprint(other);
        ASSERT_TRUE(other_fingerprint) << c.name;
        // Both halves are needed: the fingerprint has to notice the changed setting, and the path
        // has to depend on the fingerprint. Otherwise two configurations would share one entry.
        EXPECT_NE(*other_fingerprint, fingerprint) << c.name;
        EXPECT_NE(cache.entry_path(kPackage, *other_fingerprint), entry) << c.name;
    }
}

TEST(ModuleCache, CompilesOnceThenLoadsTheKeptCode) {
    TempFolder folder;
    ModuleCache cache(folder.path() / "nembra" / "modules"); // made on first use
    auto engine = make_engine().value();
    const auto echo = tool_bytes("echo");

    // The caller supplies the fingerprint along with the engine, so the two must belong together;
    // the fp helper computes it from the same engine in each call.
    auto first = cache.load_or_compile(engine, fp(engine), kPackage, echo);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source, ModuleSource::Compiled);
    const auto entry = cache.entry_path(kPackage, engine_fingerprint(engine).value());
    ASSERT_TRUE(fs::is_regular_file(entry));
    // The distance from a directory iterator to a default-constructed one, which serves as the
    // end, is the number of names in the folder. It must be exactly 1, the entry itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.folder()), fs::directory_iterator()), 1)
        << "no temporary file is left beside the entry";

    // A new engine of the same configuration (each runtime has its own) takes the entry.
    auto next_engine = make_engine().value();
    auto second = cache.load_or_compile(next_engine, fp(next_engine), kPackage, echo);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->source, ModuleSource::Cached);
    // The Cached label alone would not show that the code works, so the loaded module is
    // instantiated and has to answer an Init message. The deadline is absolute, here 30'000 ms
    // from now.
    auto guest = instantiate_module(next_engine, second->module, ImportBinding{});
    ASSERT_TRUE(guest);
    auto reply =
        call_dispatch(**guest, testing::encoded(1, core::MessageKind::Init), testing::now_ms() + 30'000);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(reply->ok);

    // Another package, or the same one under another engine, never takes it.
    EXPECT_EQ(cache.load_or_compile(next_engine, fp(next_engine), kOtherPackage, echo)->source,
              ModuleSource::Compiled);
    auto no_fuel = engine_with([](wasmtime::Config& c) { c.consume_fuel(false); });
    EXPECT_EQ(cache.load_or_compile(no_fuel, fp(no_fuel), kPackage, echo)->source, ModuleSource::Compiled);
    // Asks again with the first engine: the compiles for another package and for the engine
    // without fuel must not have displaced the original entry.
    EXPECT_EQ(cache.load_or_compile(engine, fp(engine), kPackage, echo)->source, ModuleSource::Cached);
}

TEST(ModuleCache, EntryThatDoesNotLoadIsReplaced) {
    const auto echo = tool_bytes("echo");
    auto engine = make_engine().value();
    const auto fingerprint = engine_fingerprint(engine).value();

    // The real entry, to damage.
    TempFolder reference;
    ModuleCache reference_cache(reference.path());
    ASSERT_TRUE(reference_cache.load_or_compile(engine, fp(engine), kPackage, echo));
    const std::string good = read_all(reference_cache.entry_path(kPackage, fingerprint));
    // Makes sure there is real content to damage: flipping byte 4 stays in range, and half of the
    // file is still not empty.
    ASSERT_GT(good.size(), 64u);
    // What a configuration that the key does not see would have written: wasmtime refuses it itself.
    auto no_fuel = engine_with([](wasmtime::Config& c) { c.consume_fuel(false); });
    // The span is over non-const bytes, hence the const_cast on the const vector. The module is
    // compiled directly, not through a cache, so its serialized form can later be planted under a
    // key that belongs to the normal engine.
    auto foreign = wasmtime::Module::compile(
                       no_fuel, wasmtime::Span<uint8_t>(const_cast<std::uint8_t*>(echo.data()), echo.size()))
                       .unwrap()
                       .serialize()
                       .unwrap();
    std::string flipped = good;
    // Flips a single bit and keeps the length, so the size of the file gives nothing away. A
    // 64-bit class, stored as 2, becomes 0x42, which is no ELF class.
    flipped[4] ^= 0x40; // the ELF class byte

    struct Case {
        const char* name;
        // Puts something unusable at the exact path where the cache will look, before its first
        // lookup.
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"empty file", [](const fs::path& p) { write_all(p, ""); }},
        {"not a compiled module", [](const fs::path& p) { write_all(p, "\0asm\x01\0\0\0"); }},
        {"cut short",
         [&](const fs::path& p) { write_all(p, std::string_view(good).substr(0, good.size() / 2)); }},
        {"damaged header", [&](const fs::path& p) { write_all(p, flipped); }},
        {"another engine's code",
         [&](const fs::path& p) {
             // The braces build a view from pointer and length. Serialized code contains zero
             // bytes, so a length found by searching for a terminator would cut it short.
             write_all(p, {reinterpret_cast<const char*>(foreign.data()), foreign.size()});
         }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a link to a good entry",
         [&](const fs::path& p) {
             // The link points at an entry that would load if it were followed. A Recompiled
             // result therefore shows that being a link is itself the reason to reject it.
             fs::create_symlink(reference_cache.entry_path(kPackage, fingerprint), p);
         }},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, so an entry repaired in one case cannot satisfy the
        // lookup of the next.
        TempFolder folder;
        ModuleCache cache(folder.path());
        const auto entry = cache.entry_path(kPackage, fingerprint);
        c.plant(entry);
        auto loaded = cache.load_or_compile(engine, fp(engine), kPackage, echo);
        ASSERT_TRUE(loaded) << c.name;
        if (fs::is_directory(entry)) {
            // A folder is not removed; the module is simply compiled each time.
            EXPECT_EQ(loaded->source, ModuleSource::Recompiled) << c.name;
            continue;
        }
        // Recompiled is distinct from Compiled: something was at the path but could not be used,
        // whereas Compiled is what the earlier test gets when nothing was there.
        EXPECT_EQ(loaded->source, ModuleSource::Recompiled) << c.name;
        EXPECT_FALSE(fs::is_symlink(entry)) << c.name;
        // Comparing with the reference bytes relies on compilation being repeatable: the same
        // module under the same configuration has to serialize to identical bytes.
        EXPECT_EQ(read_all(entry), good) << c.name;
        // The second lookup shows that the replacement is usable, not merely present.
        EXPECT_EQ(cache.load_or_compile(engine, fp(engine), kPackage, echo)->source, ModuleSource::Cached)
            << c.name;
    }
    EXPECT_EQ(read_all(reference_cache.entry_path(kPackage, fingerprint)), good)
        << "a link is never followed";
}

TEST(ModuleCache, UnwritableFolderOnlyCostsTheCompile) {
    TempFolder folder;
    // A regular file stands where a parent folder would be needed, so creating the cache folder
    // fails whatever rights the user has. Removing write permission would not stop a test run as
    // root.
    write_all(folder.path() / "file", "x");
    ModuleCache cache(folder.path() / "file" / "modules");
    auto engine = make_engine().value();
    // Two rounds, because the second would report Cached if the first had managed to keep
    // anything.
    for (int i = 0; i < 2; ++i) {
        auto loaded = cache.load_or_compile(engine, fp(engine), kPackage, tool_bytes("echo"));
        ASSERT_TRUE(loaded);
        EXPECT_NE(loaded->source, ModuleSource::Cached);
    }
    // A valid eight-byte header, magic and version 1, followed by 0xff, which is not a section id
    // and has no size after it. Such a module cannot compile.
    const std::vector<std::uint8_t> invalid = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0xff};
    auto refused = cache.load_or_compile(engine, fp(engine), kOtherPackage, invalid);
    ASSERT_FALSE(refused);
    // Failing to keep the code is tolerated, but failing to compile it is not: the error reaches
    // the caller, as GuestCrash.
    EXPECT_EQ(refused.error().kind(), CoreError::GuestCrash);
}

TEST(ModuleCache, CachedCodeStillRunsOutOfFuelAndStopsAtItsDeadline) {
    TempFolder folder;
    ModuleCache cache(folder.path());
    // The branch targets the start of the loop, so the function has no way to finish by itself. A
    // call can end only through a trap.
    const auto spin = wat(R"((module (func (export "spin") (loop (br 0)))))");
    {
        auto engine = make_engine().value();
        // The engine that compiled the module goes out of scope with this block, before the engine
        // that takes the entry is made.
        ASSERT_EQ(cache.load_or_compile(engine, fp(engine), kPackage, spin)->source, ModuleSource::Compiled);
    }
    auto engine = make_engine().value();
    auto cached = cache.load_or_compile(engine, fp(engine), kPackage, spin);
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->source, ModuleSource::Cached);

    struct Case {
        const char* name;
        std::uint64_t fuel;
        bool deadline_passed;
        wasmtime_trap_code_enum expected;
    };
    // Each case leaves one limit able to fire. With 10'000 units of fuel the epoch deadline is a
    // million ticks away; with the deadline passed, kGuestFuel has to outlast the loop until its
    // first epoch check.
    const Case cases[] = {
        {"fuel runs out", 10'000, false, WASMTIME_TRAP_CODE_OUT_OF_FUEL},
        {"epoch deadline passes", kGuestFuel, true, WASMTIME_TRAP_CODE_INTERRUPT},
    };
    for (const auto& c : cases) {
        // Fuel and the epoch deadline belong to the store, so a fresh one per case keeps the first
        // case's spent fuel out of the second.
        wasmtime::Store store = make_guest_store(engine);
        auto cx = store.context();
        ASSERT_TRUE(cx.set_fuel(c.fuel));
        // The deadline counts from the engine's current epoch. At epoch 0 a value of 1 means the
        // deadline is epoch 1, and the two increments below bring the engine to 2, past it.
        cx.set_epoch_deadline(c.deadline_passed ? 1 : 1'000'000);
        auto instance =
            wasmtime::Instance::create(cx, cached->module, std::vector<wasmtime::Extern>{}).unwrap();
        // The ticks happen on this thread before the call, so the interrupt does not depend on a
        // timer or on how fast the loop runs.
        if (c.deadline_passed) {
            engine.increment_epoch();
            engine.increment_epoch();
        }
        auto func = std::get<wasmtime::Func>(*instance.get(cx, "spin"));
        auto result = func.call(cx, std::vector<wasmtime::Val>{});
        ASSERT_FALSE(result) << c.name;
        auto error = result.err();
        // The error holds either a trap or a plain engine error. The two assertions that follow
        // separate those, and a trap without a code, before the code is read.
        auto* trap = std::get_if<wasmtime::Trap>(&error.data);
        ASSERT_NE(trap, nullptr) << c.name;
        ASSERT_TRUE(trap->code()) << c.name;
        EXPECT_EQ(*trap->code(), c.expected) << c.name;
        // The trap codes differ, but both are classified as Timeout, so callers of the runtime
        // need to handle a single kind.
        EXPECT_EQ(classify_engine_error(*trap), CoreError::Timeout) << c.name;
    }
}

TEST(ModuleCache, RuntimeStartsFromTheCacheOnlyAfterThePackageChecks) {
    TempFolder folder;
    auto cache = std::make_shared<const ModuleCache>(folder.path());
    auto artifact = std::make_shared<core::VerifiedArtifact>(testing::make_artifact(tool_bytes("scripted")));
    auto engine = make_engine().value();
    // The key is the SHA-256 of the package bytes, not of the module inside. Finding a file at
    // this path after a start confirms that start_runtime derives the same key.
    const auto entry = cache->entry_path(verify::sha256_hex(verify::ByteView(artifact->package)),
                                         engine_fingerprint(engine).value());

    // The first start finds an empty folder and the second finds the entry already written. Both
    // have to start and both have to stop the loop.
    for (int open = 0; open < 2; ++open) {
        // The cache is shared between the rounds, while each runtime gets a queue of its own.
        auto pending = start_runtime(std::make_shared<GuestQueue>(), artifact, cache);
        auto started = testing::block_on(*pending);
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_TRUE(fs::is_regular_file(entry));
        // A loop in cached code still ends at the call's deadline.
        auto call =
            (*started)->call_guest(testing::encoded(1, core::MessageKind::ActionInvoke, {{"script", "loop"}}),
                                   testing::now_ms() + 50);
        auto reply = testing::block_on(*call);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), CoreError::Timeout);
    }

    // The same package bytes under records they do not match are refused as before, entry or not.
    auto bad = std::make_shared<core::VerifiedArtifact>(*artifact);
    bad->manifest.version = "9.9.9";
    // The pending start is a temporary that lives until the end of this full expression, which
    // covers the wait in block_on.
    auto refused = testing::block_on(*start_runtime(std::make_shared<GuestQueue>(), bad, cache));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::IntegrityError);
}

TEST(ModuleCache, UserFolderFollowsTheCacheHome) {
    struct Case {
        // An empty optional stands for a variable that is not set, which is a different case from
        // one set to an empty string.
        std::optional<std::string> xdg, home;
        std::optional<fs::path> expected;
    };
    // An absolute XDG_CACHE_HOME wins. Relative, empty or unset, it gives way to .cache under
    // HOME, and when HOME is relative or unset too there is no folder at all.
    const Case cases[] = {
        {"/x/cache", "/home/u", fs::path("/x/cache/nembra/modules")},
        {"relative", "/home/u", fs::path("/home/u/.cache/nembra/modules")},
        {"", "/home/u", fs::path("/home/u/.cache/nembra/modules")},
        {std::nullopt, "/home/u", fs::path("/home/u/.cache/nembra/modules")},
        {std::nullopt, "home", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The folder function reads variables through this lookup, so the cases run without
        // changing the environment of the test process.
        auto env = [&](std::string_view name) -> std::optional<std::string> {
            return name == "XDG_CACHE_HOME" ? c.xdg : name == "HOME" ? c.home : std::nullopt;
        };
        EXPECT_EQ(user_module_cache_folder(env), c.expected)
            << c.xdg.value_or("-") << " " << c.home.value_or("-");
    }
}

} // namespace
} // namespace nembra::runtime
