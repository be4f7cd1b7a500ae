// The tool session's side of consent: which requests its pump settles at once and which it puts to the
// user, and the interface of the consent dialog, which the desktop implements.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/executor.hpp"
#include "capabilities/policy.hpp"

namespace nembra::capabilities {

struct PumpDecision {
    // False: settle at once with no consent (a denial, a grant the user need not confirm, or a request
    // whose permission or scope cannot be read, which then fails inside the settle).
    bool prompt = false;
    std::optional<Permission> permission;
    // What the dialog shows as the request's target (permission_scope_label).
    std::string label;
};

// file.pick, file.save and clipboard.write are put to the user whenever the policy does not deny them,
// even with a grant: their activation comes only from an "allow" answer. Other capabilities are put to
// the user only when the policy says Ask.
PumpDecision classify_request(const PolicyStore& policy, const InstanceKey& instance,
                              const CapabilityRequest& request, std::uint64_t now);

// The consent dialog ("Refuser", "Autoriser une fois", "Autoriser pour la session"). show() returns at
// once; the dialog calls `answer` once, on the window's thread, with the clicked choice.
class ConsentPrompt {
public:
    virtual ~ConsentPrompt() = default;
    virtual void show(const InstanceKey& instance, const CapabilityRequest& request, Permission permission,
                      std::string_view label, std::function<void(ConsentChoice)> answer) = 0;
    virtual void clear() = 0;
};

} // namespace nembra::capabilities
