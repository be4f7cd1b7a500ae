#include "core/host_hooks.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

namespace nembra::core {

std::uint64_t system_now_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a sleep and the timer thread share.
struct SleepState {
    std::mutex mutex;
    bool fired = false;
    std::shared_ptr<Waker> waker;

    void fire() {
        std::shared_ptr<Waker> w;
        {
            std::lock_guard lock(mutex);
            fired = true;
            w = waker;
        }
        if (w) w->wake();
    }
};

// One timer thread for the whole process, started at the first sleep: a thread started and joined for
// every request would cost more than most tool calls. The object is never destroyed (the thread may be
// waiting in it while statics are torn down). A forked child has no timer thread: it starts its own at its
// first sleep.
class Timers {
public:
    using Key = std::pair<SteadyTime, std::uint64_t>;

    static Timers& instance() {
        static Timers* timers = [] {
            auto* t = new Timers;
            ::pthread_atfork([] { Timers::instance().mutex_.lock(); },
                             [] { Timers::instance().mutex_.unlock(); },
                             [] {
                                 // The child has no timer thread, and the parent's may have been
                                 // waiting: the condition variable's waiter counts would never settle
                                 // here, so both synchronisation objects start afresh.
                                 Timers& self = Timers::instance();
                                 self.running_ = false;
                                 new (&self.mutex_) std::mutex;
                                 new (&self.cv_) std::condition_variable;
                             });
            return t;
        }();
        return *timers;
    }

    // Without a thread (none could be started) the sleep fires at once: the wait ends as a time-out
    // instead of never.
    Key add(SteadyTime due, const std::shared_ptr<SleepState>& state) {
        std::unique_lock lock(mutex_);
        Key key{due, next_++};
        const bool earliest = pending_.empty() || key < pending_.begin()->first;
        pending_.emplace(key, state);
        if (!running_) {
            try {
                std::thread([this] { run(); }).detach();
                running_ = true;
            } catch (const std::system_error&) {
                pending_.erase(key);
                lock.unlock();
                state->fire();
            }
        } else if (earliest) {
            cv_.notify_one();
        }
        return key;
    }

    void remove(const Key& key) {
        std::lock_guard lock(mutex_);
        pending_.erase(key);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            // A copy: the entry may be removed while the thread waits.
            const SteadyTime due = first->first.first;
            if (std::chrono::steady_clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            auto state = std::move(first->second);
            pending_.erase(first);
            lock.unlock();
            state->fire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<Key, std::shared_ptr<SleepState>> pending_;
    std::uint64_t next_ = 0;
    bool running_ = false;
};

// A one-shot timer of the process's timer thread, armed at the first poll and disarmed when discarded.
class TimerSleep final : public Pending<Done> {
public:
    explicit TimerSleep(std::uint64_t deadline_ms) : deadline_ms_(deadline_ms) {}

    ~TimerSleep() override {
        if (key_) Timers::instance().remove(*key_);
    }

    std::optional<Done> poll(const std::shared_ptr<Waker>& waker) override {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->fired) return Done{};
            state_->waker = waker;
        }
        if (!key_) {
            std::uint64_t now = system_now_ms();
            std::uint64_t wait_ms = deadline_ms_ > now ? deadline_ms_ - now : 0;
            if (wait_ms == 0) return Done{};
            key_ = Timers::instance().add(
                std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), state_);
        }
        return std::nullopt;
    }

private:
    std::uint64_t deadline_ms_;
    std::optional<Timers::Key> key_;
    std::shared_ptr<SleepState> state_ = std::make_shared<SleepState>();
};

} // namespace

HostHooks system_host_hooks() {
    return HostHooks{
        .now_ms = system_now_ms,
        .sleep_until_deadline = [](std::uint64_t deadline_ms) -> std::unique_ptr<Pending<Done>> {
            return std::make_unique<TimerSleep>(deadline_ms);
        },
    };
}

} // namespace nembra::core
