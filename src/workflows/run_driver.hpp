// The run driver that the desktop workflow host awaits once per run: starts the run's tools while
// answering their start-time capability requests, creates and approves the run, drives the loop through
// its consent pauses and gives the run's outcome or a French message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "workflows/step_service.hpp"

namespace nembra::workflows {

inline constexpr std::uint64_t driver_run_timeout_ms = 300000;
inline constexpr std::uint32_t start_max_capability_requests = 128;
inline constexpr std::uint32_t start_request_timeout_ms = 30000;

// `host` carries the run context (core, started tools sorted by tool id, capability operations, step
// host with its consent slot, origins, cancellation and clock), the grant policy and the catalogue. The
// step host's cancel handle is the run's RunCancel. The driver releases nothing: the caller revokes
// grants and releases the instances afterwards.
std::expected<RunOutcome, std::string> run_workflow(ValidatedWorkflow plan, WorkflowRunHost& host,
                                                    std::uint64_t host_deadline_ms);

} // namespace nembra::workflows
