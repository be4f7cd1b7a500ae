// What users wait for when a tool opens and when it answers: opening the echo tool (package checks,
// compile, instantiate, init, first render) and one call round trip. compare_with_node.mjs prints these
// beside node's WebAssembly.instantiate and one export call on the same module.
#include <benchmark/benchmark.h>

#include <wasmtime.hh>

#include "core/host_hooks.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/guest_runtime.hpp"

namespace nembra::runtime {
namespace {

using testing::block_on;

const core::VerifiedArtifact& echo_artifact() {
    static const core::VerifiedArtifact artifact = testing::make_artifact(testing::tool_bytes("echo"));
    return artifact;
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

// One ui.event round trip: command to the worker, memory exchange, reply decoded and handed back.
void BM_CallRoundTrip(benchmark::State& state) {
    auto pending = start_runtime(std::make_shared<GuestQueue>(), std::make_shared<core::VerifiedArtifact>(echo_artifact()));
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

} // namespace
} // namespace nembra::runtime
