/*
 * Pushes and pops requests on a RequestQueue to pin its capacity, its entry checks and its order.
 * Each test fills its own queue through queued(n), whose id comes from request_id_for(n), so a
 * popped request can be matched to the number that made it. A refused push must leave the size as
 * it was.
 */
#include "core/request_queue.hpp"

#include <gtest/gtest.h>

namespace nembra::core {
namespace {

QueuedRequest queued(std::uint64_t n, std::uint32_t timeout = 1000) {
    return QueuedRequest{ToolRequest{1, request_id_for(n), MessageKind::Render, Json::object()}, std::nullopt,
                         timeout};
}

TEST(RequestQueue, HoldsAtMost128AndTestsTheLengthFirst) {
    RequestQueue queue;
    for (std::uint64_t i = 1; i <= 127; ++i)
        ASSERT_TRUE(queue.push(queued(i)));
    ASSERT_TRUE(queue.push(queued(128)));
    EXPECT_EQ(queue.push(queued(129)).error().kind(), CoreError::QueueFull);
    // A timeout of 0 gives InvalidInput on a queue with room, so QueueFull here shows that the
    // length is tested before the request itself.
    EXPECT_EQ(queue.push(queued(130, 0)).error().kind(), CoreError::QueueFull);
    EXPECT_EQ(queue.size(), 128u);
}

TEST(RequestQueue, RefusesBadTimeoutsAndRequestsThatDoNotEncode) {
    RequestQueue queue;
    EXPECT_TRUE(queue.push(queued(1, 1)));
    EXPECT_TRUE(queue.push(queued(2, 30'000)));
    EXPECT_EQ(queue.push(queued(3, 0)).error().kind(), CoreError::InvalidInput);
    EXPECT_EQ(queue.push(queued(4, 30'001)).error().kind(), CoreError::InvalidInput);

    QueuedRequest bad_id = queued(5);
    bad_id.request.request_id = "not-an-id";
    QueuedRequest bad_version = queued(6);
    bad_version.request.v = 2;
    QueuedRequest bad_payload = queued(7);
    bad_payload.request.kind = MessageKind::CapabilityResult;
    bad_payload.request.payload = {{"capability_request_id", request_id_for(1)}};
    QueuedRequest too_large = queued(8);
    // The string alone has kMaxMessageBytes characters, so the key, quotes and other fields around
    // it take the encoded message past the limit.
    too_large.request.payload = {{"s", std::string(kMaxMessageBytes, 'x')}};
    for (auto* r : {&bad_id, &bad_version, &bad_payload, &too_large})
        EXPECT_EQ(queue.push(std::move(*r)).error().kind(), CoreError::InvalidInput);
    EXPECT_EQ(queue.size(), 2u);
}

TEST(RequestQueue, PopsInArrivalOrderAndEmptyPopIsNothing) {
    RequestQueue queue;
    EXPECT_FALSE(queue.pop());
    for (std::uint64_t i : {10, 11, 12})
        ASSERT_TRUE(queue.push(queued(i)));
    for (std::uint64_t i : {10, 11, 12})
        EXPECT_EQ(queue.pop()->request.request_id, request_id_for(i));
    EXPECT_FALSE(queue.pop());
    EXPECT_TRUE(queue.empty());
}

} // namespace
} // namespace nembra::core
