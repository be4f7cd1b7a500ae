#include "core/host_hooks.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nembra::core {

std::uint64_t system_now_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

namespace {

// One timer thread, started at the first poll and stopped (and joined) when the wait is discarded.
class ThreadSleep final : public Pending<Done> {
public:
    explicit ThreadSleep(std::uint64_t deadline_ms) : deadline_ms_(deadline_ms) {}

    ~ThreadSleep() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->cancelled = true;
        }
        state_->cv.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::optional<Done> poll(const std::shared_ptr<Waker>& waker) override {
        if (!started_) {
            started_ = true;
            std::uint64_t now = system_now_ms();
            std::uint64_t wait_ms = deadline_ms_ > now ? deadline_ms_ - now : 0;
            if (wait_ms == 0) return Done{};
            {
                std::lock_guard lock(state_->mutex);
                state_->waker = waker;
            }
            thread_ = std::thread([state = state_, wait_ms] {
                std::unique_lock lock(state->mutex);
                state->cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                   [&] { return state->cancelled; });
                state->fired = true;
                auto w = state->waker;
                lock.unlock();
                if (w) w->wake();
            });
            return std::nullopt;
        }
        std::lock_guard lock(state_->mutex);
        state_->waker = waker;
        if (state_->fired) return Done{};
        return std::nullopt;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool cancelled = false;
        bool fired = false;
        std::shared_ptr<Waker> waker;
    };
    std::uint64_t deadline_ms_;
    bool started_ = false;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

} // namespace

HostHooks system_host_hooks() {
    return HostHooks{
        .now_ms = system_now_ms,
        .sleep_until_deadline = [](std::uint64_t deadline_ms) -> std::unique_ptr<Pending<Done>> {
            return std::make_unique<ThreadSleep>(deadline_ms);
        },
    };
}

} // namespace nembra::core
