// A host's core: its instance table, the counter of instance numbers and request identifiers, and the
// host's hooks. One task of the host uses a core at a time, for the whole of each operation.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "core/artifact.hpp"
#include "core/error.hpp"
#include "core/guest.hpp"
#include "core/host_hooks.hpp"
#include "core/request_queue.hpp"

namespace nembra::core {

enum class InstanceState : std::uint8_t {
    Starting,    // never held in the table
    Loaded,      // runtime up, module loaded
    Initialized, // init accepted
    Running,     // first render answered; the only state that serves requests
    Stopped,     // final: normal end
    Failed,      // final: released after a failure
};

const char* state_name(InstanceState state);

// Starting -> Loaded -> Initialized -> Running, and any non-final state -> Stopped or Failed.
bool transition_allowed(InstanceState from, InstanceState to);

// Moves `state` to `to`, or refuses with InvalidState and leaves it unchanged.
std::expected<void, CoreError> transition(InstanceState& state, InstanceState to);

struct Instance {
    std::unique_ptr<GuestRuntime> runtime;
    std::shared_ptr<const VerifiedArtifact> artifact;
    RequestQueue queue;
    InstanceState state = InstanceState::Loaded;
};

class Core {
public:
    Core(HostHooks host, std::shared_ptr<GuestStarter> starter)
        : host(std::move(host)), starter(std::move(starter)) {}

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Ordered by instance number. An instance whose request is in flight is out of the table.
    std::map<std::uint64_t, Instance> instances;
    // The last number handed out (instance numbers and request identifiers alike); starts at 0.
    std::uint64_t next_id = 0;
    HostHooks host;
    std::shared_ptr<GuestStarter> starter;

    // The capability request queue of an instance in the table (nullptr otherwise). A host takes it
    // once, right after the start, and reads it from its own task; the queue carries its own lock.
    std::shared_ptr<GuestQueue> guest_queue(std::uint64_t instance) const;

    const Instance* find(std::uint64_t instance) const;
    Instance* find(std::uint64_t instance);
    // Takes an instance out of the table for a request in flight.
    std::optional<Instance> take(std::uint64_t instance);
    void put_back(std::uint64_t number, Instance instance);
};

} // namespace nembra::core
