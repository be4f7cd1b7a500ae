#include "verify/revocation_records.hpp"

#include <array>

namespace nembra::verify {
namespace {

using common::Json;
using detail::member_string;
using detail::member_u64;
using detail::member_u8;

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
    auto f = TRY(detail::record_fields(value, kArtifactFields, "Artifact"));
    auto tool_id = TRY(member_string(f[0], "tool_id"));
    auto version = TRY(member_string(f[1], "version"));
    auto sha256 = TRY(member_string(f[2], "sha256"));
    return Artifact{std::move(tool_id), std::move(version), std::move(sha256)};
}

std::expected<RevocationCache, ReadError> read_cache(const Json& value) {
    auto f = TRY(detail::record_fields(value, kCacheFields, "RevocationCache"));
    auto document = TRY(deserialize_revocation_document(*f[0]));
    auto seen = TRY(member_u64(f[1], "seen"));
    return RevocationCache{std::move(document), seen};
}

} // namespace

std::expected<revocation::Document, ReadError> deserialize_revocation_document(const Json& value) {
    auto f = TRY(detail::record_fields(value, kDocumentFields, "revocation::Document"));
    revocation::Document d;
    auto schema_version = TRY(member_u8(f[0], "schema_version"));
    auto version = TRY(member_u64(f[1], "version"));
    auto issued_at = TRY(member_u64(f[2], "issued_at"));
    auto valid_until = TRY(member_u64(f[3], "valid_until"));
    auto root_key_id = TRY(member_string(f[4], "root_key_id"));
    auto revoked_keys = TRY(detail::member_strings(f[5], "revoked_keys"));
    if (!f[6]->is_array()) return detail::read_fail("invalid type for `revoked_artifacts`: expected an array");
    d.revoked_artifacts.reserve(f[6]->size());
    for (const auto& item : *f[6]) {
        auto artifact = TRY(read_artifact(item));
        d.revoked_artifacts.push_back(std::move(artifact));
    }
    auto signature = TRY(member_string(f[7], "signature"));
    d.schema_version = schema_version;
    d.version = version;
    d.issued_at = issued_at;
    d.valid_until = valid_until;
    d.root_key_id = std::move(root_key_id);
    d.revoked_keys = std::move(revoked_keys);
    d.signature = std::move(signature);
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

std::string write_revocation_document_compact(const revocation::Document& d) {
    std::string out = "{";
    bool first = true;
    detail::append_member_name(out, first, "schema_version");
    out += std::to_string(d.schema_version);
    detail::append_member_name(out, first, "version");
    out += std::to_string(d.version);
    detail::append_member_name(out, first, "issued_at");
    out += std::to_string(d.issued_at);
    detail::append_member_name(out, first, "valid_until");
    out += std::to_string(d.valid_until);
    detail::append_member_name(out, first, "root_key_id");
    common::append_json_string(out, d.root_key_id);
    detail::append_member_name(out, first, "revoked_keys");
    out += '[';
    for (std::size_t i = 0; i < d.revoked_keys.size(); ++i) {
        if (i) out += ',';
        common::append_json_string(out, d.revoked_keys[i]);
    }
    out += ']';
    detail::append_member_name(out, first, "revoked_artifacts");
    out += '[';
    for (std::size_t i = 0; i < d.revoked_artifacts.size(); ++i) {
        const Artifact& a = d.revoked_artifacts[i];
        if (i) out += ',';
        out += "{\"tool_id\":";
        common::append_json_string(out, a.tool_id);
        out += ",\"version\":";
        common::append_json_string(out, a.version);
        out += ",\"sha256\":";
        common::append_json_string(out, a.sha256);
        out += '}';
    }
    out += ']';
    detail::append_member_name(out, first, "signature");
    common::append_json_string(out, d.signature);
    out += '}';
    return out;
}

std::expected<std::string, CacheWriteError> write_revocation_cache(const RevocationCache& cache) {
    std::string out = "{\"document\":";
    out += write_revocation_document_compact(cache.document);
    out += ",\"seen\":";
    out += std::to_string(cache.seen);
    out += '}';
    return detail::checked_cache_text(std::move(out), kRevocationCacheMaxBytes);
}

} // namespace nembra::verify
