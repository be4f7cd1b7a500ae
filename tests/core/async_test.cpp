#include "core/async.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace nembra::core {
namespace {

// A wake is never lost, whether it comes before the wait or from another thread while it waits.
TEST(Waker, AWakeFromAnyMomentEndsTheWait) {
    Waker waker;
    waker.wake();
    waker.wake(); // wakes before one wait count once
    waker.wait();

    std::thread other([&] { waker.wake(); });
    waker.wait();
    other.join();
}

// Two threads answering each other, as a caller and the engine worker do: any lost wake hangs here.
TEST(Waker, PingPongLosesNoWake) {
    auto to_worker = std::make_shared<Waker>();
    auto to_caller = std::make_shared<Waker>();
    constexpr int kRounds = 5000;
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            to_worker->wait();
            to_caller->wake();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        to_worker->wake();
        to_caller->wait();
    }
    worker.join();
}

} // namespace
} // namespace nembra::core
