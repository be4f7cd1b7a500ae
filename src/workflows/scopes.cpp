#include "workflows/scopes.hpp"

#include "common/url.hpp"
#include "workflows/texts.hpp"

namespace nembra::workflows {
namespace {

const char* member_of(Permission permission) {
    switch (permission) {
    case Permission::FileRead:
        return "handle";
    case Permission::StorageRead:
    case Permission::StorageWrite:
        return "key";
    case Permission::NetworkFetch:
        return "url";
    default:
        return nullptr;
    }
}

} // namespace

std::string permission_scope_label(Permission permission, const Json& object) {
    if (permission == Permission::ClipboardWrite) return std::string(texts::label_clipboard);
    if (permission == Permission::FilePick || permission == Permission::FileSave)
        return std::string(texts::label_file_dialog);
    const char* member = member_of(permission);
    if (!member || !object.is_object()) return {};
    auto it = object.find(member);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<RequestScope> scope_from_payload(const core::CapabilityRequest& request) {
    auto permission = parse_permission(request.capability);
    if (!permission || !request.payload.is_object()) return std::nullopt;
    const char* member = member_of(*permission);
    if (!member) return RequestScope{*permission, {}};
    auto it = request.payload.find(member);
    if (it == request.payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    if (*permission == Permission::NetworkFetch && !parse_network_url(it->get_ref<const std::string&>()))
        return std::nullopt;
    return RequestScope{*permission, it->get<std::string>()};
}

std::expected<RequestScope, WorkflowCode> step_request_scope(Permission permission,
                                                             std::string_view approved) {
    if (!member_of(permission)) return RequestScope{permission, {}};
    if (approved.empty()) return std::unexpected(WorkflowCode::PermissionDenied);
    if (permission == Permission::NetworkFetch && !parse_network_url(approved))
        return std::unexpected(WorkflowCode::PermissionDenied);
    return RequestScope{permission, std::string(approved)};
}

std::optional<std::string> resource_key(const RequestScope& scope) {
    if (member_of(scope.permission) && scope.resource.empty()) return std::nullopt;
    return std::string(permission_name(scope.permission)) + '\n' + scope.resource;
}

bool parse_network_url(std::string_view url) {
    return common::parse_url(url).has_value();
}

bool check_fetch_url(std::string_view url) {
    auto parsed = common::parse_url(url);
    return parsed && parsed->scheme == "https";
}

std::optional<std::string> url_origin(std::string_view url) {
    auto parsed = common::parse_url(url);
    if (!parsed) return std::nullopt;
    return parsed->origin();
}

bool NetworkOrigins::allow(std::string_view origin) {
    auto serialized = url_origin(origin);
    if (!serialized || *serialized != origin) return false;
    std::lock_guard lock(mutex_);
    origins_.emplace(origin);
    return true;
}

bool NetworkOrigins::contains(std::string_view origin) const {
    std::lock_guard lock(mutex_);
    return origins_.contains(origin);
}

} // namespace nembra::workflows
