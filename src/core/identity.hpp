// How the grant policy knows a running instance, and what instance_permissions needs of that policy.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nembra::core {

struct InstanceIdentity {
    std::string tool_id; // manifest id
    std::string version; // manifest version
    std::uint64_t instance = 0;

    friend bool operator==(const InstanceIdentity&, const InstanceIdentity&) = default;
    // Tool id bytewise, then version bytewise, then instance number.
    friend std::strong_ordering operator<=>(const InstanceIdentity& a, const InstanceIdentity& b) {
        if (auto c = std::string_view(a.tool_id).compare(b.tool_id); c != 0)
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        if (auto c = std::string_view(a.version).compare(b.version); c != 0)
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return a.instance <=> b.instance;
    }
};

// The part of a host's grant policy that records an instance's declared permissions.
class DeclaredPermissions {
public:
    virtual ~DeclaredPermissions() = default;
    // Permission::parse: the code of a permission name (core::permission_code), compared byte for byte;
    // nothing for any other text.
    virtual std::optional<std::uint8_t> parse_permission(std::string_view name) const = 0;
    // Records the set of codes under the identity, replacing any set recorded before.
    virtual void set_declared_permissions(const InstanceIdentity& identity, std::set<std::uint8_t> codes) = 0;
};

} // namespace nembra::core
