/*
 * Reads a descriptor from JSON and writes it in two forms. Both public readers end in
 * read_descriptor, one on the caller's value and one on a bounded copy. For output,
 * descriptor_to_value builds a JSON object, while write_record streams the members through a
 * RecordWriter and write_descriptor_compact collects that stream into a string.
 */
#include "contract/descriptor.hpp"

#include "common/try.hpp"
#include "contract/field_reader.hpp"

namespace nembra::contract {
namespace {

// The order matters: the array form has no names, so its values are matched by position. Swapping
// two string entries would silently swap their values.
constexpr std::array<common::FieldSpec, 7> kDescriptorFields{{{"schema_version"},
                                                              {"tool_id"},
                                                              {"version"},
                                                              {"abi_version"},
                                                              {"sha256"},
                                                              {"signing_key_id"},
                                                              {"signature"}}};

std::expected<Descriptor, ReadError> read_descriptor(Json& value) {
    // `min_array` equals the table size, so an array of six values fails instead of leaving
    // `signature` unset.
    auto f = TRY(detail::take_fields(value, kDescriptorFields,
                                     {.record = "Descriptor", .allow_array = true, .min_array = 7}));
    Descriptor d;
    d.schema_version = TRY(f.u8("schema_version"));
    d.tool_id = TRY(f.string("tool_id"));
    d.version = TRY(f.string("version"));
    d.abi_version = TRY(f.string("abi_version"));
    d.sha256 = TRY(f.string("sha256"));
    d.signing_key_id = TRY(f.string("signing_key_id"));
    d.signature = TRY(f.string("signature"));
    return d;
}

} // namespace

std::expected<Descriptor, ReadError> descriptor_from_value(Json&& value) {
    return read_descriptor(value);
}

std::expected<Descriptor, ReadError> descriptor_from_value(const Json& value) {
    return detail::read_copy(value, read_descriptor);
}

Json descriptor_to_value(const Descriptor& d) {
    Json out = Json::object();
    out["schema_version"] = static_cast<std::uint64_t>(d.schema_version);
    out["tool_id"] = d.tool_id;
    out["version"] = d.version;
    out["abi_version"] = d.abi_version;
    out["sha256"] = d.sha256;
    out["signing_key_id"] = d.signing_key_id;
    out["signature"] = d.signature;
    return out;
}

// The order of the calls is the order of the output, so moving a field changes the bytes written
// even though the record is equal.
void write_record(common::RecordWriter& w, const Descriptor& d) {
    w.begin_object().field("schema_version", d.schema_version).field("tool_id", d.tool_id);
    w.field("version", d.version).field("abi_version", d.abi_version).field("sha256", d.sha256);
    w.field("signing_key_id", d.signing_key_id).field("signature", d.signature).end_object();
}

std::string write_descriptor_compact(const Descriptor& d) {
    common::RecordWriter w;
    write_record(w, d);
    return w.take();
}

} // namespace nembra::contract
