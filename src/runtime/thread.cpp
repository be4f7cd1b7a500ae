/*
 * Wraps a POSIX thread in a movable owner that joins on destruction unless it was detached, with a
 * chosen stack size and name. The body travels to the new thread in a heap object that the thread
 * itself frees.
 */
#include "runtime/thread.hpp"

#include <pthread.h>

#include <memory>
#include <utility>

namespace nembra::runtime {

namespace {

constexpr std::size_t kLinuxNameBytes = 15;

struct Start {
    std::move_only_function<void()> body;
    std::string name;
};

void* trampoline(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) set_current_thread_name(start->name);
    // An exception leaving a thread's start function would end the whole process.
    try {
        start->body();
    } catch (...) {
        // A failed body ends like a finished one; its owner only ever joins it.
    }
    return nullptr;
}

} // namespace

// Linux refuses names over 15 bytes instead of shortening them, so "nembra-engine-worker" becomes
// "nembra-engine-w".
std::string linux_thread_name(std::string_view name) {
    return std::string(name.substr(0, kLinuxNameBytes));
}

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), linux_thread_name(name).c_str());
}

NativeThread::NativeThread(NativeThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a running thread blocks until it ends; overwriting the handle would leave
        // it impossible to join.
        join();
        handle_ = std::exchange(other.handle_, 0);
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

NativeThread::~NativeThread() {
    join();
}

std::expected<NativeThread, int> NativeThread::start(std::move_only_function<void()> body,
                                                     const ThreadOptions& options) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(rc);
    if (options.stack_bytes != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, options.stack_bytes); rc != 0) {
            pthread_attr_destroy(&attr);
            return std::unexpected(rc);
        }
    }
    auto start = std::make_unique<Start>(Start{std::move(body), options.name});
    pthread_t handle;
    // `start` keeps ownership until creation has succeeded, so a failure frees the body here. The
    // new thread may already be running before the release below, which only forgets the pointer.
    int rc = pthread_create(&handle, &attr, trampoline, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    start.release(); // the thread owns it now
    NativeThread thread;
    thread.handle_ = handle;
    thread.started_ = true;
    return thread;
}

void NativeThread::join() {
    // Makes joining harmless for an empty, moved-from, detached or already joined object, which
    // the destructor relies on.
    if (!started_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
    handle_ = 0;
}

void NativeThread::detach() {
    if (!started_) return;
    pthread_detach(static_cast<pthread_t>(handle_));
    started_ = false;
    handle_ = 0;
}

} // namespace nembra::runtime
