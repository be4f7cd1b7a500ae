// Request scopes as the engine builds and compares them, over the capability module's rules for labels,
// scopes from payloads and approved values, resource keys and fetch addresses.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "core/guest.hpp"
#include "workflows/codes.hpp"
#include "workflows/policy.hpp"

namespace nembra::workflows {

// The display text of a target: the object's "handle" (file.read), "key" (storage.*) or "url"
// (network.fetch) text, "Presse-papiers" for clipboard.write, "Boîte de sélection de fichier" for the
// two file dialogs. Empty when the member is absent or not a string.
std::string permission_scope_label(Permission permission, const Json& object);

// The scope a capability request names through its payload; nothing for a missing or wrong field.
std::optional<RequestScope> scope_from_payload(const core::CapabilityRequest& request);

// The scope of an approved value; PermissionDenied when the value cannot name a resource of that kind.
std::expected<RequestScope, WorkflowCode> step_request_scope(Permission permission,
                                                             std::string_view approved);

// What two scopes must share to match: the permission and its resource.
std::optional<std::string> resource_key(const RequestScope& scope);

// Only https addresses with a public literal host may be fetched by a step.
bool check_fetch_url(std::string_view url);

// http or https address with a host and no credentials or fragment.
bool parse_network_url(std::string_view url);

// The capability module's form of a scope.
capabilities::RequestScope to_capability_scope(const RequestScope& scope);

// The run's allowed network origins, shared with the run's fetches (the broker's allowed origins).
class NetworkOrigins {
public:
    explicit NetworkOrigins(
        capabilities::SharedOrigins shared = std::make_shared<capabilities::AllowedOrigins>())
        : shared_(std::move(shared)) {}
    // Adds the text when it is exactly the serialized origin of a web address.
    bool allow(std::string_view origin);
    bool contains(std::string_view origin) const;
    const capabilities::SharedOrigins& shared() const { return shared_; }

private:
    capabilities::SharedOrigins shared_;
};

inline bool allow_network_origin(NetworkOrigins& origins, std::string_view origin) {
    return origins.allow(origin);
}

// The serialized origin of an http or https address.
std::optional<std::string> url_origin(std::string_view url);

} // namespace nembra::workflows
