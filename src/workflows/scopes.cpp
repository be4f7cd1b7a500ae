/*
 * Adapts the capabilities scope functions to the workflow types and keeps the network origins a
 * run may use. A scope's text is paired with its permission, and failures become an empty
 * optional, false or PermissionDenied. The origins sit behind a shared pointer and are read and
 * changed under its mutex.
 */
#include "workflows/scopes.hpp"

namespace nembra::workflows {

capabilities::RequestScope to_capability_scope(const RequestScope& scope) {
    return capabilities::RequestScope{scope.permission.kind().scope, scope.resource};
}

std::string permission_scope_label(Permission permission, const Json& object) {
    return capabilities::permission_scope_label(permission, object);
}

std::optional<RequestScope> scope_from_payload(const core::CapabilityRequest& request) {
    // The name is parsed first, so an unknown capability gives nothing before its payload is
    // examined.
    auto permission = parse_permission(request.capability);
    if (!permission) return std::nullopt;
    auto scope = capabilities::scope_from_payload(request);
    if (!scope) return std::nullopt;
    return RequestScope{*permission, std::move(scope->text)};
}

std::expected<RequestScope, WorkflowCode> step_request_scope(Permission permission,
                                                             std::string_view approved) {
    auto scope = capabilities::step_request_scope(permission, approved);
    if (!scope) return std::unexpected(WorkflowCode::PermissionDenied);
    return RequestScope{permission, std::move(scope->text)};
}

std::optional<std::string> resource_key(const RequestScope& scope) {
    auto key = capabilities::resource_key(to_capability_scope(scope), scope.permission);
    if (!key) return std::nullopt;
    return std::move(*key);
}

bool check_fetch_url(std::string_view url) {
    return capabilities::check_fetch_url(url).has_value();
}

bool parse_network_url(std::string_view url) {
    return capabilities::network_origin(url).has_value();
}

std::optional<std::string> url_origin(std::string_view url) {
    auto parsed = capabilities::network_origin(url);
    if (!parsed) return std::nullopt;
    return parsed->origin();
}

bool NetworkOrigins::allow(std::string_view origin) {
    auto serialized = url_origin(origin);
    // The argument must already equal its own serialized origin. A URL with a path differs from
    // its origin and is refused, so contains can compare plain strings. Adding an origin twice
    // still gives true.
    if (!serialized || *serialized != origin || !shared_) return false;
    std::lock_guard lock(shared_->mutex);
    shared_->origins.emplace(origin);
    return true;
}

bool NetworkOrigins::contains(std::string_view origin) const {
    // Without shared state no origin counts as allowed.
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return shared_->origins.contains(origin);
}

} // namespace nembra::workflows
