// The queue of capability requests that a tool module writes through its one host import, and the body
// of that import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/guest.hpp"

namespace nembra::runtime {

using core::CapabilityRequest;

// At most this many accepted requests may wait for an answer at once.
inline constexpr std::size_t kMaxOutstandingRequests = 128;
// A request text and the memory it is read from are bounded like every message.
inline constexpr std::uint32_t kMaxRequestTextBytes = 1'048'576;
inline constexpr std::uint64_t kMaxGuestMemoryBytes = 67'108'864;

// One per tool instance. Each runtime start opens it under a new generation; the import and the
// runtime's cancel act only while the queue still carries their generation.
class GuestQueue final : public core::GuestQueue {
public:
    // Opens the queue for a new runtime start: next generation (wrapping), pending and outstanding
    // emptied. Gives the new generation.
    std::uint64_t reset_guest_queue();
    // Closes and empties the queue, only while `generation` still owns it.
    void clear_guest_queue(std::uint64_t generation);

    std::optional<CapabilityRequest> pop_capability_request() override;
    void remove_pending_request(std::string_view request_id) override;

    // The last step of the import: accepts the request when the queue is open under `generation`, fewer
    // than 128 ids are outstanding and its id is not one of them.
    bool enqueue(CapabilityRequest request, std::uint64_t generation);

    struct State {
        std::uint64_t generation = 0;
        bool open = false;
        std::size_t pending = 0;
        std::size_t outstanding = 0;
    };
    State state() const;

private:
    mutable std::mutex mutex_;
    std::deque<CapabilityRequest> pending_;
    std::uint64_t generation_ = 0;
    std::set<std::string, std::less<>> outstanding_;
    bool open_ = false;
};

// Reads one capability request document: an object with exactly request_id (string), capability
// (string) and payload (object), or an array of these three values in that order; only blank, tab, line
// feed and carriage return may follow. Nothing when the document is not such a request.
std::optional<CapabilityRequest> parse_capability_request(std::string_view text);

// What the import of one module instance is bound to when the module is instantiated.
struct ImportBinding {
    std::vector<std::string> declared_permissions; // the manifest's, in manifest order
    std::shared_ptr<GuestQueue> queue;             // may be absent
    std::uint64_t generation = 0;
};

// host_enqueue after the memory export has been found: `memory` is the module's whole linear memory at
// the moment of the call. 0 when the request was queued, -1 when it was refused for any reason.
std::int32_t host_enqueue(const ImportBinding& binding, std::span<const std::uint8_t> memory,
                          std::uint32_t address, std::uint32_t length);

} // namespace nembra::runtime
