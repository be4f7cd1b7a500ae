#pragma once
// Holds a job on its worker until the test opens it, so a test sees a job running without racing it.
#include <condition_variable>
#include <mutex>

namespace nembra::test {

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
};

} // namespace nembra::test
