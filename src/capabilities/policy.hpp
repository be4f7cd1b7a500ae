// The grant policy of one host session: what each running instance declared, what the user allowed or
// refused, unspent user activations, and a bounded log of outcomes. Nothing of it is written to disk.
// One host uses it one operation at a time; it takes no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capabilities/names.hpp"
#include "core/identity.hpp"
#include "platform/random.hpp"

namespace nembra::capabilities {

// Tool id, version and the core's instance number; ordered by tool id bytes, version bytes, number.
using InstanceKey = core::InstanceIdentity;

// The two granted values are 2 plus the grant's remember flag.
enum class Decision : std::uint8_t { Deny = 0, Ask = 1, GrantedOnce = 2, GrantedForSession = 3 };

// Grants from an "allow" answer and step consents live this long.
inline constexpr std::uint64_t kGrantLifetimeMs = 300'000;
inline constexpr std::uint64_t kActivationLifetimeMs = 1'000;
inline constexpr std::uint64_t kFileHandleLifetimeMs = 300'000;
inline constexpr std::size_t kAuditCapacity = 1'024;

struct PermissionGrant {
    InstanceKey instance;
    Permission permission;
    std::string resource_key;
    std::uint64_t expires_at = 0;
    bool remember = false; // true: for the session; false: one use
    friend bool operator==(const PermissionGrant&, const PermissionGrant&) = default;
};

struct UserActivation {
    InstanceKey instance;
    std::string id; // 64 lower-case hex digits
    std::uint64_t expires_at = 0;
};

enum class AuditOutcome : std::uint8_t { Succeeded = 0, Refused = 1, NeedsConsent = 2, Failed = 3 };

struct AuditEntry {
    std::uint64_t time_ms = 0;
    std::uint64_t instance_id = 0;
    std::uint64_t payload_size = 0;
    Permission permission;
    AuditOutcome outcome = AuditOutcome::Succeeded;
};

// A ring of the newest 1,024 entries.
class AuditLog {
public:
    void push(AuditEntry entry);
    const std::deque<AuditEntry>& entries() const { return entries_; }

private:
    std::deque<AuditEntry> entries_;
};

class PolicyStore final : public core::DeclaredPermissions {
public:
    explicit PolicyStore(platform::RandomSource& random = platform::system_random()) : random_(&random) {}

    // core::DeclaredPermissions: what instance_permissions records at instance start.
    std::optional<std::uint8_t> parse_permission(std::string_view name) const override;
    void set_declared_permissions(const InstanceKey& instance, std::set<std::uint8_t> codes) override;

    // Marks the instance askable; an instance never registered is never asked about.
    void register_session(const InstanceKey& instance);

    Decision decide(const InstanceKey& instance, Permission permission, const RequestScope& scope,
                    std::uint64_t now) const;
    // decide behind the declaration test and, for file.pick, file.save and clipboard.write, the
    // activation test.
    Decision evaluate(const InstanceKey& instance, Permission permission, const RequestScope& scope,
                      const UserActivation* activation, std::uint64_t now) const;
    // The expiry of the grant a use would rely on, or nothing.
    std::optional<std::uint64_t> find_grant(const InstanceKey& instance, Permission permission,
                                            const RequestScope& scope, const UserActivation* activation,
                                            std::uint64_t now) const;
    // The granted decision, consuming a once-grant and the activation; Denied for Deny, ConsentNeeded
    // for Ask, or resource_key's error.
    std::expected<Decision, NativeError> authorize(const InstanceKey& instance, Permission permission,
                                                   const RequestScope& scope,
                                                   const UserActivation* activation, std::uint64_t now);
    // Denied unless the instance declared the permission.
    std::expected<void, NativeError> grant(const InstanceKey& instance, Permission permission,
                                           const RequestScope& scope, bool remember,
                                           std::uint64_t expires_at);
    std::expected<void, NativeError> record_denial(const InstanceKey& instance, Permission permission,
                                                   const RequestScope& scope);
    UserActivation issue_activation(const InstanceKey& instance, std::uint64_t now);
    void revoke_instance(const InstanceKey& instance);
    PermissionGrant remove_grant_at(std::size_t index);

    const std::vector<PermissionGrant>& grants() const { return grants_; }
    std::uint64_t revision() const { return revision_; }
    bool is_askable(const InstanceKey& instance) const { return askable_.contains(instance); }
    bool holds_activation(const std::string& id) const { return activations_.contains(id); }
    std::size_t activation_count() const { return activations_.size(); }
    const std::set<Permission>* declared(const InstanceKey& instance) const;

    AuditLog audit;

private:
    using Denial = std::tuple<InstanceKey, std::uint8_t, std::string>;
    bool activation_ok(const InstanceKey& instance, Permission permission, const UserActivation* activation,
                       std::uint64_t now) const;
    // Index of the grant a use relies on: the newest live one of the same instance, permission and key.
    std::optional<std::size_t> live_grant(const InstanceKey& instance, Permission permission,
                                          const std::string& key, std::uint64_t now,
                                          bool once_only = false) const;

    platform::RandomSource* random_;
    std::vector<PermissionGrant> grants_;
    std::uint64_t revision_ = 0;
    std::set<Denial> denials_;
    std::map<InstanceKey, std::set<Permission>> declared_;
    std::set<InstanceKey> askable_;
    std::map<std::string, std::pair<InstanceKey, std::uint64_t>> activations_;
};

// The access a file handle allows; reading serves file.read.
enum class FileAccess : std::uint8_t { Read = 0 };

struct FileHandleEntry {
    InstanceKey instance;
    std::string backend_id;
    FileAccess access = FileAccess::Read;
    std::uint64_t expires_at = 0;
};

// The broker's table of file handles given to tools.
class FileHandles {
public:
    explicit FileHandles(platform::RandomSource& random = platform::system_random()) : random_(&random) {}

    // Lifetime 1 to 300,000 ms, else InvalidHandle. Gives the new handle id.
    std::expected<std::string, NativeError> register_file_handle(const InstanceKey& instance,
                                                                 FileAccess access, std::string backend_id,
                                                                 std::uint64_t now,
                                                                 std::uint64_t lifetime_ms);
    // The backend id, or InvalidHandle.
    std::expected<std::string, NativeError> resolve_file_handle(const InstanceKey& instance,
                                                                std::string_view handle,
                                                                Permission permission,
                                                                std::uint64_t now) const;
    void forget_file_handles(const InstanceKey& instance);
    std::size_t size() const { return entries_.size(); }

private:
    platform::RandomSource* random_;
    std::map<std::string, FileHandleEntry, std::less<>> entries_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

} // namespace nembra::capabilities
