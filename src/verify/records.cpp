/*
 * Converts the trust records between JSON and structs, in matching pairs of readers and writers. A
 * parse function checks the text form, then hands the value to a deserialize function, which reads
 * the members by name and stops at the first error. Nested records reuse the reader of the inner
 * type. These readers settle shape and type only; rules between members, such as validity windows,
 * are left to signed_keys_text.
 */
#include "verify/records.hpp"

#include "verify/record_io.hpp"

#include <array>

namespace nembra::verify {
namespace {

using common::Fields;
using common::Json;
using common::RecordWriter;
using detail::record_form;

std::unexpected<ReadError> fail(std::string message) {
    return detail::read_fail(std::move(message));
}

// These tables name the members the readers accept, and their sizes also set the shortest array
// form, so a member added here needs a matching change in its reader and writer.
constexpr std::array<common::FieldSpec, 2> kRootFields{{{"id"}, {"public_key_base64"}}};
constexpr std::array<common::FieldSpec, 5> kTrustKeyFields{
    {{"id"}, {"public_key_base64"}, {"not_before"}, {"expires"}, {"revoked"}}};
constexpr std::array<common::FieldSpec, 7> kSignedKeysFields{
    {{"schema_version"}, {"version"}, {"issued_at"}, {"expires"}, {"root_key_id"}, {"keys"}, {"signature"}}};
constexpr std::array<common::FieldSpec, 3> kHostTrustFields{{{"root"}, {"document"}, {"minimum_version"}}};

// Each call has its own writer, so nothing carries over between records, and the layout is the
// only difference between compact and indented text.
template <class Record> std::string written(const Record& record, RecordWriter::Layout layout) {
    RecordWriter w(layout);
    write_record(w, record);
    return w.take();
}

} // namespace

// Writers in declared member order (found by RecordWriter through argument-dependent lookup).
void write_record(RecordWriter& w, const RootKey& k) {
    w.begin_object().field("id", k.id).field("public_key_base64", k.public_key_base64).end_object();
}

void write_record(RecordWriter& w, const TrustKey& k) {
    w.begin_object().field("id", k.id).field("public_key_base64", k.public_key_base64);
    w.field("not_before", k.not_before).field("expires", k.expires).field("revoked", k.revoked).end_object();
}

void write_record(RecordWriter& w, const SignedKeys& d) {
    w.begin_object().field("schema_version", d.schema_version).field("version", d.version);
    w.field("issued_at", d.issued_at).field("expires", d.expires).field("root_key_id", d.root_key_id);
    // Keys are written in list order, unsorted. That does not affect the signature, since
    // signed_keys_text sorts them itself.
    w.field("keys", d.keys).field("signature", d.signature).end_object();
}

void write_record(RecordWriter& w, const HostTrust& t) {
    w.begin_object().field("root", t.root).field("document", t.document);
    w.field("minimum_version", t.minimum_version).end_object();
}

std::expected<RootKey, ReadError> deserialize_root_key(const Json& value) {
    auto f = TRY(Fields::read(value, kRootFields, record_form("RootKey", kRootFields.size())));
    auto id = TRY(f.string("id"));
    auto key = TRY(f.string("public_key_base64"));
    return RootKey{std::move(id), std::move(key)};
}

std::expected<TrustKey, ReadError> deserialize_trust_key(const Json& value) {
    auto f = TRY(Fields::read(value, kTrustKeyFields, record_form("TrustKey", kTrustKeyFields.size())));
    TrustKey k;
    k.id = TRY(f.string("id"));
    k.public_key_base64 = TRY(f.string("public_key_base64"));
    // The two instants are not compared here: not_before 200 with expires 100 reads without error
    // and is refused later by signed_keys_text as MalformedDocument.
    k.not_before = TRY(f.u64("not_before"));
    k.expires = TRY(f.u64("expires"));
    k.revoked = TRY(f.boolean("revoked"));
    return k;
}

std::expected<SignedKeys, ReadError> deserialize_signed_keys(const Json& value) {
    auto f = TRY(Fields::read(value, kSignedKeysFields, record_form("SignedKeys", kSignedKeysFields.size())));
    SignedKeys out;
    // Any version that fits the type is read; signed_keys_text is what insists on 1.
    out.schema_version = TRY(f.u8("schema_version"));
    out.version = TRY(f.u64("version"));
    out.issued_at = TRY(f.u64("issued_at"));
    out.expires = TRY(f.u64("expires"));
    out.root_key_id = TRY(f.string("root_key_id"));
    // Each element goes through deserialize_trust_key, and one bad key fails the whole document.
    // The cap of kMaxKeysPerList is applied in signed_keys_text, not here.
    out.keys = TRY(f.list("keys", deserialize_trust_key));
    out.signature = TRY(f.string("signature"));
    return out;
}

std::expected<HostTrust, ReadError> deserialize_host_trust(const Json& value) {
    auto f = TRY(Fields::read(value, kHostTrustFields, record_form("HostTrust", kHostTrustFields.size())));
    HostTrust t;
    t.root = TRY(f.record("root", deserialize_root_key));
    t.document = TRY(f.record("document", deserialize_signed_keys));
    // Stored as read, without comparing it with the version inside document; verify_signed_keys
    // takes the minimum as a separate argument.
    t.minimum_version = TRY(f.u64("minimum_version"));
    return t;
}

std::expected<Descriptor, ReadError> descriptor_visit_map(const Json& value) {
    // Member rules for descriptors live in the contract module. This only turns its error into a
    // ReadError, with a prefix naming the record.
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
    // parse_record_text lets an object through as well, so a single HostTrust written as an object
    // has to be refused here.
    if (!value.is_array()) return fail("invalid type: expected a list of HostTrust");
    std::vector<HostTrust> out;
    out.reserve(value.size());
    // The list is all or nothing: one unreadable item discards those already read. An empty array
    // gives an empty list, not an error.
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

// Descriptors use the contract module's writer rather than a write_record overload, so their text
// form is changed there.
std::string write_descriptor_json(const Descriptor& d) {
    return contract::write_descriptor_compact(d);
}
std::string write_root_key_compact(const RootKey& k) {
    return written(k, RecordWriter::Layout::Compact);
}
std::string write_trust_key_compact(const TrustKey& k) {
    return written(k, RecordWriter::Layout::Compact);
}
std::string write_signed_keys_compact(const SignedKeys& d) {
    return written(d, RecordWriter::Layout::Compact);
}
// The one record written indented here; its nested root and document go through the same writer
// and so share that layout.
std::string write_host_trust_pretty(const HostTrust& t) {
    return written(t, RecordWriter::Layout::Indented);
}

} // namespace nembra::verify
