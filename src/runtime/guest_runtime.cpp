/*
 * Runs one module on a worker thread while a second thread advances the engine's epoch, so that a
 * deadline can interrupt guest code that would not return by itself. A start returns a pending
 * object at once; the worker loads the module, reports through a one-shot slot, then serves calls
 * from the command channel. Neither thread holds the runtime handle, only the state shared with
 * it, so a worker may outlive its handle.
 */
#include "runtime/guest_runtime.hpp"

#include <utility>
#include <variant>

#include "core/host_hooks.hpp"

namespace nembra::runtime {

namespace {

using LoadSlot = core::OneShot<std::expected<void, CoreError>>;
constexpr std::chrono::milliseconds kTick{kEpochTickMs};
// Dropping a pending call sets the stop flag without closing the channel, so this bounds how long
// an idle worker waits before it looks at the flag again.
constexpr std::chrono::milliseconds kReceiveTimeout{10};

void epoch_ticker(std::shared_ptr<WasmGuestRuntime::Shared> shared) {
    while (!shared->stop.is_set()) {
        shared->stop.sleep_for(kTick);
        shared->engine.increment_epoch();
    }
}

void engine_worker(GuestLoader loader, wasmtime::Engine engine, std::shared_ptr<GuestQueue> queue,
                   std::uint64_t generation, LoadSlot::Sender loaded,
                   std::shared_ptr<WasmGuestRuntime::Shared> shared, GuestChannel::Receiver commands) {
    // The check borrows `shared` from this frame, so the loader may use it only until it returns.
    auto guest = loader(engine, std::move(queue), generation, [&shared] { return shared->stop.is_set(); });
    if (!guest) {
        loaded.send(std::unexpected(std::move(guest.error())));
        shared->stop.set();
        return;
    }
    loaded.send({});
    // Right after a call the next one often follows at once (a render after an event): wait for it
    // spinning a little before sleeping. An idle worker only sleeps.
    bool expect_call = false;
    while (!shared->stop.is_set()) {
        // The exchange allows one spinning wait per served call: if that times out after 10 ms,
        // the next round finds false and only sleeps.
        auto received = commands.receive_for(kReceiveTimeout, std::exchange(expect_call, false));
        if (std::holds_alternative<GuestChannel::TimedOut>(received)) continue;
        if (std::holds_alternative<GuestChannel::Closed>(received)) break;
        GuestCall call = std::get<GuestCall>(std::move(received));
        auto result = call_dispatch(**guest, call.request, call.deadline_ms);
        bool failed = !result.has_value();
        // Sent before the loop can end on a failure: a reply dropped unanswered would reach the
        // caller as GuestCrash instead of the real error.
        call.reply.send(std::move(result));
        // A runtime stops for good after its first failed call: its module's state is not trusted again.
        if (failed) break;
        expect_call = true;
    }
    shared->stop.set();
}

// A call in flight. Dropping it before its answer arrived cancels the runtime (no join, queue untouched).
class PendingCall final : public core::Pending<core::GuestCallResult> {
public:
    explicit PendingCall(core::GuestCallResult immediate) : immediate_(std::move(immediate)) {}
    PendingCall(core::OneShot<core::GuestCallResult>::Receiver reply,
                std::shared_ptr<WasmGuestRuntime::Shared> shared, std::uint64_t deadline_ms)
        : reply_(std::move(reply)), shared_(std::move(shared)), deadline_ms_(deadline_ms), armed_(true) {}

    ~PendingCall() override {
        if (armed_) {
            // The flag comes before the epoch, so a worker thrown out of guest code already finds
            // it set. The handle's cancelled_ stays false, so its later cancel still closes the
            // queue and joins both threads.
            shared_->stop.set();
            shared_->advance_past_deadlines();
        }
    }

    std::optional<core::GuestCallResult> poll(const std::shared_ptr<core::Waker>& waker) override {
        if (immediate_) return std::exchange(immediate_, std::nullopt);
        // No outer value means the call is still running; an outer value without an inner one
        // means that no answer will come.
        auto taken = reply_->try_take(waker);
        if (!taken) return std::nullopt;
        // From here on dropping this object no longer stops the runtime, even if the answer is
        // late. Lateness is judged by the clock at this poll: with a deadline of 5000, an answer
        // sent at 4990 but taken at 5000 gives Timeout.
        armed_ = false;
        if (!*taken) return std::unexpected(CoreError::GuestCrash);
        // An answer that arrives at or after the deadline does not count; the runtime is left as it is.
        if (core::system_now_ms() >= deadline_ms_) return std::unexpected(CoreError::Timeout);
        return std::move(**taken);
    }

private:
    std::optional<core::GuestCallResult> immediate_;
    std::optional<core::OneShot<core::GuestCallResult>::Receiver> reply_;
    std::shared_ptr<WasmGuestRuntime::Shared> shared_;
    std::uint64_t deadline_ms_ = 0;
    bool armed_ = false;
};

class PendingStart final : public core::Pending<core::StartResult> {
public:
    explicit PendingStart(core::StartResult immediate) : immediate_(std::move(immediate)) {}
    PendingStart(std::unique_ptr<WasmGuestRuntime> runtime, LoadSlot::Receiver loaded)
        : runtime_(std::move(runtime)), loaded_(std::move(loaded)) {}
    PendingStart(const PendingStart&) = delete;
    PendingStart& operator=(const PendingStart&) = delete;

    ~PendingStart() override {
        // After a successful start runtime_ is null. Otherwise abandon marks the handle cancelled,
        // so its destructor, which runs next, returns at once instead of joining a worker that may
        // still be compiling.
        if (runtime_) runtime_->abandon();
    }

    std::optional<core::StartResult> poll(const std::shared_ptr<core::Waker>& waker) override {
        if (immediate_) return std::exchange(immediate_, std::nullopt);
        auto taken = loaded_->try_take(waker);
        if (!taken) return std::nullopt;
        if (!*taken) {
            // Destroying the handle joins the worker. The slot is settled only once loading is
            // over, so this does not wait for a compile.
            runtime_.reset();
            return std::unexpected(CoreError::GuestCrash);
        }
        if (!**taken) {
            runtime_.reset();
            return std::unexpected(std::move((**taken).error()));
        }
        return core::StartResult(std::move(runtime_));
    }

private:
    std::optional<core::StartResult> immediate_;
    // Dropping an unfinished start abandons the runtime with it.
    std::unique_ptr<WasmGuestRuntime> runtime_;
    std::optional<LoadSlot::Receiver> loaded_;
};

} // namespace

void StopFlag::set() {
    {
        // Without the lock, a set that falls between a sleeper's look at the flag and its going to
        // sleep would notify nobody, and the sleeper would wait out its whole period.
        std::lock_guard lock(mutex_);
        flag_.exchange(true);
    }
    cv_.notify_all();
}

void StopFlag::sleep_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, period, [&] { return flag_.load(); });
}

void WasmGuestRuntime::Shared::advance_past_deadlines() const {
    // At one tick every 10 ms, 3001 ticks amount to 30.01 seconds of epoch time, passed here
    // without sleeping.
    for (std::uint64_t i = 0; i < kCancelEpochTicks; ++i)
        engine.increment_epoch();
}

WasmGuestRuntime::WasmGuestRuntime(std::shared_ptr<Shared> shared, std::shared_ptr<GuestQueue> queue,
                                   std::uint64_t generation, GuestChannel::Sender sender)
    : sender_(std::move(sender)), shared_(std::move(shared)), queue_(std::move(queue)),
      generation_(generation) {}

WasmGuestRuntime::~WasmGuestRuntime() {
    cancel();
}

void WasmGuestRuntime::cancel() {
    stop(true);
}

void WasmGuestRuntime::abandon() {
    stop(false);
}

void WasmGuestRuntime::stop(bool join_worker) {
    if (cancelled_) return;
    cancelled_ = true;
    // Closed first, so that guest code still running can add no more requests. The generation
    // protects a queue that a later start has already reopened.
    if (queue_) queue_->clear_guest_queue(generation_);
    shared_->stop.set();
    shared_->advance_past_deadlines();
    // Closing the channel first wakes an idle worker at once instead of after its 10 ms wait.
    sender_.reset();
    // The worker may be inside guest code or waiting for a command. The epoch ends the first and
    // the closed channel the second, so both steps must come before this join.
    if (join_worker)
        worker_.join();
    else
        worker_.detach();
    ticker_.join();
}

std::expected<void, CoreError> WasmGuestRuntime::shutdown() {
    cancel();
    return {};
}

// Refusals also arrive through the returned object, not directly. The deadline is tested first, so
// a late call on a cancelled runtime gives Timeout, not GuestCrash.
std::unique_ptr<core::Pending<core::GuestCallResult>>
WasmGuestRuntime::call_guest(core::EncodedRequest request, std::uint64_t deadline_ms) {
    if (core::system_now_ms() >= deadline_ms) {
        return std::make_unique<PendingCall>(std::unexpected(CoreError::Timeout));
    }
    if (!sender_) return std::make_unique<PendingCall>(std::unexpected(CoreError::GuestCrash));
    auto [reply_tx, reply_rx] = core::OneShot<core::GuestCallResult>::make();
    if (sender_->send(GuestCall{std::move(request), std::move(reply_tx), deadline_ms})) {
        // The worker has ended: nobody receives commands any more.
        return std::make_unique<PendingCall>(std::unexpected(CoreError::GuestCrash));
    }
    return std::make_unique<PendingCall>(std::move(reply_rx), shared_, deadline_ms);
}

std::unique_ptr<core::Pending<core::StartResult>> start_runtime_with(std::shared_ptr<GuestQueue> queue,
                                                                     GuestLoader loader) {
    std::uint64_t generation = queue ? queue->reset_guest_queue() : 0;
    auto engine = make_engine();
    if (!engine) {
        return std::make_unique<PendingStart>(std::unexpected(std::move(engine.error())));
    }
    // Copies of an Engine refer to one underlying engine, so ticks made through `shared` reach the
    // copy that the worker runs the module with.
    auto shared = std::make_shared<WasmGuestRuntime::Shared>(*engine);
    auto [commands_tx, commands_rx] = GuestChannel::make();
    auto [loaded_tx, loaded_rx] = LoadSlot::make();

    std::unique_ptr<WasmGuestRuntime> runtime(
        new WasmGuestRuntime(shared, queue, generation, std::move(commands_tx)));
    // The worker first: its load is what the start waits for, the ticker only has to run before the
    // load's deadline could matter. The worker's body owns the receiving end, so the channel closes when
    // the worker ends.
    auto worker = NativeThread::start(
        [loader = std::move(loader), engine = *engine, queue, generation, loaded_tx = std::move(loaded_tx),
         shared, commands_rx = std::move(commands_rx)]() mutable {
            engine_worker(std::move(loader), std::move(engine), std::move(queue), generation,
                          std::move(loaded_tx), std::move(shared), std::move(commands_rx));
        },
        ThreadOptions{.stack_bytes = kWorkerStackBytes});
    if (!worker) {
        // Nothing runs yet; the runtime's cancel closes the queue for this generation.
        return std::make_unique<PendingStart>(std::unexpected(CoreError::GuestCrash));
    }
    runtime->worker_ = std::move(*worker);

    auto ticker = NativeThread::start([shared] { epoch_ticker(shared); },
                                      ThreadOptions{.stack_bytes = kTickerStackBytes});
    // ticker_ is still empty here, so joining it inside abandon returns at once and only the
    // worker is detached.
    if (!ticker) {
        // The load may be compiling: it is left to end on its own.
        runtime->abandon();
        return std::make_unique<PendingStart>(std::unexpected(CoreError::GuestCrash));
    }
    runtime->ticker_ = std::move(*ticker);
    return std::make_unique<PendingStart>(std::move(runtime), std::move(loaded_rx));
}

std::unique_ptr<core::Pending<core::StartResult>>
start_runtime(std::shared_ptr<GuestQueue> queue, std::shared_ptr<const core::VerifiedArtifact> artifact,
              std::shared_ptr<const ModuleCache> cache) {
    // The closure shares ownership of the artifact and the cache, so a detached worker can finish
    // its load after the caller has let go of both.
    return start_runtime_with(
        std::move(queue), [artifact = std::move(artifact), cache = std::move(cache)](
                              wasmtime::Engine& engine, std::shared_ptr<GuestQueue> queue,
                              std::uint64_t generation, const AbandonedCheck& abandoned) {
            return load_guest(*artifact, engine, std::move(queue), generation, cache.get(), abandoned);
        });
}

std::unique_ptr<core::Pending<core::StartResult>>
WasmGuestStarter::start_runtime(std::shared_ptr<const core::VerifiedArtifact> artifact) {
    return runtime::start_runtime(std::make_shared<GuestQueue>(), std::move(artifact), cache_);
}

std::shared_ptr<const ModuleCache> user_module_cache() {
    // Initialised once, at the first call, even when threads race for it. A missing folder is
    // remembered too, so later changes to the environment have no effect.
    static const std::shared_ptr<const ModuleCache> cache = []() -> std::shared_ptr<const ModuleCache> {
        auto folder = user_module_cache_folder(platform::process_environment());
        if (!folder) return nullptr;
        return std::make_shared<const ModuleCache>(std::move(*folder));
    }();
    return cache;
}

} // namespace nembra::runtime
