// Joinable threads with a chosen stack size and an optional name, on pthreads (std::thread cannot set
// the stack size).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace nembra::runtime {

// Linux keeps at most 15 bytes of a thread name. Every name this program gives a thread goes through
// this one rule: names of up to 15 bytes are kept, longer ones keep their first 15 bytes
// ("nembra-native-io" is shown as "nembra-native-i"). The full name stays the one the code refers to.
std::string linux_thread_name(std::string_view name);

// Names the calling thread (after linux_thread_name). Failures are ignored: a name is a debugging aid.
void set_current_thread_name(std::string_view name);

struct ThreadOptions {
    // 0: the platform's default stack.
    std::size_t stack_bytes = 0;
    // Empty: the thread keeps the name it inherits.
    std::string name;
};

// Owns one running thread; joins it when dropped. The body runs with every exception caught, so a body
// that fails ends like one that returned.
class NativeThread {
public:
    NativeThread() = default;
    NativeThread(NativeThread&& other) noexcept;
    NativeThread& operator=(NativeThread&& other) noexcept;
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;
    ~NativeThread();

    // The error is the pthread error number.
    static std::expected<NativeThread, int> start(std::move_only_function<void()> body,
                                                  const ThreadOptions& options = {});

    bool joinable() const { return started_; }
    // Waits for the thread to end; nothing when it was never started or already joined.
    void join();
    // Lets the thread run on and end by itself; nothing is waited for, now or when this is dropped.
    void detach();

private:
    unsigned long handle_ = 0; // pthread_t
    bool started_ = false;
};

} // namespace nembra::runtime
