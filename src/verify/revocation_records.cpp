/*
 * Converts revocation lists and their cache file between JSON and records. Text goes through
 * detail::parse_record_text into a Json value, and a reader then picks the members out by a field
 * table, stopping at the first error. Writing goes the other way through RecordWriter, with the
 * write_record overloads handling nested records. The order of each table, its reader and its
 * writer is the same, and a new member has to be added to all three.
 */
#include "verify/revocation_records.hpp"

#include <array>

namespace nembra::verify {
namespace {

using common::Fields;
using common::Json;
using common::RecordWriter;
using detail::record_form;

constexpr std::array<common::FieldSpec, 3> kArtifactFields{{{"tool_id"}, {"version"}, {"sha256"}}};
constexpr std::array<common::FieldSpec, 8> kDocumentFields{{{"schema_version"},
                                                            {"version"},
                                                            {"issued_at"},
                                                            {"valid_until"},
                                                            {"root_key_id"},
                                                            {"revoked_keys"},
                                                            {"revoked_artifacts"},
                                                            {"signature"}}};
constexpr std::array<common::FieldSpec, 2> kCacheFields{{{"document"}, {"seen"}}};

std::expected<Artifact, ReadError> read_artifact(const Json& value) {
    auto f = TRY(Fields::read(value, kArtifactFields, record_form("Artifact", kArtifactFields.size())));
    Artifact a;
    a.tool_id = TRY(f.string("tool_id"));
    a.version = TRY(f.string("version"));
    a.sha256 = TRY(f.string("sha256"));
    return a;
}

std::expected<RevocationCache, ReadError> read_cache(const Json& value) {
    auto f = TRY(Fields::read(value, kCacheFields, record_form("RevocationCache", kCacheFields.size())));
    // The same reader serves the nested list here and a list that stands alone, so both accept the
    // same forms.
    auto document = TRY(f.record("document", deserialize_revocation_document));
    const std::uint64_t seen = TRY(f.u64("seen"));
    return RevocationCache{std::move(document), seen};
}

} // namespace

namespace revocation {

// These overloads live in the namespace of their record types, so that argument-dependent lookup
// finds them when a RecordWriter is handed an Artifact or a Document.
void write_record(RecordWriter& w, const Artifact& a) {
    w.begin_object()
        .field("tool_id", a.tool_id)
        .field("version", a.version)
        .field("sha256", a.sha256)
        .end_object();
}

void write_record(RecordWriter& w, const Document& d) {
    w.begin_object().field("schema_version", d.schema_version).field("version", d.version);
    w.field("issued_at", d.issued_at).field("valid_until", d.valid_until).field("root_key_id", d.root_key_id);
    w.field("revoked_keys", d.revoked_keys).field("revoked_artifacts", d.revoked_artifacts);
    w.field("signature", d.signature).end_object();
}

} // namespace revocation

// Only shape and types are settled here: a schema_version of 2 or an empty key id still gives a
// Document, and revocation_text refuses it later.
std::expected<revocation::Document, ReadError> deserialize_revocation_document(const Json& value) {
    auto f = TRY(
        Fields::read(value, kDocumentFields, record_form("revocation::Document", kDocumentFields.size())));
    revocation::Document d;
    d.schema_version = TRY(f.u8("schema_version"));
    d.version = TRY(f.u64("version"));
    d.issued_at = TRY(f.u64("issued_at"));
    d.valid_until = TRY(f.u64("valid_until"));
    d.root_key_id = TRY(f.string("root_key_id"));
    d.revoked_keys = TRY(f.strings("revoked_keys"));
    d.revoked_artifacts = TRY(f.list("revoked_artifacts", read_artifact));
    d.signature = TRY(f.string("signature"));
    return d;
}

std::expected<revocation::Document, ReadError> parse_revocation_document(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "revocation::Document"));
    return deserialize_revocation_document(value);
}

std::expected<RevocationCache, ReadError> parse_revocation_cache(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "RevocationCache"));
    return read_cache(value);
}

// No size limit applies to this form, unlike the cache text below.
std::string write_revocation_document_compact(const revocation::Document& d) {
    RecordWriter w;
    write_record(w, d);
    return w.take();
}

std::expected<std::string, CacheWriteError> write_revocation_cache(const RevocationCache& cache) {
    RecordWriter w;
    w.begin_object().field("document", cache.document).field("seen", cache.seen).end_object();
    // The limit can be reached by a list that keeps every rule: an artifact with a 64-character
    // id, a 128-character version and its 64-character digest takes 295 bytes as an object, so
    // 4,096 of them with their commas need over 1.2 million bytes, more than the 1,048,576
    // allowed.
    return detail::checked_cache_text(w.take(), kRevocationCacheMaxBytes);
}

} // namespace nembra::verify
