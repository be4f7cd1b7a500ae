/*
 * Decides whether a tool instance may use a permission on a resource, and keeps the state behind
 * that: declared permissions, grants, denials, user activations and file handles. A request passes
 * the declaration, then the activation, then denials, grants and finally whether the user may be
 * asked. evaluate and decide change nothing; authorize takes the same path and then uses up the
 * one-time grant and the activation. Grants and denials are compared by the key resource_key
 * forms, so a scope without a key is refused. Expiry is exclusive throughout: at expires_at itself
 * a grant, activation or handle is already dead.
 */
#include "capabilities/policy.hpp"
#include "common/try.hpp"

#include <limits>

namespace nembra::capabilities {

// Stops at the largest value: with b = 10 and a five below the maximum, a plain sum would wrap to
// 4 and an expiry would lie in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

void AuditLog::push(AuditEntry entry) {
    // The oldest entry makes room before the new one is added, so a push never takes the log
    // beyond kAuditCapacity.
    if (entries_.size() >= kAuditCapacity) entries_.pop_front();
    entries_.push_back(entry);
}

std::optional<std::uint8_t> PolicyStore::parse_permission(std::string_view name) const {
    auto p = Permission::parse(name);
    if (!p) return std::nullopt;
    return p->code;
}

// Replaces the instance's whole set; it does not add to it. Codes from 7 up are dropped, because
// Permission::kind() uses the code as an array index without checking it.
void PolicyStore::set_declared_permissions(const InstanceKey& instance, std::set<std::uint8_t> codes) {
    std::set<Permission> set;
    for (auto c : codes)
        if (c < Permission::kCount) set.insert(Permission(static_cast<Permission::Code>(c)));
    declared_[instance] = std::move(set);
}

// Null when nothing was declared for the instance. The pointer leads into the store, so it must
// not be kept across revoke_instance, which erases the entry.
const std::set<Permission>* PolicyStore::declared(const InstanceKey& instance) const {
    auto it = declared_.find(instance);
    return it == declared_.end() ? nullptr : &it->second;
}

void PolicyStore::register_session(const InstanceKey& instance) {
    // From now on a declared request with neither grant nor denial yields Ask; for an instance not
    // registered here it yields Deny.
    askable_.insert(instance);
}

// Gives the index of a matching, unexpired grant, good only until grants_ changes. once_only
// passes over remembered grants, so that authorize can only ever use up a one-time one.
std::optional<std::size_t> PolicyStore::live_grant(const InstanceKey& instance, Permission permission,
                                                   const std::string& key, std::uint64_t now,
                                                   bool once_only) const {
    // Newest first: a fresh answer of the user takes effect with its own expiry instead of leaning on an
    // older grant of the same resource that may be about to expire.
    for (std::size_t i = grants_.size(); i-- > 0;) {
        const auto& g = grants_[i];
        if (g.instance == instance && g.permission == permission && g.resource_key == key &&
            now < g.expires_at && !(once_only && g.remember))
            return i;
    }
    return std::nullopt;
}

Decision PolicyStore::decide(const InstanceKey& instance, Permission permission, const RequestScope& scope,
                             std::uint64_t now) const {
    const auto* set = declared(instance);
    if (!set || !set->contains(permission)) return Decision::Deny;
    auto key = resource_key(scope, permission);
    if (!key) return Decision::Deny;
    // Tested before the grants, so a recorded denial wins over any grant; that is why grant() has
    // to erase it.
    if (denials_.contains(Denial{instance, permission.code, *key})) return Decision::Deny;
    if (auto i = live_grant(instance, permission, *key, now))
        return grants_[*i].remember ? Decision::GrantedForSession : Decision::GrantedOnce;
    if (askable_.contains(instance)) return Decision::Ask;
    return Decision::Deny;
}

bool PolicyStore::activation_ok(const InstanceKey& instance, Permission permission,
                                const UserActivation* activation, std::uint64_t now) const {
    if (!permission.needs_activation()) return true;
    // The id must still be in activations_, so an activation that was already spent, or whose
    // instance was revoked, is refused even before its time runs out.
    return activation && activation->instance == instance && now < activation->expires_at &&
           activations_.contains(activation->id);
}

Decision PolicyStore::evaluate(const InstanceKey& instance, Permission permission, const RequestScope& scope,
                               const UserActivation* activation, std::uint64_t now) const {
    const auto* set = declared(instance);
    if (!set || !set->contains(permission)) return Decision::Deny;
    // Comes before the grant lookup: without a fresh activation the answer is Deny, never Ask, so
    // no prompt can appear without a user action.
    if (!activation_ok(instance, permission, activation, now)) return Decision::Deny;
    return decide(instance, permission, scope, now);
}

// Only looks up the expiry of the live grant; neither a one-time grant nor the activation is used
// up.
std::optional<std::uint64_t> PolicyStore::find_grant(const InstanceKey& instance, Permission permission,
                                                     const RequestScope& scope,
                                                     const UserActivation* activation,
                                                     std::uint64_t now) const {
    auto key = resource_key(scope, permission);
    if (!key) return std::nullopt;
    auto i = live_grant(instance, permission, *key, now);
    if (!i) return std::nullopt;
    if (!activation_ok(instance, permission, activation, now)) return std::nullopt;
    return grants_[*i].expires_at;
}

std::expected<Decision, NativeError> PolicyStore::authorize(const InstanceKey& instance,
                                                            Permission permission, const RequestScope& scope,
                                                            const UserActivation* activation,
                                                            std::uint64_t now) {
    Decision d = evaluate(instance, permission, scope, activation, now);
    // Deny and Ask return before anything is consumed, so the activation behind a request that
    // first needs consent can still serve the attempt after the user's answer, if it has not
    // expired.
    if (d == Decision::Deny) return std::unexpected(NativeError::Denied);
    if (d == Decision::Ask) return std::unexpected(NativeError::ConsentNeeded);
    auto key = TRY(resource_key(scope, permission));
    if (d == Decision::GrantedOnce)
        if (auto i = live_grant(instance, permission, key, now, true)) remove_grant_at(*i);
    // One activation pays for one authorised use; a second call with the same id fails in
    // activation_ok.
    if (permission.needs_activation() && activation) activations_.erase(activation->id);
    return d;
}

std::expected<void, NativeError> PolicyStore::grant(const InstanceKey& instance, Permission permission,
                                                    const RequestScope& scope, bool remember,
                                                    std::uint64_t expires_at) {
    const auto* set = declared(instance);
    if (!set || !set->contains(permission)) return std::unexpected(NativeError::Denied);
    auto key = TRY(resource_key(scope, permission));
    denials_.erase(Denial{instance, permission.code, key});
    // Appended at the end, because live_grant takes the later position as the newer answer.
    grants_.push_back(PermissionGrant{instance, permission, key, expires_at, remember});
    return {};
}

std::expected<void, NativeError>
PolicyStore::record_denial(const InstanceKey& instance, Permission permission, const RequestScope& scope) {
    auto key = TRY(resource_key(scope, permission));
    // Remembered and one-time grants both go, so lifting the denial later cannot bring an old
    // grant back to life.
    std::erase_if(grants_, [&](const PermissionGrant& g) {
        return g.instance == instance && g.permission == permission && g.resource_key == key;
    });
    denials_.insert(Denial{instance, permission.code, key});
    // Stays at the maximum once there and never wraps round to a number that was already used.
    if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
    return {};
}

UserActivation PolicyStore::issue_activation(const InstanceKey& instance, std::uint64_t now) {
    std::string id = platform::random_identifier(*random_);
    // Expired activations are cleared out on each issue, which keeps the ones never spent from
    // piling up.
    std::erase_if(activations_, [&](const auto& entry) { return now >= entry.second.second; });
    std::uint64_t expires = saturating_add(now, kActivationLifetimeMs);
    activations_[id] = {instance, expires};
    return UserActivation{instance, std::move(id), expires};
}

void PolicyStore::revoke_instance(const InstanceKey& instance) {
    if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
    // Without a declaration every later decision for the instance is Deny. Denials are dropped
    // too, so an instance declared and registered again starts with no past answers. File handles
    // are kept apart and need forget_file_handles.
    declared_.erase(instance);
    std::erase_if(grants_, [&](const PermissionGrant& g) { return g.instance == instance; });
    askable_.erase(instance);
    std::erase_if(denials_, [&](const Denial& d) { return std::get<0>(d) == instance; });
    std::erase_if(activations_, [&](const auto& entry) { return entry.second.first == instance; });
}

PermissionGrant PolicyStore::remove_grant_at(std::size_t index) {
    PermissionGrant g = std::move(grants_.at(index));
    // Erasing keeps the order of the rest, which live_grant depends on, but moves later grants
    // down by one, so indexes found earlier are void.
    grants_.erase(grants_.begin() + static_cast<std::ptrdiff_t>(index));
    return g;
}

std::expected<std::string, NativeError>
FileHandles::register_file_handle(const InstanceKey& instance, FileAccess access, std::string backend_id,
                                  std::uint64_t now, std::uint64_t lifetime_ms) {
    // A lifetime of 0 is refused, not taken as unlimited, and one above kFileHandleLifetimeMs is
    // refused, not shortened.
    if (lifetime_ms < 1 || lifetime_ms > kFileHandleLifetimeMs)
        return std::unexpected(NativeError::InvalidHandle);
    std::string id = platform::random_identifier(*random_);
    entries_[id] = FileHandleEntry{instance, std::move(backend_id), access, saturating_add(now, lifetime_ms)};
    return id;
}

// Turns a handle into its backend id. Unknown, expired, another instance's or wrong access all
// give the same InvalidHandle, so the caller cannot learn whether a handle exists elsewhere.
std::expected<std::string, NativeError> FileHandles::resolve_file_handle(const InstanceKey& instance,
                                                                         std::string_view handle,
                                                                         Permission permission,
                                                                         std::uint64_t now) const {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return std::unexpected(NativeError::InvalidHandle);
    const auto& e = it->second;
    if (!(e.instance == instance) || now >= e.expires_at) return std::unexpected(NativeError::InvalidHandle);
    // Only a handle with Read access used for FileRead resolves; any other pairing is refused.
    if (!(e.access == FileAccess::Read && permission == Permission::FileRead))
        return std::unexpected(NativeError::InvalidHandle);
    return e.backend_id;
}

void FileHandles::forget_file_handles(const InstanceKey& instance) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.instance == instance; });
}

} // namespace nembra::capabilities
