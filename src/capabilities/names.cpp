/*
 * Turns the text of a request, such as permission names, URLs, storage keys and handles, into
 * checked values, and refuses what does not fit. scope_from_payload and step_request_scope each
 * build a RequestScope and pass it to resource_key, which decides whether it suits the permission
 * and gives the key that names its target. URLs to be fetched go through check_fetch_url, and
 * origins are compared as exact text. The functions keep no state of their own;
 * allow_network_origin alone changes a shared set, under that set's mutex.
 */
#include "capabilities/names.hpp"

#include <cstdio>

#include "capabilities/texts.hpp"
#include "common/try.hpp"

namespace nembra::capabilities {
namespace {

std::unexpected<NativeError> fail(NativeError e) {
    return std::unexpected(e);
}

// Null stands both for a payload that is not an object and for a missing name. The pointer leads
// into the payload and is good only while that lives unchanged.
const Json* member(const Json& payload, std::string_view name) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(name);
    return it == payload.end() ? nullptr : &*it;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly 64 hexadecimal digits, in either case.
bool is_handle_text(std::string_view h) {
    if (h.size() != 64) return false;
    for (char c : h)
        if (!is_hex(c)) return false;
    return true;
}

bool is_v4_public(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && b == 168) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
}

} // namespace

std::optional<Permission> Permission::parse(std::string_view name) {
    auto code = core::permission_code(name);
    if (!code) return std::nullopt;
    // The cast relies on Code having the same numbers as core::permission_code.
    return Permission(static_cast<Code>(*code));
}

// The highest byte comes first: 0x7F000001 becomes 127.0.0.1.
IpAddress IpAddress::v4(std::uint32_t host_order) {
    IpAddress a;
    a.bytes[0] = std::uint8_t(host_order >> 24);
    a.bytes[1] = std::uint8_t(host_order >> 16);
    a.bytes[2] = std::uint8_t(host_order >> 8);
    a.bytes[3] = std::uint8_t(host_order);
    return a;
}

// High byte first, the order system_host_lookup copies from the socket address, so a literal and a
// looked-up address can be compared byte for byte.
IpAddress IpAddress::from_v6(const std::array<std::uint16_t, 8>& groups) {
    IpAddress a;
    a.v6 = true;
    for (std::size_t i = 0; i < 8; ++i) {
        a.bytes[2 * i] = std::uint8_t(groups[i] >> 8);
        a.bytes[2 * i + 1] = std::uint8_t(groups[i]);
    }
    return a;
}

// IPv6 is written as eight groups without "::" shortening, such as 2001:db8:0:0:0:0:0:1. That is
// valid for curl but differs from the usual short form, so compare addresses and not their texts.
std::string IpAddress::text() const {
    char buf[64];
    if (!v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return buf;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", unsigned(bytes[2 * i] << 8 | bytes[2 * i + 1]));
        out += buf;
    }
    return out;
}

// IPv6 works by admission: only 2000::/3 can pass, which already rules out ::1, fe80:: and fc00::
// without rules of their own.
bool is_public_ip(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) return is_v4_public(b[0], b[1], b[2]);
    auto group = [&](std::size_t i) { return std::uint16_t(b[2 * i] << 8 | b[2 * i + 1]); };
    bool mapped = true;
    for (std::size_t i = 0; i < 5; ++i)
        mapped = mapped && group(i) == 0;
    if (mapped && group(5) == 0xffff) return is_v4_public(b[12], b[13], b[14]);
    std::uint16_t g0 = group(0), g1 = group(1);
    if (g0 < 0x2000 || g0 > 0x3fff) return false;
    // 2002::/16 is 6to4, whose addresses embed an IPv4 address that could be a private one.
    if (g0 == 0x2002) return false;
    // Cuts out 2001::/23, which includes Teredo, and the documentation range 2001:db8::/32;
    // 2001:200:: is the first to pass.
    if (g0 == 0x2001 && (g1 < 0x0200 || g1 == 0x0db8)) return false;
    return true;
}

// Empty for a host name, which has to be looked up before its address can be judged.
std::optional<IpAddress> literal_address(const common::Url& url) {
    switch (url.host_kind) {
    case common::HostKind::Ipv4:
        return IpAddress::v4(url.ipv4);
    case common::HostKind::Ipv6:
        return IpAddress::from_v6(url.ipv6);
    default:
        return std::nullopt;
    }
}

// Wider than check_fetch_url: http is accepted and a literal address is not examined. It serves to
// name an origin, and passing it does not clear a URL for fetching.
std::expected<common::Url, NativeError> network_origin(std::string_view text) {
    auto url = common::parse_url(text);
    if (!url) return fail(NativeError::NetworkDenied);
    if (url->scheme != "http" && url->scheme != "https") return fail(NativeError::NetworkDenied);
    if (url->host.empty() || !url->username.empty() || !url->password.empty() || url->fragment)
        return fail(NativeError::NetworkDenied);
    return std::move(*url);
}

// A literal address is judged here, as the URL already shows it; a name's addresses are judged in
// fetch_once after the lookup.
std::expected<common::Url, NativeError> check_fetch_url(std::string_view text) {
    auto url = common::parse_url(text);
    if (!url) return fail(NativeError::NetworkDenied);
    if (url->scheme != "https") return fail(NativeError::NetworkDenied);
    if (url->host.empty() || !url->username.empty() || !url->password.empty() || url->fragment)
        return fail(NativeError::NetworkDenied);
    if (auto literal = literal_address(*url); literal && !is_public_ip(*literal))
        return fail(NativeError::NetworkDenied);
    return std::move(*url);
}

bool is_storage_key(std::string_view key) {
    if (key.empty() || key.size() > 256) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    std::size_t start = 0;
    // Each piece between slashes must be a real name: "a/b.txt" passes, while "/a", "a//b" and
    // "a/" fail on an empty piece and "a/../b" on the dots. After a final slash, start equals the
    // length, which substr accepts and answers with an empty piece.
    for (;;) {
        std::size_t end = key.find('/', start);
        std::string_view piece =
            key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::expected<void, StorageError> validate_storage_key(std::string_view key) {
    if (!is_storage_key(key)) return std::unexpected(StorageError::Invalid);
    return {};
}

// Key text counts towards the quota along with the values, and one malformed key makes the whole
// set Invalid.
std::expected<void, StorageError> check_storage_quota(const StoredValues& values) {
    std::uint64_t total = 0;
    for (const auto& [key, value] : values) {
        if (key.first == 0 || !is_storage_key(key.second)) return std::unexpected(StorageError::Invalid);
        std::uint64_t add = std::uint64_t(key.second.size()) + value.size();
        // Compares by subtraction so the sum cannot overflow; the first test keeps that
        // subtraction from going below zero. With a quota of 100 and 90 used, 10 more fit and 11
        // do not.
        if (add > kStorageQuotaBytes || total > kStorageQuotaBytes - add)
            return std::unexpected(StorageError::TooLarge);
        total += add;
    }
    return {};
}

// A scope that does not match the permission leaves the switch and ends as Denied. The prefixes
// keep a handle and a storage key with the same text apart. A URL is reduced to its origin, so two
// paths on one origin share a key.
std::expected<std::string, NativeError> resource_key(const RequestScope& scope, Permission permission) {
    using P = Permission;
    switch (scope.kind) {
    case RequestScope::Handle:
        if ((permission == P::FileRead || permission == P::FileSave) && is_handle_text(scope.text))
            return "file:" + scope.text;
        break;
    case RequestScope::FileDialog:
        if (permission.is_dialog()) return std::string("file-dialog");
        break;
    case RequestScope::StorageKey:
        if (permission.is_storage() && is_storage_key(scope.text)) return "storage:" + scope.text;
        break;
    case RequestScope::NetworkUrl:
        if (permission == P::NetworkFetch) {
            auto url = TRY(network_origin(scope.text));
            return url.origin();
        }
        break;
    case RequestScope::Clipboard:
        if (permission == P::ClipboardWrite) return std::string("clipboard");
        break;
    }
    return fail(NativeError::Denied);
}

// The permission decides the kind of scope and the payload only fills in its text, so a payload
// cannot pick a different kind. A missing or non-string field gives the error that belongs to that
// kind.
std::expected<RequestScope, NativeError> scope_from_payload(const CapabilityRequest& request) {
    auto permission = Permission::parse(request.capability);
    if (!permission) return fail(NativeError::Denied);
    RequestScope scope;
    switch (permission->kind().scope) {
    case RequestScope::FileDialog:
        scope = RequestScope::file_dialog();
        break;
    case RequestScope::Handle: {
        const Json* h = member(request.payload, "handle");
        if (!h || !h->is_string()) return fail(NativeError::InvalidHandle);
        scope = RequestScope::handle(h->get<std::string>());
        break;
    }
    case RequestScope::StorageKey: {
        const Json* k = member(request.payload, "key");
        if (!k || !k->is_string()) return fail(NativeError::InvalidInput);
        scope = RequestScope::storage_key(k->get<std::string>());
        break;
    }
    case RequestScope::NetworkUrl: {
        const Json* u = member(request.payload, "url");
        if (!u || !u->is_string()) return fail(NativeError::NetworkDenied);
        auto url = TRY(check_fetch_url(u->get_ref<const std::string&>()));
        // Keeps the parsed URL's own spelling, so later steps work on what was checked and not on
        // the raw input.
        scope = RequestScope::network_url(url.href());
        break;
    }
    case RequestScope::Clipboard:
        scope = RequestScope::clipboard();
        break;
    }
    // Called for its check alone; a handle of 63 digits, for example, is refused here.
    TRY(resource_key(scope, *permission));
    return scope;
}

// A URL is held only to network_origin's rules here, so http passes at this point; check_fetch_url
// applies when fetch_once runs.
std::optional<RequestScope> step_request_scope(Permission permission, std::string_view value) {
    RequestScope scope{permission.kind().scope, {}};
    // The dialog and clipboard kinds have no target text: the value is ignored for them.
    if (scope.kind != RequestScope::FileDialog && scope.kind != RequestScope::Clipboard) scope.text = value;
    if (!resource_key(scope, permission)) return std::nullopt;
    return scope;
}

// Nothing is validated: a missing or non-string field gives an empty label, so the text must not
// serve as a key.
std::string permission_scope_label(Permission permission, const Json& payload) {
    auto text_of = [&](std::string_view name) -> std::string {
        const Json* m = member(payload, name);
        if (m && m->is_string()) return m->get<std::string>();
        return {};
    };
    switch (permission.kind().scope) {
    case RequestScope::Handle:
        return text_of("handle");
    case RequestScope::StorageKey:
        return text_of("key");
    case RequestScope::NetworkUrl:
        return text_of("url");
    case RequestScope::Clipboard:
        return std::string(text::kClipboardLabel);
    case RequestScope::FileDialog:
        return std::string(text::kFileDialogLabel);
    }
    return {};
}

std::expected<SharedOrigins, NativeError> parse_network_origins(const std::vector<std::string>& entries) {
    auto set = std::make_shared<AllowedOrigins>();
    for (const auto& entry : entries) {
        auto url = check_fetch_url(entry);
        if (!url || url->origin() != entry) return fail(NativeError::NetworkDenied);
        set->origins.insert(entry);
    }
    return set;
}

// Same spelling rule as parse_network_origins, but this set may be in use already, hence the lock.
// A fetch already past its own check is unaffected.
std::expected<void, NativeError> allow_network_origin(AllowedOrigins& allowed, std::string_view origin) {
    auto url = check_fetch_url(origin);
    if (!url || url->origin() != origin) return fail(NativeError::NetworkDenied);
    std::lock_guard lock(allowed.mutex);
    allowed.origins.insert(std::string(origin));
    return {};
}

// The code fills both text fields, so what is shown as the message is the code itself.
core::HostError capability_error(std::string_view code) {
    return core::HostError{std::string(code), std::string(code), false};
}

} // namespace nembra::capabilities
