// The local run of one confirmed step: a private tool core for one instance of the tool, started from its
// verified package, initialised, the plan checked and step 0 run in the core, the instance shut down.
// No capability request is ever served on this path: one queued by the tool ends the run with a message.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "assistant/plan.hpp"
#include "common/json.hpp"
#include "core/artifact.hpp"
#include "core/guest.hpp"
#include "core/host_hooks.hpp"

namespace nembra::assistant {

using common::Json;

// What one run's private core is given: its clock and sleep, and the guest runtime starter.
struct BridgeEnv {
    core::HostHooks host;
    std::shared_ptr<core::GuestStarter> starter;
};

// The system wall clock (milliseconds since the epoch, 0 before it).
std::uint64_t now_ms();

// A wait until `deadline_ms` on the wall clock: the remaining time is computed once, at the first poll
// (0 when the deadline has passed).
std::unique_ptr<core::Pending<core::Done>> ai_host_sleep_until(std::uint64_t deadline_ms);

// now_ms, ai_host_sleep_until and the WebAssembly runtime's starter.
BridgeEnv system_bridge_env();

// Runs step 0 of the one-step plan on a new instance of the artifact's tool. Gives the action's output
// (the reply's data object) or one French message; the output only when start, initialisation, the
// plan check, the step, both queue checks and the closing shutdown all succeeded. Blocks the calling
// thread for the whole run.
std::expected<Json, std::string> run_ai_proposal(core::VerifiedArtifact artifact, const Json& plan,
                                                 const BridgeEnv& env);
// The same for a plan already read (read_ai_plan): the core's check binds it without reading it again.
std::expected<Json, std::string> run_ai_proposal(core::VerifiedArtifact artifact, const AiPlan& plan,
                                                 const BridgeEnv& env);

} // namespace nembra::assistant
