// An unbounded first-in first-out channel with any number of senders and one receiver that waits with a
// time limit. The receiver learns when every sender is gone; commands still queued then are dropped
// with the receiver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "common/spin_wait.hpp"

namespace nembra::runtime {

template <class T> class CommandChannel {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<T> items;
        int senders = 0;
        bool receiver_alive = true;
        // Set under the mutex whenever an item is queued or a sender leaves; read without it while the
        // receiver spins.
        std::atomic<bool> changed = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        Sender(const Sender& other) : Sender(other.state_) {}
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender() { close(); }

        // Gives the item back when the receiver is gone.
        std::optional<T> send(T item) {
            if (!state_) return item;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) return item;
                state_->items.push_back(std::move(item));
                state_->changed.store(true, std::memory_order_release);
            }
            state_->cv.notify_one();
            return std::nullopt;
        }

        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                --state_->senders;
                state_->changed.store(true, std::memory_order_release);
            }
            state_->cv.notify_all();
            state_.reset();
        }

    private:
        std::shared_ptr<State> state_;
    };

    struct TimedOut {};
    struct Closed {};
    using Received = std::variant<T, TimedOut, Closed>;

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::deque<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_alive = false;
                dropped.swap(state_->items);
            }
            // Dropped outside the lock: an item's destructor may close a reply slot and wake a waiter.
        }

        // The oldest item; Closed when no item is queued and every sender is gone. With `spin`, an item sent
        // within the spin budget is taken without sleeping: for a receiver that expects one soon.
        Received receive_for(std::chrono::milliseconds timeout, bool spin = false) {
            if (spin) common::spin_until([&] { return state_->changed.load(std::memory_order_acquire); });
            std::unique_lock lock(state_->mutex);
            bool ready = state_->cv.wait_for(lock, timeout,
                                             [&] { return !state_->items.empty() || state_->senders == 0; });
            auto take = [&]() -> Received {
                if (!state_->items.empty()) {
                    T item = std::move(state_->items.front());
                    state_->items.pop_front();
                    return Received(std::in_place_index<0>, std::move(item));
                }
                if (ready) return Received(std::in_place_index<2>);
                return Received(std::in_place_index<1>);
            };
            Received out = take();
            state_->changed.store(!state_->items.empty() || state_->senders == 0, std::memory_order_relaxed);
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

} // namespace nembra::runtime
