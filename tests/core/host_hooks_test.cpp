#include "core/host_hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>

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
