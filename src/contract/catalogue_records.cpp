/*
 * Turns catalogue JSON into typed records and two of those records back into JSON. Each consuming
 * reader first has take_fields match the value against a field table, then pulls the members out
 * one by one; TRY hands the first ReadError to the caller, so a half-filled record never gets out.
 * Nested values go to the summary reader here or to the module's manifest, contract, descriptor
 * and action readers. The const overloads run the same readers on a depth-bounded copy.
 */
#include "contract/catalogue_records.hpp"

#include <limits>

#include "common/try.hpp"
#include "contract/field_reader.hpp"

namespace nembra::contract {
namespace {

// The allowed member set as well as the required one. A new summary member needs an entry here
// plus a line in the reader and in the writer; without the entry its presence fails the read as
// unknown.
constexpr std::array<common::FieldSpec, 10> kSummaryFields{{{"id"},
                                                            {"version"},
                                                            {"name"},
                                                            {"summary"},
                                                            {"category"},
                                                            {"tags"},
                                                            {"icon_path"},
                                                            {"abi_version"},
                                                            {"sha256"},
                                                            {"published_at"}}};
// The `false` makes `next_cursor` optional, so a last page may omit it, while a list without
// `items` fails.
constexpr std::array<common::FieldSpec, 2> kListFields{{{"items"}, {"next_cursor", false}}};
constexpr std::array<common::FieldSpec, 4> kDetailFields{
    {{"tool"}, {"manifest"}, {"contract"}, {"descriptor"}}};
constexpr std::array<common::FieldSpec, 3> kActionsFields{{{"tool_id"}, {"version"}, {"actions"}}};

} // namespace

std::expected<ToolSummary, ReadError> tool_summary_from_value(Json&& value) {
    auto f = TRY(detail::take_fields(value, kSummaryFields, {.record = "ToolSummary"}));
    ToolSummary s;
    s.id = TRY(f.string("id"));
    s.version = TRY(f.string("version"));
    s.name = TRY(f.string("name"));
    s.summary = TRY(f.string("summary"));
    s.category = TRY(f.string("category"));
    s.tags = TRY(f.strings("tags"));
    s.icon_path = TRY(f.string("icon_path"));
    s.abi_version = TRY(f.string("abi_version"));
    s.sha256 = TRY(f.string("sha256"));
    s.published_at = TRY(f.u64("published_at"));
    return s;
}

std::expected<ToolList, ReadError> tool_list_from_value(Json&& value) {
    auto f = TRY(detail::take_fields(value, kListFields, {.record = "ToolList"}));
    ToolList list;
    Json* items = TRY(detail::take_array(f, "items"));
    list.items.reserve(items->size());
    // One bad entry fails the whole page: if the third of twenty items lacks `sha256`, the caller
    // gets that error and not nineteen summaries.
    for (auto& item : *items)
        list.items.push_back(TRY(tool_summary_from_value(std::move(item))));
    if (!f.absent("next_cursor")) list.next_cursor = TRY(f.string("next_cursor"));
    return list;
}

std::expected<ToolDetail, ReadError> tool_detail_from_value(Json&& value) {
    auto f = TRY(detail::take_fields(value, kDetailFields, {.record = "ToolDetail"}));
    ToolDetail d;
    // The pointers from take are dereferenced unchecked because all four members are required, so
    // take_fields has already failed if one is missing. std::move selects the consuming overloads;
    // without it the const ones would copy each subtree.
    d.tool = TRY(tool_summary_from_value(std::move(*f.take("tool"))));
    d.manifest = TRY(manifest_from_value(std::move(*f.take("manifest"))));
    d.contract = TRY(contract_from_value(std::move(*f.take("contract"))));
    d.descriptor = TRY(descriptor_from_value(std::move(*f.take("descriptor"))));
    return d;
}

// `tool_id` and `version` are only read here; load_tool_actions compares them with what was asked
// for.
std::expected<ToolActions, ReadError> tool_actions_from_value(Json&& value) {
    auto f = TRY(detail::take_fields(value, kActionsFields, {.record = "ToolActions"}));
    ToolActions out;
    out.tool_id = TRY(f.string("tool_id"));
    out.version = TRY(f.string("version"));
    Json* actions = TRY(detail::take_array(f, "actions"));
    out.actions.reserve(actions->size());
    for (auto& item : *actions)
        out.actions.push_back(TRY(action_from_value(std::move(item))));
    return out;
}

namespace {

// Unlike detail::read_copy, this one takes a reader of `Json&&`. That parameter type picks the
// consuming overload from the overloaded name, so a const overload does not end up calling itself.
template <class Record>
std::expected<Record, ReadError> read_copy(const Json& value,
                                           std::expected<Record, ReadError> (*read)(Json&&)) {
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

Json tool_summary_to_value(const ToolSummary& s) {
    // Starts as an array so that a tool without tags writes [] and not null.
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

Json tool_detail_to_value(const ToolDetail& d) {
    Json out = Json::object();
    out["tool"] = tool_summary_to_value(d.tool);
    out["manifest"] = manifest_to_value(d.manifest);
    out["contract"] = contract_to_value(d.contract);
    out["descriptor"] = descriptor_to_value(d.descriptor);
    return out;
}

} // namespace nembra::contract
