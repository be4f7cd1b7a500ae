#include "runtime/command_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <variant>

#include "core/async.hpp"

namespace nembra::runtime {
namespace {

using Channel = CommandChannel<int>;
constexpr std::chrono::milliseconds kLong{60'000};

// Items handed over one at a time, as calls to the engine worker are, arrive in order; once every sender
// is gone the receiver learns it.
TEST(CommandChannel, HandOverKeepsOrderThenCloses) {
    auto [tx, rx] = Channel::make();
    auto answered = std::make_shared<core::Waker>();
    constexpr int kItems = 5000;
    std::thread sender([&, tx = std::move(tx)]() mutable {
        for (int i = 0; i < kItems; ++i) {
            ASSERT_FALSE(tx.send(i));
            answered->wait();
        }
    });
    for (int i = 0; i < kItems; ++i) {
        auto received = rx.receive_for(kLong);
        ASSERT_TRUE(std::holds_alternative<int>(received));
        EXPECT_EQ(std::get<int>(received), i);
        answered->wake();
    }
    sender.join();
    EXPECT_TRUE(std::holds_alternative<Channel::Closed>(rx.receive_for(kLong)));
}

} // namespace
} // namespace nembra::runtime
