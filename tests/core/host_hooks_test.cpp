#include "core/host_hooks.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nembra::core {
namespace {

TEST(SystemHooks, ClockIsWallMilliseconds) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::uint64_t now = system_now_ms();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60'000);
}

TEST(SystemHooks, SleepPastItsDeadlineCompletesAtFirstPollAndADiscardedOneCancelsItsTimer) {
    HostHooks hooks = system_host_hooks();
    auto waker = std::make_shared<Waker>();
    auto passed = hooks.sleep_until_deadline(hooks.now_ms());
    EXPECT_TRUE(passed->poll(waker));

    // An hour-long timer is started, then dropped: dropping cancels it instead of waiting it out.
    auto long_sleep = hooks.sleep_until_deadline(hooks.now_ms() + 3'600'000);
    EXPECT_FALSE(long_sleep->poll(waker));
    EXPECT_FALSE(long_sleep->poll(waker));
    long_sleep.reset();
}

// Waits (at most 30 s) until `sleep` completes; false if it never did.
bool completes(Pending<Done>& sleep) {
    auto waker = std::make_shared<Waker>();
    for (int i = 0; i < 3000; ++i) {
        if (sleep.poll(waker)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SystemHooks, EachSleepFiresAtItsDeadlineAndWakesTheLastWakerItWasGiven) {
    HostHooks hooks = system_host_hooks();
    auto waker = std::make_shared<Waker>();
    // The timer thread waits for the earliest sleep, which is then dropped: the next sleeps must still
    // fire. The ones that must not fire during the test are an hour away.
    auto dropped = hooks.sleep_until_deadline(hooks.now_ms() + 3'500'000);
    auto never = hooks.sleep_until_deadline(hooks.now_ms() + 3'600'000);
    EXPECT_FALSE(dropped->poll(waker));
    EXPECT_FALSE(never->poll(waker));
    dropped.reset();
    auto later = hooks.sleep_until_deadline(hooks.now_ms() + 40);
    auto sooner = hooks.sleep_until_deadline(hooks.now_ms() + 20);
    // A loaded machine may pass a short deadline before the first poll, which then completes at once;
    // otherwise the waker handed at that poll is the one woken.
    (void)later->poll(waker);
    if (!sooner->poll(waker)) waker->wait();
    EXPECT_TRUE(completes(*sooner));
    EXPECT_TRUE(completes(*later));
    EXPECT_FALSE(never->poll(waker));
}

// A forked child has none of its parent's threads: its sleeps still fire.
TEST(SystemHooks, SleepsFireInAForkedChild) {
#ifdef __SANITIZE_ADDRESS__
    // A thread started in the child can block on a lock of ASan's own allocator that the fork copied taken.
    GTEST_SKIP() << "threads in a forked child are not reliable under AddressSanitizer";
#endif
    HostHooks hooks = system_host_hooks();
    auto started = hooks.sleep_until_deadline(hooks.now_ms() + 3'600'000);
    EXPECT_FALSE(started->poll(std::make_shared<Waker>()));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        auto sleep = hooks.sleep_until_deadline(hooks.now_ms() + 10);
        ::_exit(completes(*sleep) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child's sleep never fired";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OneShotChannel, DeliversOnceAndReportsADroppedSender) {
    auto waker = std::make_shared<Waker>();
    {
        auto [tx, rx] = OneShot<int>::make();
        EXPECT_FALSE(rx.try_take(waker));
        tx.send(7);
        tx.send(8);
        auto got = rx.try_take(waker);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, 7);
    }
    {
        auto [tx, rx] = OneShot<int>::make();
        { auto dropped = std::move(tx); }
        auto got = rx.try_take(waker);
        ASSERT_TRUE(got);
        EXPECT_FALSE(*got);
    }
}

} // namespace
} // namespace nembra::core
