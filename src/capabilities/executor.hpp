// The road of one capability request once the host holds the user's answer (or needs none): record the
// answer, authorise against the policy, prepare the target, run the operation on a "nembra-native-io"
// thread, follow network redirects under the policy, shape the result and log one audit entry.
//
// One executor serves every host. Where two orders were possible it keeps these: on an operation's
// arrival the grant's deadline is checked before a Failed answer is read, and the audit entry is written
// after the result is shaped, so it records the outcome the tool receives.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "capabilities/broker.hpp"
#include "core/async.hpp"
#include "core/instance.hpp"
#include "core/operations.hpp"

namespace nembra::capabilities {

// The consent dialog's three answers as (allow, remember): "Refuser", "Autoriser une fois",
// "Autoriser pour la session".
struct ConsentChoice {
    bool allow = false;
    bool remember = false;
    static ConsentChoice refuse() { return {false, false}; }
    static ConsentChoice allow_once() { return {true, false}; }
    static ConsentChoice allow_for_session() { return {true, true}; }
};

// What a host passes for one request: a choice when the user was asked, nothing otherwise.
using ConsentAnswer = std::optional<ConsentChoice>;

using ExecuteResult = std::expected<Json, NativeError>;

// The payload limit for requests other than the file capabilities, and the bound of every result text.
inline constexpr std::uint64_t kResultLimit = 1'048'576;

// Runs on the host's task: poll it there; it never blocks. The broker is borrowed exclusively until the
// execution completes or is dropped. Dropping it while it waits sets the operation's cancel flag; nothing
// is logged then.
std::unique_ptr<core::Pending<ExecuteResult>> execute_capability(CapabilityRequest request,
                                                                 ConsentAnswer consent,
                                                                 CapabilityBroker& broker,
                                                                 InstanceKey instance, bool user_gesture);

// The outcome mapping: a result holding "cancelled": true is CANCELLED, any other result passes, a code
// becomes its wire code.
core::CapabilityOutcome capability_outcome(ExecuteResult result);

// execute_capability followed by the outcome mapping.
std::unique_ptr<core::Pending<core::CapabilityOutcome>>
run_capability(CapabilityRequest request, ConsentAnswer consent, CapabilityBroker& broker,
               InstanceKey instance, bool user_gesture);

// Blocks the calling thread until the operation completes (the tool window's blocking job, a workflow
// run's own thread), or until `stop` is stopped: the operation is then abandoned (nothing is logged, its
// late answer is dropped) and the outcome is CANCELLED.
core::CapabilityOutcome run_capability_blocking(CapabilityRequest request, ConsentAnswer consent,
                                                CapabilityBroker& broker, const InstanceKey& instance,
                                                bool user_gesture, core::StopSignal* stop = nullptr);

// The instance's key from the core's table; UnknownInstance when it is not there.
std::expected<InstanceKey, core::CoreError> instance_key(const core::Core& core, std::uint64_t instance);

// run_capability, then remove_pending_request, then deliver_capability_result (which sends the result
// to the tool and takes its reply). Gives the outcome handed to the tool, or the delivery's error. Once
// `stop` is stopped nothing is delivered: the outcome is given back undelivered, the request left pending.
std::expected<core::CapabilityOutcome, core::CoreError>
answer_capability_request(core::Core& core, std::uint64_t instance, core::GuestQueue& queue,
                          CapabilityBroker& broker, const InstanceKey& key, const CapabilityRequest& request,
                          ConsentAnswer consent, bool user_gesture, core::StopSignal* stop = nullptr);

// The tool session's settle: "Outil fermé" without an instance, the core error's name when the instance
// is gone, "Hôte indisponible" without a broker; otherwise answers the request, asks the tool to render
// again and gives "Autorisation traitée" or the failure's code or text.
std::string settle_capability_request(core::Core& core, std::optional<std::uint64_t> instance,
                                      CapabilityBroker* broker, const CapabilityRequest& request,
                                      ConsentAnswer consent);

} // namespace nembra::capabilities
