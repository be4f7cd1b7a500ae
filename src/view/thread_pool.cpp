/*
 * Runs submitted jobs on worker threads that share one queue, a running count and a stopping flag,
 * all guarded by one mutex. submit wakes a worker for each job it queues, and the worker that
 * finishes with nothing queued or running wakes wait_idle. Destruction lets the workers drain the
 * queue before joining them.
 */
#include "view/thread_pool.hpp"

#include <pthread.h>

namespace nembra::view {

ThreadPool::ThreadPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
        pthread_setname_np(threads_.back().native_handle(), "nembra-view");
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void ThreadPool::submit(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void ThreadPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return; // stopping, and nothing left to finish
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Counted before the lock is released, or wait_idle could see an empty queue and a zero
        // count while this job has yet to run.
        ++running_;
        lock.unlock();
        job();
        job = nullptr; // release captures before reporting idle
        lock.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
}

} // namespace nembra::view
