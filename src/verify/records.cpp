#include "verify/records.hpp"

#include "verify/record_io.hpp"

#include <array>

namespace nembra::verify {
namespace {

using common::Json;

using detail::append_member_name;
using detail::member_bool;
using detail::member_string;
using detail::member_u64;
using detail::member_u8;

std::unexpected<ReadError> fail(std::string message) { return detail::read_fail(std::move(message)); }

constexpr std::array<common::FieldSpec, 2> kRootFields{{{"id"}, {"public_key_base64"}}};
constexpr std::array<common::FieldSpec, 5> kTrustKeyFields{
    {{"id"}, {"public_key_base64"}, {"not_before"}, {"expires"}, {"revoked"}}};
constexpr std::array<common::FieldSpec, 7> kSignedKeysFields{
    {{"schema_version"}, {"version"}, {"issued_at"}, {"expires"}, {"root_key_id"}, {"keys"}, {"signature"}}};
constexpr std::array<common::FieldSpec, 3> kHostTrustFields{{{"root"}, {"document"}, {"minimum_version"}}};

void append_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// Pretty writer state: indentation by level, one member per line.
struct Pretty {
    std::string out;
    void newline(int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    }
    void member(int level, bool& first, std::string_view name) {
        if (!first) out += ',';
        first = false;
        newline(level);
        common::append_json_string(out, name);
        out += ": ";
    }
};

void pretty_root(Pretty& p, const RootKey& k, int level) {
    bool first = true;
    p.out += '{';
    p.member(level + 1, first, "id");
    common::append_json_string(p.out, k.id);
    p.member(level + 1, first, "public_key_base64");
    common::append_json_string(p.out, k.public_key_base64);
    p.newline(level);
    p.out += '}';
}

void pretty_trust_key(Pretty& p, const TrustKey& k, int level) {
    bool first = true;
    p.out += '{';
    p.member(level + 1, first, "id");
    common::append_json_string(p.out, k.id);
    p.member(level + 1, first, "public_key_base64");
    common::append_json_string(p.out, k.public_key_base64);
    p.member(level + 1, first, "not_before");
    append_u64(p.out, k.not_before);
    p.member(level + 1, first, "expires");
    append_u64(p.out, k.expires);
    p.member(level + 1, first, "revoked");
    p.out += k.revoked ? "true" : "false";
    p.newline(level);
    p.out += '}';
}

void pretty_signed_keys(Pretty& p, const SignedKeys& d, int level) {
    bool first = true;
    p.out += '{';
    p.member(level + 1, first, "schema_version");
    append_u64(p.out, d.schema_version);
    p.member(level + 1, first, "version");
    append_u64(p.out, d.version);
    p.member(level + 1, first, "issued_at");
    append_u64(p.out, d.issued_at);
    p.member(level + 1, first, "expires");
    append_u64(p.out, d.expires);
    p.member(level + 1, first, "root_key_id");
    common::append_json_string(p.out, d.root_key_id);
    p.member(level + 1, first, "keys");
    if (d.keys.empty()) {
        p.out += "[]";
    } else {
        p.out += '[';
        for (std::size_t i = 0; i < d.keys.size(); ++i) {
            if (i) p.out += ',';
            p.newline(level + 2);
            pretty_trust_key(p, d.keys[i], level + 2);
        }
        p.newline(level + 1);
        p.out += ']';
    }
    p.member(level + 1, first, "signature");
    common::append_json_string(p.out, d.signature);
    p.newline(level);
    p.out += '}';
}

} // namespace

std::expected<RootKey, ReadError> deserialize_root_key(const Json& value) {
    NEMBRA_READ_TRY(f, detail::record_fields(value, kRootFields, "RootKey"));
    NEMBRA_READ_TRY(id, member_string(f[0], "id"));
    NEMBRA_READ_TRY(pk, member_string(f[1], "public_key_base64"));
    return RootKey{std::move(id), std::move(pk)};
}

std::expected<TrustKey, ReadError> deserialize_trust_key(const Json& value) {
    NEMBRA_READ_TRY(f, detail::record_fields(value, kTrustKeyFields, "TrustKey"));
    NEMBRA_READ_TRY(id, member_string(f[0], "id"));
    NEMBRA_READ_TRY(pk, member_string(f[1], "public_key_base64"));
    NEMBRA_READ_TRY(not_before, member_u64(f[2], "not_before"));
    NEMBRA_READ_TRY(expires, member_u64(f[3], "expires"));
    NEMBRA_READ_TRY(revoked, member_bool(f[4], "revoked"));
    return TrustKey{std::move(id), std::move(pk), not_before, expires, revoked};
}

std::expected<SignedKeys, ReadError> deserialize_signed_keys(const Json& value) {
    NEMBRA_READ_TRY(f, detail::record_fields(value, kSignedKeysFields, "SignedKeys"));
    SignedKeys out;
    NEMBRA_READ_TRY(schema_version, member_u8(f[0], "schema_version"));
    NEMBRA_READ_TRY(version, member_u64(f[1], "version"));
    NEMBRA_READ_TRY(issued_at, member_u64(f[2], "issued_at"));
    NEMBRA_READ_TRY(expires, member_u64(f[3], "expires"));
    NEMBRA_READ_TRY(root_key_id, member_string(f[4], "root_key_id"));
    if (!f[5]->is_array()) return fail("invalid type for `keys`: expected an array");
    out.keys.reserve(f[5]->size());
    for (const auto& item : *f[5]) {
        NEMBRA_READ_TRY(key, deserialize_trust_key(item));
        out.keys.push_back(std::move(key));
    }
    NEMBRA_READ_TRY(signature, member_string(f[6], "signature"));
    out.schema_version = schema_version;
    out.version = version;
    out.issued_at = issued_at;
    out.expires = expires;
    out.root_key_id = std::move(root_key_id);
    out.signature = std::move(signature);
    return out;
}

std::expected<HostTrust, ReadError> deserialize_host_trust(const Json& value) {
    NEMBRA_READ_TRY(f, detail::record_fields(value, kHostTrustFields, "HostTrust"));
    NEMBRA_READ_TRY(root, deserialize_root_key(*f[0]));
    NEMBRA_READ_TRY(document, deserialize_signed_keys(*f[1]));
    NEMBRA_READ_TRY(minimum_version, member_u64(f[2], "minimum_version"));
    return HostTrust{std::move(root), std::move(document), minimum_version};
}

std::expected<Descriptor, ReadError> descriptor_visit_map(const Json& value) {
    auto descriptor = contract::descriptor_from_value(value);
    if (!descriptor) return fail("Descriptor: " + descriptor.error().message);
    return std::move(*descriptor);
}

std::expected<HostTrust, ReadError> parse_host_trust(std::string_view text) {
    NEMBRA_READ_TRY(value, detail::parse_record_text(text, "HostTrust"));
    return deserialize_host_trust(value);
}

std::expected<std::vector<HostTrust>, ReadError> parse_host_trust_list(std::string_view text) {
    NEMBRA_READ_TRY(value, detail::parse_record_text(text, "a list of HostTrust"));
    if (!value.is_array()) return fail("invalid type: expected a list of HostTrust");
    std::vector<HostTrust> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        NEMBRA_READ_TRY(trust, deserialize_host_trust(item));
        out.push_back(std::move(trust));
    }
    return out;
}

std::expected<RootKey, ReadError> parse_root_key(std::string_view text) {
    NEMBRA_READ_TRY(value, detail::parse_record_text(text, "RootKey"));
    return deserialize_root_key(value);
}

std::expected<SignedKeys, ReadError> parse_signed_keys(std::string_view text) {
    NEMBRA_READ_TRY(value, detail::parse_record_text(text, "SignedKeys"));
    return deserialize_signed_keys(value);
}

std::expected<TrustKey, ReadError> parse_trust_key(std::string_view text) {
    NEMBRA_READ_TRY(value, detail::parse_record_text(text, "TrustKey"));
    return deserialize_trust_key(value);
}

std::string write_descriptor_json(const Descriptor& d) {
    std::string out = "{";
    bool first = true;
    append_member_name(out, first, "schema_version");
    append_u64(out, d.schema_version);
    append_member_name(out, first, "tool_id");
    common::append_json_string(out, d.tool_id);
    append_member_name(out, first, "version");
    common::append_json_string(out, d.version);
    append_member_name(out, first, "abi_version");
    common::append_json_string(out, d.abi_version);
    append_member_name(out, first, "sha256");
    common::append_json_string(out, d.sha256);
    append_member_name(out, first, "signing_key_id");
    common::append_json_string(out, d.signing_key_id);
    append_member_name(out, first, "signature");
    common::append_json_string(out, d.signature);
    out += '}';
    return out;
}

std::string write_root_key_compact(const RootKey& k) {
    std::string out = "{";
    bool first = true;
    append_member_name(out, first, "id");
    common::append_json_string(out, k.id);
    append_member_name(out, first, "public_key_base64");
    common::append_json_string(out, k.public_key_base64);
    out += '}';
    return out;
}

std::string write_trust_key_compact(const TrustKey& k) {
    std::string out = "{";
    bool first = true;
    append_member_name(out, first, "id");
    common::append_json_string(out, k.id);
    append_member_name(out, first, "public_key_base64");
    common::append_json_string(out, k.public_key_base64);
    append_member_name(out, first, "not_before");
    append_u64(out, k.not_before);
    append_member_name(out, first, "expires");
    append_u64(out, k.expires);
    append_member_name(out, first, "revoked");
    out += k.revoked ? "true" : "false";
    out += '}';
    return out;
}

std::string write_signed_keys_compact(const SignedKeys& d) {
    std::string out = "{";
    bool first = true;
    append_member_name(out, first, "schema_version");
    append_u64(out, d.schema_version);
    append_member_name(out, first, "version");
    append_u64(out, d.version);
    append_member_name(out, first, "issued_at");
    append_u64(out, d.issued_at);
    append_member_name(out, first, "expires");
    append_u64(out, d.expires);
    append_member_name(out, first, "root_key_id");
    common::append_json_string(out, d.root_key_id);
    append_member_name(out, first, "keys");
    out += '[';
    for (std::size_t i = 0; i < d.keys.size(); ++i) {
        if (i) out += ',';
        out += write_trust_key_compact(d.keys[i]);
    }
    out += ']';
    append_member_name(out, first, "signature");
    common::append_json_string(out, d.signature);
    out += '}';
    return out;
}

std::string write_host_trust_pretty(const HostTrust& t) {
    Pretty p;
    bool first = true;
    p.out += '{';
    p.member(1, first, "root");
    pretty_root(p, t.root, 1);
    p.member(1, first, "document");
    pretty_signed_keys(p, t.document, 1);
    p.member(1, first, "minimum_version");
    append_u64(p.out, t.minimum_version);
    p.newline(0);
    p.out += '}';
    return std::move(p.out);
}

} // namespace nembra::verify
