// The main loop the component tree lives on, and a hand-driven one for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace nembra::view {

using Task = std::move_only_function<void()>;
using TimerId = std::uint64_t;

// Components, their state and every event handler live on one thread: the loop's. Only post() may be
// called from other threads; it is how worker results come back.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Runs `task` on the loop, after what is already queued. Thread-safe.
    virtual void post(Task task) = 0;
    // Runs `task` once on the loop after `delay`. Loop thread only.
    virtual TimerId add_timer(std::chrono::milliseconds delay, Task task) = 0;
    // Forgets a timer that has not fired; unknown or fired ids are ignored. Loop thread only.
    virtual void cancel_timer(TimerId id) = 0;
};

// A loop that runs only when told to, with a clock advanced by hand.
class ManualLoop final : public MainLoop {
public:
    void post(Task task) override;
    TimerId add_timer(std::chrono::milliseconds delay, Task task) override;
    void cancel_timer(TimerId id) override;

    // Runs posted tasks, including those they post, until none is left. Returns how many ran.
    std::size_t run_ready();
    // Moves the clock forward, running every timer that falls due in time order (and the posted tasks
    // around them).
    void advance(std::chrono::milliseconds by);
    // Waits up to `timeout` of real time for a task posted from another thread. True when one is queued.
    bool wait_for_post(std::chrono::milliseconds timeout);
    std::chrono::milliseconds now() const { return now_; }
    std::size_t pending_timers() const { return timers_.size(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> queue_;
    std::chrono::milliseconds now_{0};
    TimerId next_timer_ = 1;
    // (due time, id) -> task: ordered by due time, then by creation.
    std::map<std::pair<std::chrono::milliseconds, TimerId>, Task> timers_;
};

} // namespace nembra::view
