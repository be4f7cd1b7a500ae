// A fixed set of worker threads for the blocking work of component tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nembra::view {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads = 4);
    // Finishes every job already submitted (work such as a shutdown started at unmount must not be lost)
    // and joins the threads. Jobs submitted meanwhile are refused.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a job; refused (dropped) once the pool is being destroyed.
    void submit(std::move_only_function<void()> job);
    // Blocks until no job is queued or running.
    void wait_idle();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace nembra::view
