/*
 * Converts tool catalogue records between JSON values and structs. Each reader pulls its object's
 * fields out through a table of names, then checks their types and fills the struct; nested
 * records go through their own readers, and the first error ends the whole read. The readers
 * taking an rvalue do the work and may consume their input, while the const overloads make a
 * bounded copy and hand it to them. The writers build the same field names back up for a summary
 * and a detail.
 */
#include "contract/catalogue.hpp"

#include <limits>

#include "common/try.hpp"
#include "contract/field_reader.hpp"

namespace nembra::contract {
namespace {

using detail::read_error;
using detail::take_string;

// A name's position here is its index in the reader's v, so the table and the reader must change
// together: "sha256" is ninth and is read as v[8].
constexpr std::array<common::FieldSpec, 10> summary_fields{{{"id"},
                                                            {"version"},
                                                            {"name"},
                                                            {"summary"},
                                                            {"category"},
                                                            {"tags"},
                                                            {"icon_path"},
                                                            {"abi_version"},
                                                            {"sha256"},
                                                            {"published_at"}}};
// The false lets next_cursor be missing, in which case its entry is a null pointer; the other
// fields are dereferenced without a null test.
constexpr std::array<common::FieldSpec, 2> list_fields{{{"items"}, {"next_cursor", false}}};
constexpr std::array<common::FieldSpec, 4> detail_fields{
    {{"tool"}, {"manifest"}, {"contract"}, {"descriptor"}}};
constexpr std::array<common::FieldSpec, 3> actions_fields{{{"tool_id"}, {"version"}, {"actions"}}};

} // namespace

std::expected<ToolSummary, ReadError> tool_summary_from_value(Json&& value) {
    auto f = TRY(detail::take_fields(value, summary_fields));
    auto& v = f;
    ToolSummary s;
    // The chain stops at the first field that fails, and the partly filled summary is dropped; the
    // message does not say which field it was.
    if (!take_string(v[0], s.id) || !take_string(v[1], s.version) || !take_string(v[2], s.name) ||
        !take_string(v[3], s.summary) || !take_string(v[4], s.category) ||
        !detail::take_string_list(v[5], s.tags) || !take_string(v[6], s.icon_path) ||
        !take_string(v[7], s.abi_version) || !take_string(v[8], s.sha256))
        return read_error("ToolSummary: field of the wrong type");
    // The limit is the full 64-bit range, so no tighter bound is put on the time here.
    auto published_at = detail::plain_unsigned(v[9], std::numeric_limits<std::uint64_t>::max());
    if (!published_at) return read_error("ToolSummary: published_at is not an unsigned integer");
    s.published_at = *published_at;
    return s;
}

std::expected<ToolList, ReadError> tool_list_from_value(Json&& value) {
    auto f = TRY(detail::take_fields(value, list_fields));
    auto& v = f;
    ToolList list;
    if (!v[0]->is_array()) return read_error("ToolList: items is not an array");
    list.items.reserve(v[0]->size());
    // Items are consumed in order, and one bad item fails the whole list, so a caller never gets a
    // shortened one.
    for (auto& item : *v[0]) {
        auto summary = TRY(tool_summary_from_value(std::move(item)));
        list.items.push_back(std::move(summary));
    }
    // A missing next_cursor and an explicit null end the same way, with the member left at its
    // default; the pointer test has to come first because the second test dereferences it.
    if (v[1] != nullptr && !v[1]->is_null()) {
        std::string cursor;
        if (!take_string(v[1], cursor))
            return read_error("ToolList: next_cursor is neither a string nor null");
        list.next_cursor = std::move(cursor);
    }
    return list;
}

std::expected<ToolDetail, ReadError> tool_detail_from_value(Json&& value) {
    auto f = TRY(detail::take_fields(value, detail_fields));
    auto& v = f;
    // The parts are read in this order, so when several are malformed the error reported is that
    // of the earliest.
    auto tool = TRY(tool_summary_from_value(std::move(*v[0])));
    auto manifest = TRY(manifest_from_value(std::move(*v[1])));
    auto contract = TRY(contract_from_value(std::move(*v[2])));
    auto descriptor = TRY(descriptor_from_value(std::move(*v[3])));
    return ToolDetail{std::move(tool), std::move(manifest), std::move(contract), std::move(descriptor)};
}

std::expected<ToolActions, ReadError> tool_actions_from_value(Json&& value) {
    auto f = TRY(detail::take_fields(value, actions_fields));
    auto& v = f;
    ToolActions out;
    // The array test guards the size call and the loop below; an empty array passes and gives no
    // actions.
    if (!take_string(v[0], out.tool_id) || !take_string(v[1], out.version) || !v[2]->is_array())
        return read_error("ToolActions: field of the wrong type");
    out.actions.reserve(v[2]->size());
    for (auto& item : *v[2]) {
        auto action = TRY(action_from_value(std::move(item)));
        out.actions.push_back(std::move(action));
    }
    return out;
}

namespace {

// The parameter type of read selects the rvalue overload from the two that share a name; selecting
// the const one would make the pair call each other without end.
template <class Record>
std::expected<Record, ReadError> read_copy(const Json& value,
                                           std::expected<Record, ReadError> (*read)(Json&&)) {
    // A failed copy returns its error before any field is read, and the caller's value stays
    // unchanged either way.
    auto copy = TRY(detail::bounded_copy(value));
    return read(std::move(copy));
}

} // namespace

std::expected<ToolSummary, ReadError> tool_summary_from_value(const Json& value) {
    return read_copy<ToolSummary>(value, tool_summary_from_value);
}
std::expected<ToolList, ReadError> tool_list_from_value(const Json& value) {
    return read_copy<ToolList>(value, tool_list_from_value);
}
std::expected<ToolDetail, ReadError> tool_detail_from_value(const Json& value) {
    return read_copy<ToolDetail>(value, tool_detail_from_value);
}
std::expected<ToolActions, ReadError> tool_actions_from_value(const Json& value) {
    return read_copy<ToolActions>(value, tool_actions_from_value);
}

// The keys must stay equal to those in summary_fields, or the reader above would not accept what
// this writes.
Json tool_summary_to_value(const ToolSummary& s) {
    // Created as an array up front so that a summary without tags still writes an empty array,
    // which the loop alone would not produce.
    Json tags = Json::array();
    for (const auto& tag : s.tags)
        tags.push_back(tag);
    Json out = Json::object();
    out["id"] = s.id;
    out["version"] = s.version;
    out["name"] = s.name;
    out["summary"] = s.summary;
    out["category"] = s.category;
    out["tags"] = std::move(tags);
    out["icon_path"] = s.icon_path;
    out["abi_version"] = s.abi_version;
    out["sha256"] = s.sha256;
    out["published_at"] = s.published_at;
    return out;
}

// Nests the summary under "tool" instead of merging its fields into the top level, matching the
// four names in detail_fields.
Json tool_detail_to_value(const ToolDetail& d) {
    Json out = Json::object();
    out["tool"] = tool_summary_to_value(d.tool);
    out["manifest"] = manifest_to_value(d.manifest);
    out["contract"] = contract_to_value(d.contract);
    out["descriptor"] = descriptor_to_value(d.descriptor);
    return out;
}

} // namespace nembra::contract
