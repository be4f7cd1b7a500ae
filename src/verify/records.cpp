#include "verify/records.hpp"

#include "verify/record_io.hpp"

#include <array>

namespace nembra::verify {
namespace {

using common::Json;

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

// Writes records in declared member order: compact (no whitespace at all) or indented by two spaces
// with one member or element per line, an empty array staying "[]".
class RecordWriter {
public:
    explicit RecordWriter(bool pretty) : pretty_(pretty) {}

    void open(char bracket) {
        out_ += bracket;
        first_.push_back(true);
    }
    void close(char bracket) {
        const bool empty = first_.back();
        first_.pop_back();
        if (pretty_ && !empty) newline();
        out_ += bracket;
    }
    void member(std::string_view name) {
        separator();
        common::append_json_string(out_, name);
        out_ += pretty_ ? ": " : ":";
    }
    void element() { separator(); }
    void text(std::string_view value) { common::append_json_string(out_, value); }
    void number(std::uint64_t value) { out_ += std::to_string(value); }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    std::string take() { return std::move(out_); }

private:
    void separator() {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        if (pretty_) newline();
    }
    void newline() {
        out_ += '\n';
        out_.append(2 * first_.size(), ' ');
    }

    bool pretty_;
    std::string out_;
    std::vector<bool> first_;
};

void write(RecordWriter& w, const RootKey& k) {
    w.open('{');
    w.member("id");
    w.text(k.id);
    w.member("public_key_base64");
    w.text(k.public_key_base64);
    w.close('}');
}

void write(RecordWriter& w, const TrustKey& k) {
    w.open('{');
    w.member("id");
    w.text(k.id);
    w.member("public_key_base64");
    w.text(k.public_key_base64);
    w.member("not_before");
    w.number(k.not_before);
    w.member("expires");
    w.number(k.expires);
    w.member("revoked");
    w.boolean(k.revoked);
    w.close('}');
}

void write(RecordWriter& w, const SignedKeys& d) {
    w.open('{');
    w.member("schema_version");
    w.number(d.schema_version);
    w.member("version");
    w.number(d.version);
    w.member("issued_at");
    w.number(d.issued_at);
    w.member("expires");
    w.number(d.expires);
    w.member("root_key_id");
    w.text(d.root_key_id);
    w.member("keys");
    w.open('[');
    for (const auto& key : d.keys) {
        w.element();
        write(w, key);
    }
    w.close(']');
    w.member("signature");
    w.text(d.signature);
    w.close('}');
}

void write(RecordWriter& w, const HostTrust& t) {
    w.open('{');
    w.member("root");
    write(w, t.root);
    w.member("document");
    write(w, t.document);
    w.member("minimum_version");
    w.number(t.minimum_version);
    w.close('}');
}

void write(RecordWriter& w, const Descriptor& d) {
    w.open('{');
    w.member("schema_version");
    w.number(d.schema_version);
    for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"tool_id", &d.tool_id},
                               {"version", &d.version},
                               {"abi_version", &d.abi_version},
                               {"sha256", &d.sha256},
                               {"signing_key_id", &d.signing_key_id},
                               {"signature", &d.signature}}) {
        w.member(name);
        w.text(*value);
    }
    w.close('}');
}

template <class Record> std::string written(const Record& record, bool pretty) {
    RecordWriter w(pretty);
    write(w, record);
    return w.take();
}

} // namespace

std::expected<RootKey, ReadError> deserialize_root_key(const Json& value) {
    auto f = TRY(detail::record_fields(value, kRootFields, "RootKey"));
    auto id = TRY(member_string(f[0], "id"));
    auto pk = TRY(member_string(f[1], "public_key_base64"));
    return RootKey{std::move(id), std::move(pk)};
}

std::expected<TrustKey, ReadError> deserialize_trust_key(const Json& value) {
    auto f = TRY(detail::record_fields(value, kTrustKeyFields, "TrustKey"));
    auto id = TRY(member_string(f[0], "id"));
    auto pk = TRY(member_string(f[1], "public_key_base64"));
    auto not_before = TRY(member_u64(f[2], "not_before"));
    auto expires = TRY(member_u64(f[3], "expires"));
    auto revoked = TRY(member_bool(f[4], "revoked"));
    return TrustKey{std::move(id), std::move(pk), not_before, expires, revoked};
}

std::expected<SignedKeys, ReadError> deserialize_signed_keys(const Json& value) {
    auto f = TRY(detail::record_fields(value, kSignedKeysFields, "SignedKeys"));
    SignedKeys out;
    auto schema_version = TRY(member_u8(f[0], "schema_version"));
    auto version = TRY(member_u64(f[1], "version"));
    auto issued_at = TRY(member_u64(f[2], "issued_at"));
    auto expires = TRY(member_u64(f[3], "expires"));
    auto root_key_id = TRY(member_string(f[4], "root_key_id"));
    if (!f[5]->is_array()) return fail("invalid type for `keys`: expected an array");
    out.keys.reserve(f[5]->size());
    for (const auto& item : *f[5]) {
        auto key = TRY(deserialize_trust_key(item));
        out.keys.push_back(std::move(key));
    }
    auto signature = TRY(member_string(f[6], "signature"));
    out.schema_version = schema_version;
    out.version = version;
    out.issued_at = issued_at;
    out.expires = expires;
    out.root_key_id = std::move(root_key_id);
    out.signature = std::move(signature);
    return out;
}

std::expected<HostTrust, ReadError> deserialize_host_trust(const Json& value) {
    auto f = TRY(detail::record_fields(value, kHostTrustFields, "HostTrust"));
    auto root = TRY(deserialize_root_key(*f[0]));
    auto document = TRY(deserialize_signed_keys(*f[1]));
    auto minimum_version = TRY(member_u64(f[2], "minimum_version"));
    return HostTrust{std::move(root), std::move(document), minimum_version};
}

std::expected<Descriptor, ReadError> descriptor_visit_map(const Json& value) {
    auto descriptor = contract::descriptor_from_value(value);
    if (!descriptor) return fail("Descriptor: " + descriptor.error().message);
    return std::move(*descriptor);
}

std::expected<HostTrust, ReadError> parse_host_trust(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "HostTrust"));
    return deserialize_host_trust(value);
}

std::expected<std::vector<HostTrust>, ReadError> parse_host_trust_list(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "a list of HostTrust"));
    if (!value.is_array()) return fail("invalid type: expected a list of HostTrust");
    std::vector<HostTrust> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        auto trust = TRY(deserialize_host_trust(item));
        out.push_back(std::move(trust));
    }
    return out;
}

std::expected<RootKey, ReadError> parse_root_key(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "RootKey"));
    return deserialize_root_key(value);
}

std::expected<SignedKeys, ReadError> parse_signed_keys(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "SignedKeys"));
    return deserialize_signed_keys(value);
}

std::expected<TrustKey, ReadError> parse_trust_key(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "TrustKey"));
    return deserialize_trust_key(value);
}

std::string write_descriptor_json(const Descriptor& d) { return written(d, false); }
std::string write_root_key_compact(const RootKey& k) { return written(k, false); }
std::string write_trust_key_compact(const TrustKey& k) { return written(k, false); }
std::string write_signed_keys_compact(const SignedKeys& d) { return written(d, false); }
std::string write_host_trust_pretty(const HostTrust& t) { return written(t, true); }

} // namespace nembra::verify
