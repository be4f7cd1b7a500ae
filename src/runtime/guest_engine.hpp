// The engine side of a guest runtime: engine configuration, store limits, instantiating a module with its
// one host import, the memory exchange of one call, and how engine failures become core errors. Everything
// here runs on the runtime's engine worker thread, except make_engine and the tick arithmetic.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include <wasmtime.hh>

#include "core/artifact.hpp"
#include "core/error.hpp"
#include "core/protocol.hpp"
#include "runtime/engine_try.hpp"
#include "runtime/guest_queue.hpp"
#include "runtime/module_cache.hpp"

namespace nembra::runtime {

using core::CoreError;

inline constexpr std::uint64_t kGuestFuel = 100'000'000;
inline constexpr std::uint64_t kLoadEpochTicks = 3000;
inline constexpr std::uint64_t kCancelEpochTicks = 3001; // one past the longest deadline ever set
inline constexpr std::uint64_t kEpochTickMs = 10;
inline constexpr std::uint64_t kMaxCallWindowMs = 30'000;
inline constexpr std::size_t kWorkerStackBytes = 33'554'432;
// The ticker only sleeps and counts. A small stack also keeps both threads' stacks within glibc's cache of
// freed stacks (40 MiB), so a tool's start and end map and unmap no stack.
inline constexpr std::size_t kTickerStackBytes = 262'144;
inline constexpr std::uint64_t kMaxMemoryPages = 1024;
inline constexpr std::int64_t kMaxTableElements = 65'536;

// Engine defaults with the tool modules' feature set (the one the module check validates under), fuel
// metering and epoch interruption.
std::expected<wasmtime::Engine, CoreError> make_engine();

// Epoch deadline of a call: max(1, min(deadline - now, 30,000) / 10) ticks. `deadline_ms` > `now_ms`.
std::uint64_t call_epoch_ticks(std::uint64_t now_ms, std::uint64_t deadline_ms);

// A store of `engine` with the guest limits as its resource limiter: memories up to 64 MiB, tables up to
// 65,536 elements, one instance, one table, one memory; growth past a limit fails (-1), it does not trap.
wasmtime::Store make_guest_store(wasmtime::Engine& engine);

// The three functions a call goes through, with their exact types.
struct DispatchExports {
    wasmtime::TypedFunc<std::int32_t, std::int32_t> alloc;
    wasmtime::TypedFunc<std::tuple<std::int32_t, std::int32_t>, std::tuple<>> dealloc;
    wasmtime::TypedFunc<std::tuple<std::int32_t, std::int32_t>, std::int64_t> dispatch;
};

// A module instance with its store; owned by the worker thread and never shared. An instance's exports
// never change, so they are looked up once, at load, instead of by name on every call.
struct LoadedGuest {
    wasmtime::Store store;
    wasmtime::Instance instance;
    DispatchExports exports;
    std::optional<wasmtime::Memory> memory;
};

// Whether the runtime a load works for has been abandoned. A compile cannot be interrupted, but what comes
// after it can be skipped: the load asks once the store's load deadline is set (an abandon after that
// advances the epoch past it) and, when abandoned, ends with GuestCrash without instantiating.
using AbandonedCheck = std::function<bool()>;

// The engine steps of a load: compile, check imports and the memory export, create the limited store, set
// fuel and the load deadline, link the host import, instantiate (running any start function) and look up
// the three functions with their exact types.
std::expected<std::unique_ptr<LoadedGuest>, CoreError>
instantiate_guest(wasmtime::Engine& engine, std::span<const std::uint8_t> module_bytes, ImportBinding binding,
                  const AbandonedCheck& abandoned = {});
// The same steps after the compile, for a module compiled (or loaded from the cache) by `engine`.
std::expected<std::unique_ptr<LoadedGuest>, CoreError>
instantiate_module(wasmtime::Engine& engine, const wasmtime::Module& module, ImportBinding binding,
                   const AbandonedCheck& abandoned = {});

// load_guest: the package checks (entries, WebAssembly header, packaged manifest and contract against the
// artifact's records, module interface), then instantiate_guest.
// With a cache, the compiled module comes from it (keyed by the package's SHA-256), and only after these
// checks passed.
std::expected<std::unique_ptr<LoadedGuest>, CoreError>
load_guest(const core::VerifiedArtifact& artifact, wasmtime::Engine& engine,
           std::shared_ptr<GuestQueue> queue, std::uint64_t generation, const ModuleCache* cache = nullptr,
           const AbandonedCheck& abandoned = {});

// One call: fresh fuel and an epoch deadline, the request written into the module's memory, dispatch,
// the reply copied out, both blocks released, the reply decoded and correlated. Reads the system clock.
std::expected<core::Reply, CoreError> call_dispatch(LoadedGuest& guest, const core::EncodedRequest& request,
                                                    std::uint64_t deadline_ms);

} // namespace nembra::runtime
