// The workflow host: one run on the calling (pool) thread, from the verified packages to the stopped
// tools.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/artifact.hpp"
#include "desktop/workflow_host/host.hpp"

namespace nembra::desktop::workflow_host {

// Opens the storage folder ("data" in the data folder), starts every tool in the list's order (each one
// instance), registers their actions, validates the document against them and runs it. Once the run has
// started, every tool is revoked and shut down in ascending tool id order and the run's result is
// returned unchanged. Blocks the calling thread for the whole run.
std::expected<RunOutcome, std::string>
run_workflow_blocking(const DesktopConfig& config, const Json& workflow,
                      std::vector<core::VerifiedArtifact> tools, const std::shared_ptr<RunCancel>& cancel,
                      const std::shared_ptr<RunProgressLog>& progress, const ConsentSlotHandle& consent,
                      std::uint64_t deadline_ms, const RunServices& services);

} // namespace nembra::desktop::workflow_host
