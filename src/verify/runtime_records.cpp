/*
 * Converts runtime release-channel records to and from JSON. Reading runs from text to a Json
 * value to nested readers, one per record type, each guided by a field table and stopping at the
 * first error. Writing has two separate paths: the write_record overloads give compact text in
 * declared member order for storage, while runtime_document_to_value builds a Json value from
 * which the signed text is made. A member added to a record has to be added to its table, its
 * reader and both writing paths, or the signed text and the stored record will no longer agree.
 */
#include "verify/runtime_records.hpp"

#include <array>

namespace nembra::verify {
namespace {

using common::Fields;
using common::Json;
using common::RecordWriter;
using detail::record_form;

constexpr std::array<common::FieldSpec, 4> kWebFields{
    {{"origin"}, {"version_url"}, {"bundle_sha256"}, {"script_integrity"}}};
constexpr std::array<common::FieldSpec, 5> kDesktopFields{
    {{"version"}, {"platform"}, {"url"}, {"sha256"}, {"code_signed"}}};
// The entries marked false in these tables (desktop, stable and staging) are the ones that the
// readers fetch with f.optional.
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

// The strings are taken as they come. That origin is an https origin and that the digests have the
// right form is checked by check_release in runtime_channels.cpp.
std::expected<Web, ReadError> read_web(const Json& value) {
    auto f = TRY(Fields::read(value, kWebFields, record_form("Web", kWebFields.size())));
    Web w;
    w.origin = TRY(f.string("origin"));
    w.version_url = TRY(f.string("version_url"));
    w.bundle_sha256 = TRY(f.string("bundle_sha256"));
    w.script_integrity = TRY(f.string("script_integrity"));
    return w;
}

std::expected<Desktop, ReadError> read_desktop(const Json& value) {
    auto f = TRY(Fields::read(value, kDesktopFields, record_form("Desktop", kDesktopFields.size())));
    Desktop d;
    d.version = TRY(f.string("version"));
    d.platform = TRY(f.string("platform"));
    d.url = TRY(f.string("url"));
    d.sha256 = TRY(f.string("sha256"));
    d.code_signed = TRY(f.boolean("code_signed"));
    return d;
}

std::expected<std::uint8_t, ReadError> read_protocol_version(const Json& value) {
    // The bound of 255 keeps the narrowing cast exact. Without it 257 would turn into 1, which is
    // the one protocol version that check_release accepts.
    return static_cast<std::uint8_t>(TRY(common::read_unsigned(&value, "protocol_versions", 255)));
}

std::expected<Release, ReadError> read_release(const Json& value) {
    auto f = TRY(Fields::read(value, kReleaseFields, record_form("Release", kReleaseFields.size())));
    Release r;
    r.runtime_version = TRY(f.string("runtime_version"));
    r.abi_versions = TRY(f.strings("abi_versions"));
    // Read element by element through read_protocol_version, so one bad number fails the whole
    // release.
    r.protocol_versions = TRY(f.list("protocol_versions", read_protocol_version));
    r.ui_schema_versions = TRY(f.strings("ui_schema_versions"));
    r.web = TRY(f.record("web", read_web));
    // A release without a desktop build leaves this optional empty, and check_release then skips
    // the desktop rules.
    r.desktop = TRY(f.optional("desktop", read_desktop));
    return r;
}

std::expected<Channels, ReadError> read_channels(const Json& value) {
    auto f = TRY(Fields::read(value, kChannelsFields, record_form("Channels", kChannelsFields.size())));
    Channels c;
    // Both channels go through the same reader. What sets them apart, the demand for a signed
    // desktop build, is applied only when the document is checked.
    c.stable = TRY(f.optional("stable", read_release));
    c.staging = TRY(f.optional("staging", read_release));
    return c;
}

std::expected<runtime::Document, ReadError> read_document(const Json& value) {
    auto f =
        TRY(Fields::read(value, kDocumentFields, record_form("runtime::Document", kDocumentFields.size())));
    runtime::Document d;
    d.schema_version = TRY(f.u8("schema_version"));
    d.sequence = TRY(f.u64("sequence"));
    d.issued_at = TRY(f.u64("issued_at"));
    d.expires = TRY(f.u64("expires"));
    // Channels are read down to the last nested release before the signing key id and signature,
    // so an error inside a release is the one reported when several members are bad.
    d.channels = TRY(f.record("channels", read_channels));
    d.signing_key_id = TRY(f.string("signing_key_id"));
    d.signature = TRY(f.string("signature"));
    return d;
}

// The envelope comes back from the cache unverified: this reader checks its shape only, and the
// signatures and the window are the work of verify_runtime_envelope.
std::expected<RuntimeChannelsCache, ReadError> read_cache(const Json& value) {
    auto f = TRY(Fields::read(value, kCacheFields, record_form("RuntimeChannelsCache", kCacheFields.size())));
    auto envelope = TRY(f.record("envelope", deserialize_runtime_envelope));
    const std::uint64_t seen = TRY(f.u64("seen"));
    return RuntimeChannelsCache{std::move(envelope), seen};
}

// The write_record overload is chosen by the record's type when the template is instantiated, so
// this one body serves the six write functions below and the overloads may be defined after it.
template <class Record> std::string written(const Record& record) {
    RecordWriter w;
    write_record(w, record);
    return w.take();
}

// Builds the release part of the signed text, so each member name and value here counts: a change
// would alter the text and signatures made over the old form would stop matching.
Json release_to_value(const Release& r) {
    Json out = Json::object();
    out["runtime_version"] = r.runtime_version;
    out["abi_versions"] = r.abi_versions;
    Json protocols = Json::array();
    for (auto v : r.protocol_versions)
        protocols.push_back(static_cast<std::uint64_t>(v));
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
        // A missing desktop build is written as null and not left out, so the signer's text must
        // contain "desktop":null as well.
        out["desktop"] = nullptr;
    }
    return out;
}

} // namespace

namespace runtime {

// The members follow the order of kWebFields, as the other overloads follow their own tables; the
// calls run in sequence, so their order is the order in the text.
void write_record(RecordWriter& w, const Web& web) {
    w.begin_object().field("origin", web.origin).field("version_url", web.version_url);
    w.field("bundle_sha256", web.bundle_sha256).field("script_integrity", web.script_integrity).end_object();
}

void write_record(RecordWriter& w, const Desktop& d) {
    w.begin_object().field("version", d.version).field("platform", d.platform).field("url", d.url);
    w.field("sha256", d.sha256).field("code_signed", d.code_signed).end_object();
}

void write_record(RecordWriter& w, const Release& r) {
    w.begin_object().field("runtime_version", r.runtime_version).field("abi_versions", r.abi_versions);
    w.field("protocol_versions", r.protocol_versions).field("ui_schema_versions", r.ui_schema_versions);
    // The optional desktop is handed over whole, and the nested Web and Desktop records are
    // written by the overloads above.
    w.field("web", r.web).field("desktop", r.desktop).end_object();
}

void write_record(RecordWriter& w, const Channels& c) {
    w.begin_object().field("stable", c.stable).field("staging", c.staging).end_object();
}

// The signature is part of this text, and the members stand in declared order, so these bytes are
// not the ones that were signed.
void write_record(RecordWriter& w, const Document& d) {
    w.begin_object().field("schema_version", d.schema_version).field("sequence", d.sequence);
    w.field("issued_at", d.issued_at).field("expires", d.expires).field("channels", d.channels);
    w.field("signing_key_id", d.signing_key_id).field("signature", d.signature).end_object();
}

void write_record(RecordWriter& w, const Envelope& e) {
    // The key list is a SignedKeys record, written by the overload that records.hpp declares.
    w.begin_object().field("document", e.document).field("keys", e.keys).end_object();
}

} // namespace runtime

// Document and key list are read independently. Whether signing_key_id names a key in the list is
// not looked at here; find_usable_key settles that during verification.
std::expected<Envelope, ReadError> deserialize_runtime_envelope(const Json& value) {
    auto f = TRY(Fields::read(value, kEnvelopeFields, record_form("Envelope", kEnvelopeFields.size())));
    Envelope e;
    e.document = TRY(f.record("document", read_document));
    e.keys = TRY(f.record("keys", deserialize_signed_keys));
    return e;
}

std::expected<RuntimeChannelsCache, ReadError> parse_runtime_channels_cache(std::string_view text) {
    auto value = TRY(detail::parse_record_text(text, "RuntimeChannelsCache"));
    return read_cache(value);
}

// Like the five functions after it, this returns the text with no size or UTF-8 check; only the
// cache writer has one.
std::string write_web_compact(const Web& w) {
    return written(w);
}
std::string write_desktop_compact(const Desktop& d) {
    return written(d);
}
std::string write_release_compact(const Release& r) {
    return written(r);
}
std::string write_channels_compact(const Channels& c) {
    return written(c);
}
std::string write_runtime_document_compact(const runtime::Document& d) {
    return written(d);
}
std::string write_envelope_compact(const Envelope& e) {
    return written(e);
}

std::expected<std::string, CacheWriteError> write_runtime_channels_cache(const RuntimeChannelsCache& cache) {
    RecordWriter w;
    w.begin_object().field("envelope", cache.envelope).field("seen", cache.seen).end_object();
    // The check runs on the finished text, so the limit counts the wrapper and the seen member
    // along with the envelope. On failure the caller gets an error and no partial text.
    return detail::checked_cache_text(w.take(), kRuntimeChannelsCacheMaxBytes);
}

// Returns the full document, signature included; runtime_channels_text erases that member before
// it makes the signed text. Members are assigned in declared order, but the object keeps its keys
// sorted, so the order of these lines has no effect on the result.
Json runtime_document_to_value(const runtime::Document& d) {
    Json out = Json::object();
    out["schema_version"] = static_cast<std::uint64_t>(d.schema_version);
    out["sequence"] = d.sequence;
    out["issued_at"] = d.issued_at;
    out["expires"] = d.expires;
    Json channels = Json::object();
    // An empty channel becomes null, as with desktop: a document with no releases yields
    // {"staging":null,"stable":null} for its channels in the canonical text.
    channels["stable"] = d.channels.stable ? release_to_value(*d.channels.stable) : Json(nullptr);
    channels["staging"] = d.channels.staging ? release_to_value(*d.channels.staging) : Json(nullptr);
    out["channels"] = std::move(channels);
    out["signing_key_id"] = d.signing_key_id;
    out["signature"] = d.signature;
    return out;
}

} // namespace nembra::verify
