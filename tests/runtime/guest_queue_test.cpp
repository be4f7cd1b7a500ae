// The guest request queue and the checks of the module's host import, on a plain byte buffer standing
// in for the module's memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/guest_queue.hpp"

namespace nembra::runtime {
namespace {

constexpr std::string_view kId = "00000000-0000-4000-8000-000000000001";

// The pieces are spliced in without escaping, so malformed ids reach the import unchanged. An
// argument with a quote in it would break the JSON itself.
std::string request_text(std::string_view id = kId, std::string_view capability = "file.read") {
    return std::string(R"({"request_id":")") + std::string(id) + R"(","capability":")" +
           std::string(capability) + R"(","payload":{"handle":"h"}})";
}

// An open queue, an import bound to its current generation and one zeroed 64 KiB page as the
// module's memory.
struct Fixture {
    std::shared_ptr<GuestQueue> queue = std::make_shared<GuestQueue>();
    ImportBinding binding;
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(65536);

    // reset_guest_queue() opens the queue and returns the generation the binding needs; without it
    // a request is refused. "file.delete" is declared on purpose although it is no permission.
    Fixture() { binding = {{"file.read", "storage.read", "file.delete"}, queue, queue->reset_guest_queue()}; }

    // Writes `text` at `address` and calls the import on it.
    std::int32_t enqueue_at(std::uint32_t address, std::string_view text) {
        // std::copy checks no bounds, so the text must fit behind the address. Cases outside the
        // memory call host_enqueue directly instead.
        std::copy(text.begin(), text.end(), memory.begin() + address);
        return host_enqueue(binding, memory, address, static_cast<std::uint32_t>(text.size()));
    }
    std::int32_t enqueue(std::string_view text) { return enqueue_at(16, text); }
};

TEST(HostEnqueue, AcceptsOnlyWellFormedDeclaredRequests) {
    struct Case {
        std::string name;
        std::string text;
        std::int32_t expected;
    };
    const std::string id = std::string(kId);
    // A request may be an object or an array of exactly id, capability and payload in that order.
    // The last cases show that a capability has to be both declared in the binding and a
    // permission; one of the two is not enough.
    const std::vector<Case> cases = {
        {"object", request_text(), 0},
        {"array form in order", R"([")" + id + R"(","file.read",{}])", 0},
        {"array form reordered", R"(["file.read",")" + id + R"(",{}])", -1},
        {"array of two", R"([")" + id + R"(","file.read"])", -1},
        {"trailing white space", request_text() + " \t\r\n", 0},
        {"trailing character", request_text() + " x", -1},
        {"extra member", R"({"request_id":")" + id + R"(","capability":"file.read","payload":{},"x":1})", -1},
        {"missing member", R"({"request_id":")" + id + R"(","capability":"file.read"})", -1},
        {"repeated member",
         R"({"request_id":")" + id + R"(","capability":"file.read","capability":"file.read","payload":{}})",
         -1},
        {"null payload", R"({"request_id":")" + id + R"(","capability":"file.read","payload":null})", -1},
        {"array payload", R"({"request_id":")" + id + R"(","capability":"file.read","payload":[]})", -1},
        {"numeric capability", R"({"request_id":")" + id + R"(","capability":1,"payload":{}})", -1},
        {"not JSON", "{request", -1},
        {"upper-case id", request_text("ABCDEF00-0000-4000-8000-00000000000F"), 0},
        {"id of 35", request_text("00000000-0000-4000-8000-00000000001"), -1},
        {"id of 37", request_text("00000000-0000-4000-8000-0000000000011"), -1},
        {"hyphen moved", request_text("000000000-000-4000-8000-000000000001"), -1},
        {"declared, not a permission", request_text(kId, "file.delete"), -1},
        {"permission, not declared", request_text(kId, "file.pick"), -1},
        {"declared permission", request_text(kId, "storage.read"), 0},
    };
    for (const auto& c : cases) {
        // A new queue for each case, since most texts share one id and a second use of it would be
        // refused as outstanding.
        Fixture f;
        EXPECT_EQ(f.enqueue(c.text), c.expected) << c.name;
        // A refused text must leave nothing behind in the queue.
        EXPECT_EQ(f.queue->state().pending, c.expected == 0 ? 1u : 0u) << c.name;
    }
}

TEST(HostEnqueue, RangeChecks) {
    Fixture f;
    std::string text = request_text();
    auto size = static_cast<std::uint32_t>(f.memory.size());
    auto len = static_cast<std::uint32_t>(text.size());
    EXPECT_EQ(host_enqueue(f.binding, f.memory, 0, 0), -1);
    // Ends exactly at the end of memory: accepted; one byte further: refused.
    EXPECT_EQ(f.enqueue_at(size - len, text), 0);
    EXPECT_EQ(host_enqueue(f.binding, f.memory, size - len + 1, len), -1);
    // Address plus length wraps around 32 bits.
    EXPECT_EQ(host_enqueue(f.binding, f.memory, 0xfffffff0u, 0x20), -1);

    // The buffer is longer than the limit by 16 bytes, so a length of one byte over the limit
    // still lies inside memory and passes the range check.
    std::vector<std::uint8_t> big(kMaxRequestTextBytes + 16, ' ');
    EXPECT_EQ(host_enqueue(f.binding, big, 0, kMaxRequestTextBytes + 1), -1);

    // The copy has its own queue pointer; resetting it leaves the fixture's binding attached. An
    // import without a queue answers -1.
    ImportBinding unbound = f.binding;
    unbound.queue.reset();
    EXPECT_EQ(host_enqueue(unbound, f.memory, size - len, len), -1);
}

TEST(HostEnqueue, RefusesMemoryLargerThan64MiB) {
    Fixture f;
    std::string text = request_text();
    std::vector<std::uint8_t> memory(kMaxGuestMemoryBytes + 1);
    std::copy(text.begin(), text.end(), memory.begin());
    EXPECT_EQ(host_enqueue(f.binding, memory, 0, static_cast<std::uint32_t>(text.size())), -1);
    // Shrinking keeps the text at the start, so just the memory size differs from the refused
    // attempt. At exactly 64 MiB the request is accepted, and the same id works because the
    // refusal did not record it.
    memory.resize(kMaxGuestMemoryBytes);
    EXPECT_EQ(host_enqueue(f.binding, memory, 0, static_cast<std::uint32_t>(text.size())), 0);
}

// An id is taken from the moment it is queued until remove_pending_request() names it; popping the
// request does not free it.
TEST(GuestQueue, OutstandingIdsStayUntilAnswered) {
    Fixture f;
    ASSERT_EQ(f.enqueue(request_text()), 0);
    EXPECT_EQ(f.enqueue(request_text()), -1); // pending and outstanding
    auto popped = f.queue->pop_capability_request();
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->request_id, kId);
    EXPECT_EQ(popped->capability, "file.read");
    EXPECT_EQ(popped->payload, common::Json::object({{"handle", "h"}}));
    EXPECT_EQ(f.enqueue(request_text()), -1); // popped, not yet answered
    f.queue->remove_pending_request(kId);
    EXPECT_EQ(f.enqueue(request_text()), 0);
    f.queue->remove_pending_request("00000000-0000-4000-8000-00000000ffff"); // unknown: nothing happens
    EXPECT_EQ(f.queue->state().outstanding, 1u);
}

// The limit counts unanswered requests, not queued ones: each request is popped at once, pending
// is 0, and the 129th is still refused. Answering any one of them, here the fifth, makes room for
// it.
TEST(GuestQueue, AtMost128Outstanding) {
    Fixture f;
    for (std::uint64_t i = 1; i <= 128; ++i) {
        ASSERT_EQ(f.enqueue(request_text(core::request_id_for(i))), 0) << i;
        ASSERT_TRUE(f.queue->pop_capability_request());
    }
    EXPECT_EQ(f.queue->state().pending, 0u);
    EXPECT_EQ(f.enqueue(request_text(core::request_id_for(129))), -1);
    f.queue->remove_pending_request(core::request_id_for(5));
    EXPECT_EQ(f.enqueue(request_text(core::request_id_for(129))), 0);
}

TEST(GuestQueue, GenerationsKeepOldRuntimesOut) {
    GuestQueue queue;
    EXPECT_EQ(queue.state().generation, 0u);
    EXPECT_FALSE(queue.state().open);
    // Generation 0 matches the queue's own, so it is the closed state that refuses this request.
    EXPECT_FALSE(
        queue.enqueue({std::string(kId), "file.read", common::Json::object()}, 0)); // new queue: closed

    std::uint64_t first = queue.reset_guest_queue();
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(queue.enqueue({std::string(kId), "file.read", common::Json::object()}, first));
    // Clearing closes the queue and forgets both sets of requests. The generation just closed
    // cannot queue any more, even though no newer one exists yet.
    queue.clear_guest_queue(first);
    EXPECT_EQ(queue.state().pending, 0u);
    EXPECT_EQ(queue.state().outstanding, 0u);
    EXPECT_FALSE(queue.enqueue({std::string(kId), "file.read", common::Json::object()}, first)); // closed

    std::uint64_t second = queue.reset_guest_queue();
    EXPECT_EQ(second, 2u);
    EXPECT_FALSE(queue.enqueue({std::string(kId), "file.read", common::Json::object()}, first)); // stale
    EXPECT_TRUE(queue.enqueue({std::string(kId), "file.read", common::Json::object()}, second));
    queue.clear_guest_queue(first); // the old runtime's cancel leaves the new generation alone
    auto state = queue.state();
    EXPECT_TRUE(state.open);
    EXPECT_EQ(state.generation, 2u);
    EXPECT_EQ(state.pending, 1u);
}

} // namespace
} // namespace nembra::runtime
