// The run's closed list of executable actions, each bound to the tool instance and package that runs it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "contract/records.hpp"
#include "core/artifact.hpp"
#include "workflows/codes.hpp"

namespace nembra::workflows {

struct ValidatedAction {
    contract::Action action;
    std::string tool_id;
    std::string version;
    std::uint64_t instance_id = 0;
    std::string package_sha256;
};

inline constexpr std::size_t catalog_max_entries = 2000;

class ActionCatalog {
public:
    // Exact key ("tool-id.action-id") lookup.
    const ValidatedAction* find(std::string_view action_ref) const;
    std::size_t size() const { return entries_.size(); }
    const std::map<std::string, ValidatedAction, std::less<>>& entries() const { return entries_; }

private:
    friend std::expected<void, WorkflowCode>
    register_tool_actions(ActionCatalog&, const core::VerifiedArtifact&, std::uint64_t);
    std::map<std::string, ValidatedAction, std::less<>> entries_;
};

// Adds one entry per contract action under "<tool id>.<action id>". Limit when the catalogue would
// exceed 2,000 entries; Changed when the tool already has entries. Nothing changes on failure.
std::expected<void, WorkflowCode> register_tool_actions(ActionCatalog& catalog,
                                                        const core::VerifiedArtifact& package,
                                                        std::uint64_t instance_id);

// SHA-256 (lower-case hex) of [tool_id, version, instance_id, package_sha256, {action fields in order}].
std::string action_fingerprint(const ValidatedAction& entry);

// True when the action declares a permission or a side effect other than "none".
bool may_have_effects(const contract::Action& action);

} // namespace nembra::workflows
