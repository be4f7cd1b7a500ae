// What users wait for when a tool opens and when it answers: opening the echo tool (package checks,
// compile or compiled-module cache, instantiate, init, first render) and one call round trip.
// compare_with_node.mjs prints these beside node's WebAssembly.instantiate and one export call on the same
// module. The BM_Large benchmarks start a module of 100,000 functions, and abandon such a start while it
// compiles (run them alone: --benchmark_filter=BM_Large).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <wasmtime.hh>

#include "core/host_hooks.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "pack/content.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/guest_runtime.hpp"
#include "runtime/module_cache.hpp"
#include "verify/primitives.hpp"

namespace nembra::runtime {
namespace {

using testing::block_on;

// The artifact as a package verification leaves it: its SHA-256 and the entries it read kept, so that
// opening does not read the archive again.
core::VerifiedArtifact as_verified(core::VerifiedArtifact artifact) {
    auto read = pack::read_package_entries(artifact.package).value();
    artifact.package_sha256 = verify::sha256_hex(verify::ByteView(artifact.package));
    artifact.entries = core::VerifiedEntries{std::move(read.manifest), std::move(read.contract), 0, 0,
                                             std::move(read.module)};
    return artifact;
}

const core::VerifiedArtifact& echo_artifact() {
    static const core::VerifiedArtifact artifact =
        as_verified(testing::make_artifact(testing::tool_bytes("echo")));
    return artifact;
}

// A compiled-module cache in a folder of its own, removed at the end of the run.
class BenchCache {
public:
    BenchCache() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nembra-bench-cache-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        cache_ = std::make_shared<const ModuleCache>(folder_);
    }
    ~BenchCache() { std::filesystem::remove_all(folder_); }
    std::shared_ptr<const ModuleCache> cache() const { return cache_; }

private:
    std::filesystem::path folder_;
    std::shared_ptr<const ModuleCache> cache_;
};

// The module with a custom section holding `n`: other bytes, the same code.
std::vector<std::uint8_t> unique_module(std::vector<std::uint8_t> module, std::uint64_t n) {
    const std::string name = "unique";
    module.push_back(0x00);
    module.push_back(static_cast<std::uint8_t>(1 + name.size() + 8));
    module.push_back(static_cast<std::uint8_t>(name.size()));
    module.insert(module.end(), name.begin(), name.end());
    for (int i = 0; i < 8; ++i)
        module.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    return module;
}

bool open_and_close(core::Core& core, const core::VerifiedArtifact& artifact) {
    auto instance = core::start_instance(core, artifact);
    if (!instance) return false;
    auto first = core::initialize_instance(core, *instance);
    benchmark::DoNotOptimize(first);
    bool ok = first.has_value();
    if (ok) (void)core::shutdown_instance(core, *instance);
    return ok;
}

// Package checks, engine, threads, compile, instantiate, then init and the first render through the core.
void BM_OpenTool(benchmark::State& state) {
    for (auto _ : state) {
        core::Core core(core::system_host_hooks(), std::make_shared<WasmGuestStarter>());
        auto instance = core::start_instance(core, echo_artifact());
        auto first = core::initialize_instance(core, *instance);
        benchmark::DoNotOptimize(first);
        state.PauseTiming();
        if (!first) state.SkipWithError("open failed");
        (void)core::shutdown_instance(core, *instance);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenTool)->Unit(benchmark::kMillisecond);

// Opening a tool opened before: the compiled module comes from the cache.
void BM_ReopenTool(benchmark::State& state) {
    BenchCache cache;
    core::Core warm(core::system_host_hooks(), std::make_shared<WasmGuestStarter>(cache.cache()));
    if (!open_and_close(warm, echo_artifact())) state.SkipWithError("open failed");
    for (auto _ : state) {
        core::Core core(core::system_host_hooks(), std::make_shared<WasmGuestStarter>(cache.cache()));
        if (!open_and_close(core, echo_artifact())) state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_ReopenTool)->Unit(benchmark::kMillisecond);

// Opening a tool for the first time, with the cache on: a package never seen, so the module is compiled
// (on all cores) and its compiled form written to the cache.
void BM_FirstOpen(benchmark::State& state) {
    BenchCache cache;
    const auto echo = testing::tool_bytes("echo");
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto artifact = as_verified(testing::make_artifact(unique_module(echo, ++n)));
        state.ResumeTiming();
        core::Core core(core::system_host_hooks(), std::make_shared<WasmGuestStarter>(cache.cache()));
        if (!open_and_close(core, artifact)) state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_FirstOpen)->Unit(benchmark::kMillisecond);

// The first open after an install: the install job compiled the new package into the cache
// (fill_module_cache, untimed), so the open loads it as a reopen does.
void BM_FirstOpenAfterInstall(benchmark::State& state) {
    BenchCache cache;
    const auto echo = testing::tool_bytes("echo");
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto artifact = as_verified(testing::make_artifact(unique_module(echo, ++n)));
        auto filled = fill_module_cache(artifact, *cache.cache());
        if (!filled || *filled != ModuleSource::Compiled) state.SkipWithError("install compile failed");
        // The user's click comes later: by then the compile's worker threads, which spin a while after
        // their work, have gone idle (timed right after it, the open shares the cores with them).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
        core::Core core(core::system_host_hooks(), std::make_shared<WasmGuestStarter>(cache.cache()));
        if (!open_and_close(core, artifact)) state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_FirstOpenAfterInstall)->Unit(benchmark::kMillisecond);

// What the install job adds for that: checks, engine and compile of a new package into the cache.
void BM_InstallCompileIntoCache(benchmark::State& state) {
    BenchCache cache;
    const auto echo = testing::tool_bytes("echo");
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto artifact = as_verified(testing::make_artifact(unique_module(echo, ++n)));
        state.ResumeTiming();
        auto filled = fill_module_cache(artifact, *cache.cache());
        if (!filled) state.SkipWithError("install compile failed");
    }
}
BENCHMARK(BM_InstallCompileIntoCache)->Unit(benchmark::kMillisecond);

// The runtime start alone: package checks, engine, both threads, compile and instantiate.
void BM_StartRuntime(benchmark::State& state) {
    auto artifact = std::make_shared<core::VerifiedArtifact>(echo_artifact());
    for (auto _ : state) {
        auto pending = start_runtime(std::make_shared<GuestQueue>(), artifact);
        auto runtime = block_on(*pending);
        state.PauseTiming();
        if (!runtime) state.SkipWithError("start failed");
        runtime = std::unexpected(core::CoreError::Engine);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartRuntime)->Unit(benchmark::kMillisecond);

// The engine part alone, on the same module: compile and instantiate, as node's WebAssembly.instantiate.
void BM_CompileAndInstantiate(benchmark::State& state) {
    auto bytes = testing::tool_bytes("echo");
    for (auto _ : state) {
        auto engine = make_engine();
        auto guest = instantiate_guest(*engine, bytes, ImportBinding{});
        benchmark::DoNotOptimize(guest);
        if (!guest) state.SkipWithError("instantiate failed");
    }
}
BENCHMARK(BM_CompileAndInstantiate)->Unit(benchmark::kMillisecond);

// The engine part on a cache hit: engine, the entry mapped, instantiate.
void BM_CachedLoadAndInstantiate(benchmark::State& state) {
    BenchCache cache;
    auto bytes = testing::tool_bytes("echo");
    const std::string package(64, '0');
    auto fingerprint_engine = make_engine().value();
    const std::string fingerprint = engine_fingerprint(fingerprint_engine).value();
    for (auto _ : state) {
        auto engine = make_engine();
        auto compiled = cache.cache()->load_or_compile(*engine, fingerprint, package, bytes);
        if (!compiled) state.SkipWithError("load failed");
        auto guest = instantiate_module(*engine, compiled->module, ImportBinding{});
        benchmark::DoNotOptimize(guest);
        if (!guest) state.SkipWithError("instantiate failed");
    }
}
BENCHMARK(BM_CachedLoadAndInstantiate)->Unit(benchmark::kMillisecond);

// The engine fingerprint (computed once per process).
void BM_EngineFingerprint(benchmark::State& state) {
    auto engine = make_engine();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine_fingerprint(*engine));
}
BENCHMARK(BM_EngineFingerprint)->Unit(benchmark::kMicrosecond);

// One ui.event round trip: command to the worker, memory exchange, reply decoded and handed back.
void BM_CallRoundTrip(benchmark::State& state) {
    auto pending = start_runtime(std::make_shared<GuestQueue>(),
                                 std::make_shared<core::VerifiedArtifact>(echo_artifact()));
    auto runtime = block_on(*pending);
    if (!runtime) {
        state.SkipWithError("start failed");
        return;
    }
    common::Json event = {{"event_type", "click"}, {"node_key", "go"}, {"value", nullptr}};
    std::uint64_t n = 1;
    for (auto _ : state) {
        auto call = (*runtime)->call_guest(testing::encoded(n++, core::MessageKind::UiEvent, event),
                                           testing::now_ms() + 30'000);
        auto reply = block_on(*call);
        benchmark::DoNotOptimize(reply);
        if (!reply) state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond);

// The same exchange made directly on the worker's side, without the thread hand-over.
void BM_DispatchOnly(benchmark::State& state) {
    auto engine = make_engine();
    auto guest = instantiate_guest(*engine, testing::tool_bytes("echo"), ImportBinding{});
    if (!guest) {
        state.SkipWithError("instantiate failed");
        return;
    }
    common::Json event = {{"event_type", "click"}, {"node_key", "go"}, {"value", nullptr}};
    std::uint64_t n = 1;
    for (auto _ : state) {
        auto reply = call_dispatch(**guest, testing::encoded(n++, core::MessageKind::UiEvent, event),
                                   testing::now_ms() + 30'000);
        benchmark::DoNotOptimize(reply);
        if (!reply) state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_DispatchOnly)->Unit(benchmark::kMicrosecond);

// A tool module with the runtime's interface and 100,000 more small functions.
const core::VerifiedArtifact& large_artifact() {
    static const core::VerifiedArtifact artifact = [] {
        std::string text = R"((module (memory (export "memory") 1 16)
            (func (export "nembra_alloc") (param i32) (result i32) i32.const 0)
            (func (export "nembra_dealloc") (param i32 i32))
            (func (export "nembra_dispatch") (param i32 i32) (result i64) i64.const 0))";
        for (int i = 0; i < 100'000; ++i)
            text += "(func (result i32) i32.const " + std::to_string(i) + ")";
        text += ")";
        return testing::make_artifact(wasmtime::wat2wasm(text).unwrap());
    }();
    return artifact;
}

// Opening it the first time: checks, compile (all cores), instantiate.
void BM_LargeModuleStart(benchmark::State& state) {
    const auto& artifact = large_artifact();
    for (auto _ : state) {
        auto pending =
            start_runtime(std::make_shared<GuestQueue>(), std::make_shared<core::VerifiedArtifact>(artifact));
        auto runtime = block_on(*pending);
        if (!runtime) state.SkipWithError("start failed");
    }
}
BENCHMARK(BM_LargeModuleStart)->Unit(benchmark::kMillisecond)->Iterations(1);

// Abandoning that start half a second in, while the compiler runs: the time until the abandon returns.
// Each round then waits for the abandoned compile to end before the next.
void BM_LargeModuleCancel(benchmark::State& state) {
    auto artifact = std::make_shared<core::VerifiedArtifact>(large_artifact());
    const std::size_t before = testing::thread_count();
    double longest_ms = 0;
    for (auto _ : state) {
        auto pending = start_runtime(std::make_shared<GuestQueue>(), artifact);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto waker = std::make_shared<core::Waker>();
        if (pending->poll(waker)) state.SkipWithError("the start ended before it was abandoned");
        auto begin = std::chrono::steady_clock::now();
        pending.reset();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(took);
        longest_ms = std::max(longest_ms, took * 1000);
        testing::settled_thread_count(before);
        while (testing::thread_count() > before)
            // The user's click comes later: by then the compile's worker threads, which spin a while after
            // their work, have gone idle (timed right after it, the open shares the cores with them).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.counters["longest_ms"] = longest_ms;
}
BENCHMARK(BM_LargeModuleCancel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
} // namespace nembra::runtime
