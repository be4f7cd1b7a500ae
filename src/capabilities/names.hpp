// The vocabulary of capabilities: the seven permission names, the target of one request (its scope), the
// resource keys grants are stored under, the URL and public-address rules of network.fetch, the storage
// key and quota rules, consent labels and a tool's allowed network origins. Pure functions, except the
// origin set parse_network_origins builds.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/native_error.hpp"
#include "capabilities/storage_values.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "core/error.hpp"
#include "core/guest.hpp"
#include "core/permissions.hpp"

namespace nembra::capabilities {

using common::Json;
using core::CapabilityRequest;

struct Permission {
    // The number is the permission's code wherever it is stored or compared (core::permission_kinds).
    enum Code : std::uint8_t {
        FilePick,
        FileRead,
        FileSave,
        StorageRead,
        StorageWrite,
        NetworkFetch,
        ClipboardWrite
    };
    static constexpr std::size_t kCount = core::permission_kinds.size();

    Code code = FilePick;

    constexpr Permission() = default;
    constexpr Permission(Code c) : code(c) {} // NOLINT(google-explicit-constructor)

    // Exact, case-sensitive comparison with the names; anything else is nothing.
    static std::optional<Permission> parse(std::string_view name);
    std::string_view name() const { return kind().name; }

    const core::PermissionKind& kind() const { return core::permission_kinds[code]; }
    // Each use needs a fresh user activation.
    bool needs_activation() const { return kind().needs_activation; }
    // Once the operation ran, its effect cannot be taken back: its outcome is reported as it happened.
    bool has_side_effect() const { return kind().side_effect; }
    bool is_dialog() const { return kind().scope == core::ScopeKind::FileDialog; }
    bool is_storage() const { return kind().scope == core::ScopeKind::StorageKey; }

    friend constexpr bool operator==(Permission a, Permission b) { return a.code == b.code; }
    friend constexpr auto operator<=>(Permission a, Permission b) { return a.code <=> b.code; }
};
static_assert(Permission::ClipboardWrite + 1 == Permission::kCount, "one code for each permission kind");

// What one request is about.
struct RequestScope {
    using Kind = core::ScopeKind;
    static constexpr Kind Handle = Kind::Handle;
    static constexpr Kind FileDialog = Kind::FileDialog;
    static constexpr Kind StorageKey = Kind::StorageKey;
    static constexpr Kind NetworkUrl = Kind::NetworkUrl;
    static constexpr Kind Clipboard = Kind::Clipboard;
    Kind kind = FileDialog;
    // Handle: the file handle; StorageKey: the key; NetworkUrl: the URL; empty otherwise.
    std::string text;

    static RequestScope handle(std::string h) { return {Handle, std::move(h)}; }
    static RequestScope file_dialog() { return {FileDialog, {}}; }
    static RequestScope storage_key(std::string k) { return {StorageKey, std::move(k)}; }
    static RequestScope network_url(std::string u) { return {NetworkUrl, std::move(u)}; }
    static RequestScope clipboard() { return {Clipboard, {}}; }

    friend bool operator==(const RequestScope&, const RequestScope&) = default;
};

// An IPv4 or IPv6 address.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // IPv4 in the first four bytes

    static IpAddress v4(std::uint32_t host_order);
    static IpAddress from_v6(const std::array<std::uint16_t, 8>& groups);
    std::string text() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The scope of a tool's request, from its capability name and payload; only a scope whose resource key
// can be formed is returned.
std::expected<RequestScope, NativeError> scope_from_payload(const CapabilityRequest& request);

// The key grants and denials are stored under.
std::expected<std::string, NativeError> resource_key(const RequestScope& scope, Permission permission);

// http or https, a host, no user name, password or fragment.
std::expected<common::Url, NativeError> network_origin(std::string_view url);
// https only, a host, no credentials or fragment, and a public address for an IP-literal host.
std::expected<common::Url, NativeError> check_fetch_url(std::string_view url);

// Whether network.fetch may connect to the address.
bool is_public_ip(const IpAddress& address);
// The address of an IP-literal host; nothing for a domain.
std::optional<IpAddress> literal_address(const common::Url& url);

// 1 to 256 bytes of ASCII letters, digits, "-", ".", "/", "_"; no empty, "." or ".." piece between "/".
bool is_storage_key(std::string_view key);
std::expected<void, StorageError> validate_storage_key(std::string_view key);
inline constexpr std::uint64_t kStorageQuotaBytes = 5'242'880;
// Walks the values in key order: key number not 0, valid key, keys plus values within 5 MiB.
std::expected<void, StorageError> check_storage_quota(const StoredValues& values);

// The workflow form of a scope, from the value a step's consent supplied; nothing when refused (the
// workflow engine reports PermissionDenied).
std::optional<RequestScope> step_request_scope(Permission permission, std::string_view value);

// The text a consent prompt shows as the request's target.
std::string permission_scope_label(Permission permission, const Json& payload);

// A tool instance's allowed network origins, shared with its operation threads.
struct AllowedOrigins {
    std::mutex mutex;
    std::set<std::string, std::less<>> origins;
};
using SharedOrigins = std::shared_ptr<AllowedOrigins>;

// Every entry must pass check_fetch_url and equal its own origin's serialization byte for byte.
std::expected<SharedOrigins, NativeError> parse_network_origins(const std::vector<std::string>& entries);

// Adds one origin to a run's allowed set: it must pass check_fetch_url and equal its own origin's
// serialization byte for byte.
std::expected<void, NativeError> allow_network_origin(AllowedOrigins& allowed, std::string_view origin);

// {code, message = code, retryable false}.
core::HostError capability_error(std::string_view code);

} // namespace nembra::capabilities
