#include "verify/runtime_records.hpp"

#include <array>

namespace nembra::verify {
namespace {

using common::Json;
using detail::append_member_name;
using detail::member_string;
using detail::member_u64;
using detail::member_u8;

constexpr std::array<common::FieldSpec, 4> kWebFields{
    {{"origin"}, {"version_url"}, {"bundle_sha256"}, {"script_integrity"}}};
constexpr std::array<common::FieldSpec, 5> kDesktopFields{
    {{"version"}, {"platform"}, {"url"}, {"sha256"}, {"code_signed"}}};
constexpr std::array<common::FieldSpec, 6> kReleaseFields{{{"runtime_version"},
                                                           {"abi_versions"},
                                                           {"protocol_versions"},
                                                           {"ui_schema_versions"},
                                                           {"web"},
                                                           {"desktop", false}}};
constexpr std::array<common::FieldSpec, 2> kChannelsFields{{{"stable", false}, {"staging", false}}};
constexpr std::array<common::FieldSpec, 7> kDocumentFields{{{"schema_version"},
                                                            {"sequence"},
                                                            {"issued_at"},
                                                            {"expires"},
                                                            {"channels"},
                                                            {"signing_key_id"},
                                                            {"signature"}}};
constexpr std::array<common::FieldSpec, 2> kEnvelopeFields{{{"document"}, {"keys"}}};
constexpr std::array<common::FieldSpec, 2> kCacheFields{{{"envelope"}, {"seen"}}};

std::expected<Web, ReadError> read_web(const Json& value) {
    auto f = TRY(detail::record_fields(value, kWebFields, "Web"));
    auto origin = TRY(member_string(f[0], "origin"));
    auto version_url = TRY(member_string(f[1], "version_url"));
    auto bundle_sha256 = TRY(member_string(f[2], "bundle_sha256"));
    auto script_integrity = TRY(member_string(f[3], "script_integrity"));
    return Web{std::move(origin), std::move(version_url), std::move(bundle_sha256), std::move(script_integrity)};
}

std::expected<Desktop, ReadError> read_desktop(const Json& value) {
    auto f = TRY(detail::record_fields(value, kDesktopFields, "Desktop"));
    auto version = TRY(member_string(f[0], "version"));
    auto platform = TRY(member_string(f[1], "platform"));
    auto url = TRY(member_string(f[2], "url"));
    auto sha256 = TRY(member_string(f[3], "sha256"));
    auto code_signed = TRY(detail::member_bool(f[4], "code_signed"));
    return Desktop{std::move(version), std::move(platform), std::move(url), std::move(sha256), code_signed};
}

std::expected<Release, ReadError> read_release(const Json& value) {
    auto f = TRY(detail::record_fields(value, kReleaseFields, "Release"));
    Release r;
    auto runtime_version = TRY(member_string(f[0], "runtime_version"));
    auto abi_versions = TRY(detail::member_strings(f[1], "abi_versions"));
    if (!f[2]->is_array()) return detail::read_fail("invalid type for `protocol_versions`: expected an array");
    r.protocol_versions.reserve(f[2]->size());
    for (const auto& item : *f[2]) {
        auto v = TRY(member_u8(&item, "protocol_versions"));
        r.protocol_versions.push_back(v);
    }
    auto ui_schema_versions = TRY(detail::member_strings(f[3], "ui_schema_versions"));
    auto web = TRY(read_web(*f[4]));
    if (!detail::member_absent(f[5])) {
        auto desktop = TRY(read_desktop(*f[5]));
        r.desktop = std::move(desktop);
    }
    r.runtime_version = std::move(runtime_version);
    r.abi_versions = std::move(abi_versions);
    r.ui_schema_versions = std::move(ui_schema_versions);
    r.web = std::move(web);
    return r;
}

std::expected<Channels, ReadError> read_channels(const Json& value) {
    auto f = TRY(detail::record_fields(value, kChannelsFields, "Channels"));
    Channels c;
    if (!detail::member_absent(f[0])) {
        auto stable = TRY(read_release(*f[0]));
        c.stable = std::move(stable);
    }
    if (!detail::member_absent(f[1])) {
        auto staging = TRY(read_release(*f[1]));
        c.staging = std::move(staging);
    }
    return c;
}

std::expected<runtime::Document, ReadError> read_document(const Json& value) {
    auto f = TRY(detail::record_fields(value, kDocumentFields, "runtime::Document"));
    auto schema_version = TRY(member_u8(f[0], "schema_version"));
    auto sequence = TRY(member_u64(f[1], "sequence"));
    auto issued_at = TRY(member_u64(f[2], "issued_at"));
    auto expires = TRY(member_u64(f[3], "expires"));
    auto channels = TRY(read_channels(*f[4]));
    auto signing_key_id = TRY(member_string(f[5], "signing_key_id"));
    auto signature = TRY(member_string(f[6], "signature"));
    return runtime::Document{schema_version, sequence,       issued_at, expires, std::move(channels),
                             std::move(signing_key_id), std::move(signature)};
}

std::expected<RuntimeChannelsCache, ReadError> read_cache(const Json& value) {
    auto f = TRY(detail::record_fields(value, kCacheFields, "RuntimeChannelsCache"));
    auto envelope = TRY(deserialize_runtime_envelope(*f[0]));
    auto seen = TRY(member_u64(f[1], "seen"));
    return RuntimeChannelsCache{std::move(envelope), seen};
}

void append_strings(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        common::append_json_string(out, list[i]);
    }
    out += ']';
}

Json release_to_value(const Release& r) {
    Json out = Json::object();
    out["runtime_version"] = r.runtime_version;
    out["abi_versions"] = r.abi_versions;
    Json protocols = Json::array();
    for (auto v : r.protocol_versions) protocols.push_back(static_cast<std::uint64_t>(v));
    out["protocol_versions"] = std::move(protocols);
    out["ui_schema_versions"] = r.ui_schema_versions;
    out["web"] = Json{{"origin", r.web.origin},
                      {"version_url", r.web.version_url},
                      {"bundle_sha256", r.web.bundle_sha256},
                      {"script_integrity", r.web.script_integrity}};
    if (r.desktop) {
        out["desktop"] = Json{{"version", r.desktop->version},
                              {"platform", r.desktop->platform},
                              {"url", r.desktop->url},
                              {"sha256", r.desktop->sha256},
                              {"code_signed", r.desktop->code_signed}};
    } else {
        out["desktop"] = nullptr;
    }
    return out;
}

} // namespace

std::expected<Envelope, ReadError> deserialize_runtime_envelope(const Json& value) {
    auto f = TRY(detail::record_fields(value, kEnvelopeFields, "Envelope"));
    auto document = TRY(read_document(*f[0]));
    auto keys = TRY(deserialize_signed_keys(*f[1]));
    return Envelope{std::move(document), std::move(keys)};
}

std::expected<RuntimeChannelsCache, ReadError> parse_runtime_channels_cache(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "RuntimeChannelsCache"));
    return read_cache(value);
}

std::string write_web_compact(const Web& w) {
    std::string out = "{";
    bool first = true;
    append_member_name(out, first, "origin");
    common::append_json_string(out, w.origin);
    append_member_name(out, first, "version_url");
    common::append_json_string(out, w.version_url);
    append_member_name(out, first, "bundle_sha256");
    common::append_json_string(out, w.bundle_sha256);
    append_member_name(out, first, "script_integrity");
    common::append_json_string(out, w.script_integrity);
    out += '}';
    return out;
}

std::string write_desktop_compact(const Desktop& d) {
    std::string out = "{";
    bool first = true;
    append_member_name(out, first, "version");
    common::append_json_string(out, d.version);
    append_member_name(out, first, "platform");
    common::append_json_string(out, d.platform);
    append_member_name(out, first, "url");
    common::append_json_string(out, d.url);
    append_member_name(out, first, "sha256");
    common::append_json_string(out, d.sha256);
    append_member_name(out, first, "code_signed");
    out += d.code_signed ? "true" : "false";
    out += '}';
    return out;
}

std::string write_release_compact(const Release& r) {
    std::string out = "{";
    bool first = true;
    append_member_name(out, first, "runtime_version");
    common::append_json_string(out, r.runtime_version);
    append_member_name(out, first, "abi_versions");
    append_strings(out, r.abi_versions);
    append_member_name(out, first, "protocol_versions");
    out += '[';
    for (std::size_t i = 0; i < r.protocol_versions.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(r.protocol_versions[i]);
    }
    out += ']';
    append_member_name(out, first, "ui_schema_versions");
    append_strings(out, r.ui_schema_versions);
    append_member_name(out, first, "web");
    out += write_web_compact(r.web);
    append_member_name(out, first, "desktop");
    out += r.desktop ? write_desktop_compact(*r.desktop) : std::string("null");
    out += '}';
    return out;
}

std::string write_channels_compact(const Channels& c) {
    std::string out = "{\"stable\":";
    out += c.stable ? write_release_compact(*c.stable) : std::string("null");
    out += ",\"staging\":";
    out += c.staging ? write_release_compact(*c.staging) : std::string("null");
    out += '}';
    return out;
}

std::string write_runtime_document_compact(const runtime::Document& d) {
    std::string out = "{";
    bool first = true;
    append_member_name(out, first, "schema_version");
    out += std::to_string(d.schema_version);
    append_member_name(out, first, "sequence");
    out += std::to_string(d.sequence);
    append_member_name(out, first, "issued_at");
    out += std::to_string(d.issued_at);
    append_member_name(out, first, "expires");
    out += std::to_string(d.expires);
    append_member_name(out, first, "channels");
    out += write_channels_compact(d.channels);
    append_member_name(out, first, "signing_key_id");
    common::append_json_string(out, d.signing_key_id);
    append_member_name(out, first, "signature");
    common::append_json_string(out, d.signature);
    out += '}';
    return out;
}

std::string write_envelope_compact(const Envelope& e) {
    return "{\"document\":" + write_runtime_document_compact(e.document) +
           ",\"keys\":" + write_signed_keys_compact(e.keys) + "}";
}

std::expected<std::string, CacheWriteError> write_runtime_channels_cache(const RuntimeChannelsCache& cache) {
    std::string out = "{\"envelope\":" + write_envelope_compact(cache.envelope) + ",\"seen\":" +
                      std::to_string(cache.seen) + "}";
    return detail::checked_cache_text(std::move(out), kRuntimeChannelsCacheMaxBytes);
}

Json runtime_document_to_value(const runtime::Document& d) {
    Json out = Json::object();
    out["schema_version"] = static_cast<std::uint64_t>(d.schema_version);
    out["sequence"] = d.sequence;
    out["issued_at"] = d.issued_at;
    out["expires"] = d.expires;
    Json channels = Json::object();
    channels["stable"] = d.channels.stable ? release_to_value(*d.channels.stable) : Json(nullptr);
    channels["staging"] = d.channels.staging ? release_to_value(*d.channels.staging) : Json(nullptr);
    out["channels"] = std::move(channels);
    out["signing_key_id"] = d.signing_key_id;
    out["signature"] = d.signature;
    return out;
}

} // namespace nembra::verify
