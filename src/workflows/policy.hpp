// What the engine needs of permissions, request scopes and the grant policy: the capability module's
// permissions, scopes that carry their permission, and the policy as an interface (PolicyStoreGrants
// puts the capability module's policy store behind it; tests use their own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/names.hpp"

namespace nembra::workflows {

using Permission = capabilities::Permission;

inline std::optional<Permission> parse_permission(std::string_view name) {
    return Permission::parse(name);
}
inline std::string_view permission_name(Permission permission) {
    return permission.name();
}

// The target of a capability request or of a step's approval: the permission it belongs to and its
// resource (a handle, a storage key, a URL; empty for the dialog and clipboard kinds).
struct RequestScope {
    Permission permission = Permission::FilePick;
    std::string resource;
    friend bool operator==(const RequestScope&, const RequestScope&) = default;
};

enum class Decision : std::uint8_t { Deny = 0, Ask = 1, GrantedOnce = 2, GrantedSession = 3 };

struct InstanceKey {
    std::string tool_id;
    std::string version;
    std::uint64_t instance_id = 0;
    friend bool operator==(const InstanceKey&, const InstanceKey&) = default;
};

class GrantPolicy {
public:
    virtual ~GrantPolicy() = default;
    // Grows (saturating) whenever a refusal is recorded or an instance's grants are revoked.
    virtual std::uint64_t revision() const = 0;
    virtual Decision decide(const InstanceKey& instance, Permission permission, const RequestScope& scope,
                            std::uint64_t now_ms) = 0;
    // Records a grant (a `remember` false grant serves one use); false for an undeclared permission.
    virtual bool grant(const InstanceKey& instance, Permission permission, const RequestScope& scope,
                       bool remember, std::uint64_t expires_ms) = 0;
};

} // namespace nembra::workflows
