// The small waiting model the core uses instead of an async runtime: an operation is a `Pending<T>` that
// is polled without blocking and wakes a shared `Waker` when it may have progressed; the thread that runs
// a core operation waits on that waker between polls. Discarding a `Pending` before it completes
// abandons the operation, and each implementation says what abandoning means (a guest call cancels its
// runtime, a sleep cancels its timer).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/spin_wait.hpp"

namespace nembra::core {

// Result of an operation that completes without a value.
using Done = std::monostate;

// Wakes the thread that waits for one or more pending operations. Shared with whoever completes them,
// so waking stays safe after the waiting side has gone.
class Waker {
public:
    // Any thread, any number of times; a wake before the next wait is not lost.
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_.store(true, std::memory_order_release);
        }
        cv_.notify_all();
    }

    // Blocks until woken since the previous wait, then clears the signal. A wake that comes within the
    // spin budget is taken without sleeping.
    void wait() {
        if (common::spin_until([&] { return woken_.load(std::memory_order_acquire); })) {
            std::lock_guard lock(mutex_);
            woken_.store(false, std::memory_order_relaxed);
            return;
        }
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return woken_.load(std::memory_order_relaxed); });
        woken_.store(false, std::memory_order_relaxed);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Written under the mutex; read without it while spinning.
    std::atomic<bool> woken_ = false;
};

// A stop that cannot be undone, for whoever waits on a task that its owner may abandon: stopping wakes
// every waker that watches it. Shared by the owner and the task; safe from any thread.
class StopSignal {
public:
    void stop() {
        std::vector<std::shared_ptr<Waker>> watchers;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            watchers.swap(watchers_);
        }
        for (const auto& w : watchers)
            w->wake();
    }

    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Wakes `waker` once stopped; false (and nothing kept) when already stopped.
    bool watch(const std::shared_ptr<Waker>& waker) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        if (std::find(watchers_.begin(), watchers_.end(), waker) == watchers_.end())
            watchers_.push_back(waker);
        return true;
    }

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<Waker>> watchers_;
};

template <class T> class Pending {
public:
    virtual ~Pending() = default;

    // Advances the operation without blocking. Gives the result once it is ready (exactly once; the
    // operation is not polled again afterwards). Otherwise keeps a copy of `waker` and wakes it when
    // polling again may give the result, then gives nothing.
    virtual std::optional<T> poll(const std::shared_ptr<Waker>& waker) = 0;
};

// An operation that is complete from the start.
template <class T> class Ready final : public Pending<T> {
public:
    explicit Ready(T value) : value_(std::move(value)) {}
    std::optional<T> poll(const std::shared_ptr<Waker>&) override { return std::move(value_); }

private:
    std::optional<T> value_;
};

// A sleep that also completes once `stop` is stopped (at once when it already is).
class StoppableSleep final : public Pending<Done> {
public:
    StoppableSleep(std::unique_ptr<Pending<Done>> sleep, std::shared_ptr<StopSignal> stop)
        : sleep_(std::move(sleep)), stop_(std::move(stop)) {}
    std::optional<Done> poll(const std::shared_ptr<Waker>& waker) override {
        if (!stop_->watch(waker)) return Done{};
        return sleep_->poll(waker);
    }

private:
    std::unique_ptr<Pending<Done>> sleep_;
    std::shared_ptr<StopSignal> stop_;
};

// A one-shot channel between a producing thread and a `Pending` consumer. The receiver learns when the
// sender was dropped without sending.
template <class T> class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool closed = false;
        std::shared_ptr<Waker> waker;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        ~Sender() { close(); }

        // Delivers the value (only the first send counts) and wakes the receiver.
        void send(T value) {
            if (!state_) return;
            std::shared_ptr<Waker> waker;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->closed) return;
                state_->value = std::move(value);
                state_->closed = true;
                waker = state_->waker;
            }
            if (waker) waker->wake();
            state_.reset();
        }

    private:
        void close() {
            if (!state_) return;
            std::shared_ptr<Waker> waker;
            {
                std::lock_guard lock(state_->mutex);
                state_->closed = true;
                waker = state_->waker;
            }
            if (waker) waker->wake();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        // Nothing while the sender may still send; then the value, or an empty inner optional when the
        // sender was dropped without sending.
        std::optional<std::optional<T>> try_take(const std::shared_ptr<Waker>& waker) {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed) {
                state_->waker = waker;
                return std::nullopt;
            }
            std::optional<T> out = std::move(state_->value);
            state_->value.reset();
            return out;
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

} // namespace nembra::core
