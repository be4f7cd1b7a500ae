// The consent exchange between a running workflow and the Workflows view, and the authorization of a
// step's declared permissions through it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/random.hpp"
#include "workflows/action_catalog.hpp"
#include "workflows/codes.hpp"
#include "workflows/policy.hpp"
#include "workflows/run_state.hpp"
#include "workflows/scopes.hpp"

namespace nembra::workflows {

inline constexpr std::uint64_t consent_poll_ms = 20;
inline constexpr std::size_t consent_value_max_bytes = 4096;

struct ConsentRequest {
    std::string id;
    std::string step_id;
    std::string tool_id;
    std::string version;
    std::string capability;
    std::string label;
    bool editable = false;
};

struct ConsentAnswer {
    std::string id;
    bool allow = false;
    std::string value;
};

// One pending question and one answer, shared by the run and the view under one lock.
struct ConsentSlot {
    std::mutex mutex;
    std::optional<ConsentRequest> request;
    std::optional<ConsentAnswer> answer;
};

// The view's side: the pending question, and writing an answer.
std::optional<ConsentRequest> pending_consent(ConsentSlot& slot);
void answer_consent(ConsentSlot& slot, ConsentAnswer answer);
void clear_consent_slot(ConsentSlot& slot);

// Clock, sleep and random source of a run's waits; tests hand in their own.
struct StepClock {
    std::function<std::uint64_t()> now_ms;
    std::function<void(std::uint64_t ms)> sleep_ms;
    platform::RandomSource* random = nullptr;
};

StepClock system_step_clock();

struct ApprovedValue {
    std::string value;
    std::uint64_t at_ms = 0;
};

// Writes the question into the slot and polls it every 20 ms: Cancelled, Timeout at the deadline, or
// the answer, approved only when it names this question, allows it, holds at most 4,096 bytes and, unless
// editable, repeats the label. PermissionDenied without a slot, with a question already pending, or for
// any other answer. Removes its own question before returning.
std::expected<ApprovedValue, WorkflowCode>
await_step_consent(ConsentSlot* slot, const StepClock& clock, std::string_view step_id,
                   std::string_view tool_id, std::string_view version, std::string_view capability,
                   std::string_view label, bool editable, const RunCancel& cancel, std::uint64_t deadline_ms);

struct StepAuthorization {
    std::string node_id;
    std::vector<RequestScope> scopes;
    Json input;
    std::map<std::string, std::uint64_t> approvals;
};

// The run's side of step authorization: consent channel, allowed origins, cancellation, deadline, and
// the last authorization, kept so that the loop's check and the step call ask the user once.
struct StepHost {
    std::shared_ptr<ConsentSlot> consent;
    std::shared_ptr<NetworkOrigins> origins = std::make_shared<NetworkOrigins>();
    std::shared_ptr<RunCancel> cancel = std::make_shared<RunCancel>();
    std::uint64_t run_deadline_ms = 0;
    StepClock clock = system_step_clock();

    std::mutex last_mutex;
    std::optional<StepAuthorization> last;

    void clear_last_authorization();
};

// Asks for every declared permission (resource-bearing ones first, then file.pick, file.save,
// clipboard.write), builds the scopes from the approved texts and admits approved https origins. A
// repeated call for the same node and an equal input answers from the last authorization.
std::expected<StepAuthorization, WorkflowCode> authorize_step_permissions(StepHost& host,
                                                                          std::string_view node_id,
                                                                          const ValidatedAction& action,
                                                                          const Json& input);

std::expected<std::vector<RequestScope>, WorkflowCode>
authorize_step(StepHost& host, std::string_view node_id, const ValidatedAction& action, const Json& input);

// Whether the user may answer with another resource than the proposed one.
bool resource_editable(Permission permission);

} // namespace nembra::workflows
