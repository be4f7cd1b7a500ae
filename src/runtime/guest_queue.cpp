/*
 * Carries capability requests from a guest module to the host. `host_enqueue` copies the request
 * text out of guest memory, parses it, checks it against the declared permissions and queues it,
 * answering 0 or -1. The queue keeps waiting requests apart from the ids still outstanding, all
 * under one mutex. A generation number ties each guest to one opening of the queue, so
 * `reset_guest_queue` has to run before a guest's requests are accepted.
 */
#include "runtime/guest_queue.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/json.hpp"
#include "common/record.hpp"
#include "core/permissions.hpp"
#include "core/protocol.hpp"

namespace nembra::runtime {

namespace {

// Only the membership test is needed here, below the capability layer.
bool is_permission_name(std::string_view name) {
    return core::permission_code(name).has_value();
}

} // namespace

// The returned number must go into the guest's binding. Raising it shuts out guests of earlier
// generations, whose requests `enqueue` then refuses.
std::uint64_t GuestQueue::reset_guest_queue() {
    std::lock_guard lock(mutex_);
    ++generation_;
    open_ = true;
    pending_.clear();
    outstanding_.clear();
    return generation_;
}

void GuestQueue::clear_guest_queue(std::uint64_t generation) {
    // Declared before the lock, so it is destroyed after the lock is released and the requests are
    // freed without holding up other threads.
    std::deque<CapabilityRequest> dropped;
    std::lock_guard lock(mutex_);
    // A late clear from an old guest must not close the queue its successor is using.
    if (generation != generation_) return;
    open_ = false;
    dropped.swap(pending_);
    outstanding_.clear();
}

// The id stays outstanding after the pop. It keeps its place under the limit and blocks a
// duplicate until `remove_pending_request` is called.
std::optional<CapabilityRequest> GuestQueue::pop_capability_request() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    CapabilityRequest front = std::move(pending_.front());
    pending_.pop_front();
    return front;
}

void GuestQueue::remove_pending_request(std::string_view request_id) {
    std::lock_guard lock(mutex_);
    if (auto it = outstanding_.find(request_id); it != outstanding_.end()) outstanding_.erase(it);
}

bool GuestQueue::enqueue(CapabilityRequest request, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (!open_ || generation != generation_) return false;
    // Counts popped but unfinished requests too, so draining the queue alone makes no room.
    if (outstanding_.size() >= kMaxOutstandingRequests) return false;
    if (outstanding_.contains(request.request_id)) return false;
    outstanding_.insert(request.request_id);
    pending_.push_back(std::move(request));
    return true;
}

GuestQueue::State GuestQueue::state() const {
    std::lock_guard lock(mutex_);
    return State{generation_, open_, pending_.size(), outstanding_.size()};
}

std::optional<CapabilityRequest> parse_capability_request(std::string_view text) {
    // parse_strict allows JSON whitespace (blank, tab, line feed, carriage return) after the value, and
    // nothing else.
    auto value =
        common::parse_strict(text, common::ReadOptions{.max_depth = 128, .max_bytes = kMaxRequestTextBytes});
    if (!value) return std::nullopt;
    static constexpr std::array<common::FieldSpec, 3> kFields = {{
        {"request_id", true},
        {"capability", true},
        {"payload", true},
    }};
    auto fields =
        common::Fields::read(*value, kFields, common::RecordForm{.allow_array = true, .min_array = 3});
    if (!fields) return std::nullopt;
    auto id = fields->string("request_id");
    auto capability = fields->string("capability");
    const common::Json* payload = fields->get("payload");
    // The payload may be an empty object, but null, an array or a plain value is refused.
    if (!id || !capability || !payload->is_object()) return std::nullopt;
    return CapabilityRequest{std::move(*id), std::move(*capability), *payload};
}

std::int32_t host_enqueue(const ImportBinding& binding, std::span<const std::uint8_t> memory,
                          std::uint32_t address, std::uint32_t length) {
    constexpr std::int32_t kRefused = -1;
    if (memory.size() > kMaxGuestMemoryBytes) return kRefused;
    if (length == 0 || length > kMaxRequestTextBytes) return kRefused;
    // Unsigned addition may wrap: 4294967290 + 10 gives 4, which is below the address and is
    // refused.
    std::uint32_t end = address + length;
    if (end < address || end > memory.size()) return kRefused;
    if (!binding.queue) return kRefused;

    // From here on only the copy is read: the module cannot change the request under the host.
    if (std::uint64_t{address} + length > memory.size()) return kRefused;
    std::string text(reinterpret_cast<const char*>(memory.data()) + address, length);

    auto request = parse_capability_request(text);
    if (!request) return kRefused;

    if (!core::is_request_id(request->request_id)) return kRefused;

    const auto& declared = binding.declared_permissions;
    // Both tests must pass: the guest's manifest has to declare the capability, and the host has
    // to know it as a permission.
    if (std::find(declared.begin(), declared.end(), request->capability) == declared.end()) return kRefused;
    if (!is_permission_name(request->capability)) return kRefused;

    // A closed queue, an old generation, a full queue and a repeated id all look the same to the
    // module: -1.
    return binding.queue->enqueue(std::move(*request), binding.generation) ? 0 : kRefused;
}

} // namespace nembra::runtime
