/*
 * Keeps posted tasks in a queue and timers in a map ordered by due time, and runs them only inside
 * run_ready and advance, on the calling thread. Real time matters only to wait_for_post.
 */
#include "view/main_loop.hpp"

namespace nembra::view {

void ManualLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    posted_.notify_all();
}

TimerId ManualLoop::add_timer(std::chrono::milliseconds delay, Task task) {
    std::lock_guard lock(mutex_);
    TimerId id = next_timer_++;
    // A negative delay counts as zero, so no timer falls due in the past.
    timers_.emplace(std::pair{now_ + std::max(delay, std::chrono::milliseconds{0}), id}, std::move(task));
    return id;
}

void ManualLoop::cancel_timer(TimerId id) {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
}

std::size_t ManualLoop::run_ready() {
    std::size_t ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the lock released, so the task itself may post or add timers.
        task();
        ++ran;
    }
}

void ManualLoop::advance(std::chrono::milliseconds by) {
    const auto target = now_ + by;
    run_ready();
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty() || timers_.begin()->first.first > target) break;
            auto node = timers_.extract(timers_.begin());
            // The clock stops at each due time: in advance(100) from 0, a timer at 30 that adds
            // one of 50 sees it run at 80.
            now_ = node.key().first;
            task = std::move(node.mapped());
        }
        task();
        run_ready();
    }
    now_ = target;
}

bool ManualLoop::wait_for_post(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
}

} // namespace nembra::view
