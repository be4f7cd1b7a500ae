// What the tool session needs of the capability side: a broker per started instance that knows the
// permission names and scopes, keeps the grant policy and runs the native operations. The capability
// module supplies the real one; LocalCapabilities below is the session's own stand-in until then.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "core/guest.hpp"
#include "core/identity.hpp"
#include "core/operations.hpp"

namespace nembra::desktop {

// The three answers of the consent dialog, in the dialog's order.
struct ConsentChoice {
    bool allow = false;
    bool remember = false;
    std::string_view label;
    friend bool operator==(const ConsentChoice& a, const ConsentChoice& b) {
        return a.allow == b.allow && a.remember == b.remember;
    }
};
const std::vector<ConsentChoice>& consent_choices();

enum class Decision : std::uint8_t { Deny, Ask, GrantedOnce, GrantedSession };

class CapabilityBroker {
public:
    virtual ~CapabilityBroker() = default;
    virtual core::DeclaredPermissions& declared() = 0;
    // The policy's decision for the request, or nothing when its permission is unknown or its scope
    // cannot be built (the request is then settled without asking).
    virtual std::optional<Decision> decide(const core::InstanceIdentity& identity,
                                           const core::CapabilityRequest& request, std::uint64_t now_ms) = 0;
    // The resource key the dialog shows; nothing when it cannot be built.
    virtual std::optional<std::string> resource_key(const core::CapabilityRequest& request) const = 0;
    // Records the choice (when given), then performs or refuses the request.
    virtual core::CapabilityOutcome run(const core::InstanceIdentity& identity,
                                        const core::CapabilityRequest& request,
                                        const std::optional<ConsentChoice>& choice, std::uint64_t now_ms) = 0;
    // Drops the instance's grants, refusals and file handles.
    virtual void revoke_session_grants(const core::InstanceIdentity& identity) = 0;
};

enum class CapabilitySetupFailure : std::uint8_t { NetworkRefused, StorageUnavailable };

class CapabilityProvider {
public:
    virtual ~CapabilityProvider() = default;
    virtual std::expected<std::unique_ptr<CapabilityBroker>, CapabilitySetupFailure>
    prepare(const std::vector<std::string>& network_origins,
            const std::optional<std::string>& storage_root) = 0;
};

// The session's stand-in: the seven permission names, a grant policy of refusals (for the instance's
// life) and grants (used once, or kept for the session, each for 300,000 ms), storage.read and
// storage.write on a per-session in-memory store, and every other operation answered UNSUPPORTED
// (network.fetch: NETWORK_DENIED, since a tool window has no allowed origins).
class LocalCapabilities final : public CapabilityProvider {
public:
    std::expected<std::unique_ptr<CapabilityBroker>, CapabilitySetupFailure>
    prepare(const std::vector<std::string>& network_origins,
            const std::optional<std::string>& storage_root) override;
};

inline constexpr std::uint64_t kGrantLifetimeMs = 300'000;

} // namespace nembra::desktop
