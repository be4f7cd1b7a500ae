// One running tool module: its own engine, an engine worker thread (32 MiB stack) that loads the module
// and then serves calls one at a time, and an epoch ticker thread that advances the engine's epoch every
// 10 ms. Implements the core's GuestRuntime and GuestStarter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <wasmtime.hh>

#include "core/artifact.hpp"
#include "core/async.hpp"
#include "core/guest.hpp"
#include "runtime/command_channel.hpp"
#include "runtime/guest_engine.hpp"
#include "runtime/guest_queue.hpp"
#include "runtime/module_cache.hpp"
#include "runtime/thread.hpp"

namespace nembra::runtime {

// Set once, never cleared. Also cuts the ticker's sleep short so that a stopped runtime is joined at once.
class StopFlag {
public:
    void set();
    bool is_set() const { return flag_.load(); }
    // Sleeps for `period`, or less once the flag is set.
    void sleep_for(std::chrono::milliseconds period);

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// What a call hands to the worker.
struct GuestCall {
    core::EncodedRequest request;
    core::OneShot<core::GuestCallResult>::Sender reply;
    std::uint64_t deadline_ms = 0;
};

using GuestChannel = CommandChannel<GuestCall>;

// Loads a module on the worker thread. The default is load_guest on the artifact; tests may load raw
// modules with instantiate_guest. `abandoned` tells whether the start was given up meanwhile.
using GuestLoader = std::function<std::expected<std::unique_ptr<LoadedGuest>, CoreError>(
    wasmtime::Engine& engine, std::shared_ptr<GuestQueue> queue, std::uint64_t generation,
    const AbandonedCheck& abandoned)>;

class WasmGuestRuntime final : public core::GuestRuntime {
public:
    WasmGuestRuntime(const WasmGuestRuntime&) = delete;
    WasmGuestRuntime& operator=(const WasmGuestRuntime&) = delete;
    // Discarding the handle cancels the runtime.
    ~WasmGuestRuntime() override;

    std::unique_ptr<core::Pending<core::GuestCallResult>> call_guest(core::EncodedRequest request,
                                                                     std::uint64_t deadline_ms) override;
    std::expected<void, CoreError> shutdown() override;
    std::shared_ptr<core::GuestQueue> guest_queue() const override { return queue_; }

    std::uint64_t generation() const { return generation_; }
    // True once the worker has ended or the runtime was cancelled.
    bool stopped() const { return shared_->stop.is_set(); }

    // cancel_runtime: close the queue for this generation, set the stop flag, advance the epoch 3001 ticks,
    // join the worker and then the ticker. Runs once; later calls do nothing.
    void cancel();
    // The same for a start that has not completed, without waiting for the worker: a compile cannot be
    // interrupted, so the worker finishes it on its own and then ends, dropping the module. The ticker is
    // still joined (it ends at once).
    void abandon();

    struct Shared {
        explicit Shared(wasmtime::Engine engine) : engine(std::move(engine)) {}
        StopFlag stop;
        wasmtime::Engine engine;
        // Passes every epoch deadline the runtime ever sets.
        void advance_past_deadlines() const;
    };

private:
    void stop(bool join_worker);
    friend std::unique_ptr<core::Pending<core::StartResult>> start_runtime_with(std::shared_ptr<GuestQueue>,
                                                                                GuestLoader);
    WasmGuestRuntime(std::shared_ptr<Shared> shared, std::shared_ptr<GuestQueue> queue,
                     std::uint64_t generation, GuestChannel::Sender sender);

    std::optional<GuestChannel::Sender> sender_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<GuestQueue> queue_;
    std::uint64_t generation_;
    NativeThread worker_;
    NativeThread ticker_;
    bool cancelled_ = false;
};

// start_runtime: resets the queue (new generation), builds the engine, starts the ticker and the worker,
// and completes once the worker has reported the load. Discarding the pending start abandons the runtime
// at once, whatever the worker is doing. With a cache, compiled modules are kept in it and taken from it.
std::unique_ptr<core::Pending<core::StartResult>>
start_runtime(std::shared_ptr<GuestQueue> queue, std::shared_ptr<const core::VerifiedArtifact> artifact,
              std::shared_ptr<const ModuleCache> cache = nullptr);
std::unique_ptr<core::Pending<core::StartResult>> start_runtime_with(std::shared_ptr<GuestQueue> queue,
                                                                     GuestLoader loader);

// The starter a host hands to its core: every start gets a new queue of its own.
class WasmGuestStarter final : public core::GuestStarter {
public:
    explicit WasmGuestStarter(std::shared_ptr<const ModuleCache> cache = nullptr)
        : cache_(std::move(cache)) {}

    std::unique_ptr<core::Pending<core::StartResult>>
    start_runtime(std::shared_ptr<const core::VerifiedArtifact> artifact) override;

private:
    std::shared_ptr<const ModuleCache> cache_;
};

// The cache in the user's cache folder (user_module_cache_folder of the process environment), shared by
// every start of this process; nothing when the folder is unknown.
std::shared_ptr<const ModuleCache> user_module_cache();

// Compiles the artifact's module into `cache` with the engine settings of every start, after the checks a
// start makes, so that the next start loads it instead of compiling. Blocking; Cached when the entry was
// already there.
std::expected<ModuleSource, CoreError> fill_module_cache(const core::VerifiedArtifact& artifact,
                                                         const ModuleCache& cache);

} // namespace nembra::runtime
