// Threads with a chosen stack and name.
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <string>

#include "runtime/thread.hpp"

namespace nembra::runtime {
namespace {

TEST(NativeThread, AppliesStackSizeAndTheShortenedName) {
    std::size_t stack = 0;
    std::string name;
    // The body writes stack and name through references; they are read only after join, which
    // orders those writes before the checks.
    auto thread = NativeThread::start(
        [&] {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
        },
        ThreadOptions{.stack_bytes = 33'554'432, .name = "nembra-native-io"});
    ASSERT_TRUE(thread);
    thread->join();
    // At least, not exactly, since the system may round a stack size up.
    EXPECT_GE(stack, 33'554'432u);
    // Linux limits a thread name to 15 characters plus the terminator, so this 16-character name
    // loses its final "o".
    EXPECT_EQ(name, "nembra-native-i");
    EXPECT_EQ(linux_thread_name("nembra-dns"), "nembra-dns");
}

TEST(NativeThread, ABodyThatThrowsEndsLikeOneThatReturns) {
    bool after = false;
    {
        // An exception leaving a plain std::thread body would terminate the process, so reaching
        // the second thread is itself the check.
        auto thread = NativeThread::start([] { throw std::runtime_error("failed"); });
        ASSERT_TRUE(thread);
    } // joined here
    auto thread = NativeThread::start([&] { after = true; });
    ASSERT_TRUE(thread);
    thread->join();
    thread->join(); // a second join does nothing
    EXPECT_TRUE(after);
}

} // namespace
} // namespace nembra::runtime
