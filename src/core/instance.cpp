/*
 * Holds the lookup side of the instance table and the rules for moving between lifecycle states.
 * While a request is in flight, take has removed the instance and put_back has yet to return it,
 * so find and guest_queue report it as absent. A state change through transition is written only
 * after transition_allowed agrees.
 */
#include "core/instance.hpp"

namespace nembra::core {

const char* state_name(InstanceState state) {
    switch (state) {
    case InstanceState::Starting:
        return "Starting";
    case InstanceState::Loaded:
        return "Loaded";
    case InstanceState::Initialized:
        return "Initialized";
    case InstanceState::Running:
        return "Running";
    case InstanceState::Stopped:
        return "Stopped";
    case InstanceState::Failed:
        return "Failed";
    }
    return "?";
}

bool transition_allowed(InstanceState from, InstanceState to) {
    using S = InstanceState;
    bool from_final = from == S::Stopped || from == S::Failed;
    // Tested before the targets, so even Stopped to Failed or Stopped to Stopped is refused.
    if (from_final) return false;
    if (to == S::Stopped || to == S::Failed) return true;
    return (from == S::Starting && to == S::Loaded) || (from == S::Loaded && to == S::Initialized) ||
           (from == S::Initialized && to == S::Running);
}

std::expected<void, CoreError> transition(InstanceState& state, InstanceState to) {
    if (!transition_allowed(state, to)) return std::unexpected(CoreError::InvalidState);
    state = to;
    return {};
}

std::shared_ptr<GuestQueue> Core::guest_queue(std::uint64_t instance) const {
    const Instance* found = find(instance);
    return found && found->runtime ? found->runtime->guest_queue() : nullptr;
}

const Instance* Core::find(std::uint64_t instance) const {
    auto it = instances.find(instance);
    return it == instances.end() ? nullptr : &it->second;
}

Instance* Core::find(std::uint64_t instance) {
    auto it = instances.find(instance);
    return it == instances.end() ? nullptr : &it->second;
}

std::optional<Instance> Core::take(std::uint64_t instance) {
    auto node = instances.extract(instance);
    if (node.empty()) return std::nullopt;
    // The extracted node dies on return, so a pointer obtained earlier from find dangles after
    // this.
    return std::move(node.mapped());
}

void Core::put_back(std::uint64_t number, Instance instance) {
    // An entry already stored under the number is overwritten, which drops its runtime handle.
    instances.insert_or_assign(number, std::move(instance));
}

} // namespace nembra::core
