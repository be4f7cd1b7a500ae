// The last gate between a proposed step and the tool that would run it: the proposal's age and account,
// the installed, verified and still published version of the tool, and an action harmless enough to run
// without the tool's own window. Only then the step runs through the local bridge.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/session.hpp"
#include "assistant/bridge.hpp"
#include "common/json.hpp"
#include "contract/catalogue_records.hpp"
#include "contract/records.hpp"
#include "core/artifact.hpp"
#include "library/index.hpp"
#include "platform/config.hpp"
#include "platform/files.hpp"

namespace nembra::assistant {

using common::Json;
using platform::DesktopConfig;
// The catalogue client's errors in French, shared with the other catalogue callers.
using api::catalogue_error_message;

// A proposal received this long ago or longer is expired.
inline constexpr std::uint64_t kProposalLifetimeMs = 300'000;

// The pre-start check's record: the installed version (version, package SHA-256, package and trust file
// paths, pinned trust digest) and the tool's lease, taken shared and held as long as any copy lives.
struct VerifiedInstall {
    library::InstalledVersion installed;
    std::shared_ptr<platform::FileLock> lease;
};

// What the checks reach outside the process; each piece can be replaced by tests.
struct ProposalEnv {
    // Wall clock, milliseconds since the Unix epoch.
    std::function<std::uint64_t()> now_ms;
    // The stored device session (none when nothing is stored) or a French text.
    std::function<std::expected<std::optional<api::DeviceSession>, std::string>(const DesktopConfig&)>
        load_device_session;
    // load_account's signed-in flag, or its French text.
    std::function<std::expected<bool, std::string>(const DesktopConfig&)> account_signed_in;
    // A catalogue client built from the configuration (one per job).
    std::function<std::expected<api::ApiClient, api::ApiError>(const DesktopConfig&)> make_client;
    // The pre-start check of the installed version; its French texts pass through.
    std::function<std::expected<VerifiedInstall, std::string>(const DesktopConfig&, const api::ApiClient&,
                                                              const std::string& tool_id)>
        verify_installed_version;
    // The catalogue's current record of the tool (never from the cache).
    std::function<std::expected<contract::ToolDetail, api::ApiError>(const api::ApiClient&, std::string_view)>
        fetch_tool_detail;
    // The package checks from disk; its French texts pass through.
    std::function<std::expected<core::VerifiedArtifact, std::string>(
        const std::filesystem::path& package, const std::filesystem::path& trust,
        const std::optional<std::string>& pinned_trust_sha256)>
        verify_installed_package;
    // Builds the private runtime of one run; nothing when it cannot be built.
    std::function<std::optional<BridgeEnv>()> make_bridge;
};

// The real services, with the caller's pre-start check (the desktop owns it).
ProposalEnv system_proposal_env(std::function<std::expected<VerifiedInstall, std::string>(
                                    const DesktopConfig&, const api::ApiClient&, const std::string&)>
                                    verify_installed_version);

// Freshness (now - received_at below kProposalLifetimeMs, clock not before received_at) and, when the
// proposal was made for an account, that account still signed in here; then validate_and_run_proposal.
std::expected<Json, std::string> verify_proposal_account(const DesktopConfig& config, const Json& plan,
                                                         const std::optional<std::string>& account_user_id,
                                                         std::uint64_t received_at, const ProposalEnv& env);

// Plan (valid, exactly one step), tool, installed and published version, package and action (no
// permission, side effect "none"), then run_ai_proposal. The lease is held until it returns.
std::expected<Json, std::string> validate_and_run_proposal(const DesktopConfig& config, const Json& plan,
                                                           const ProposalEnv& env);

// The first action, in contract order, whose id equals the action_id of the plan's first step; nullptr
// when none does (or the plan has no first step with a string action_id).
const contract::Action* find_action_for_step(const std::vector<contract::Action>& actions, const Json& plan);

} // namespace nembra::assistant
