#include "contract/records.hpp"

#include <limits>

#include "common/try.hpp"
#include "contract/field_reader.hpp"

namespace nembra::contract {
namespace {

using detail::read_copy;
using detail::read_error;
using detail::take_string;
using detail::take_string_list;

constexpr std::array<common::FieldSpec, 15> manifest_fields{{{"format_version"},
                                                             {"id"},
                                                             {"version"},
                                                             {"name"},
                                                             {"summary"},
                                                             {"description"},
                                                             {"category"},
                                                             {"tags"},
                                                             {"seo"},
                                                             {"icon_path"},
                                                             {"abi_version"},
                                                             {"ui_schema_version"},
                                                             {"permissions"},
                                                             {"entrypoint"},
                                                             {"min_runtime"}}};
constexpr std::array<common::FieldSpec, 2> seo_fields{{{"title"}, {"description"}}};
constexpr std::array<common::FieldSpec, 3> contract_fields{{{"contract_version"}, {"tool_id"}, {"actions"}}};
constexpr std::array<common::FieldSpec, 8> action_fields{{{"id"},
                                                          {"description"},
                                                          {"input_schema"},
                                                          {"output_schema"},
                                                          {"permissions"},
                                                          {"side_effect"},
                                                          {"idempotent"},
                                                          {"timeout_ms"}}};

std::expected<Seo, ReadError> read_seo(Json& value) {
    auto f = TRY(detail::take_fields(value, seo_fields));
    Seo seo;
    if (!take_string(f[0], seo.title) || !take_string(f[1], seo.description))
        return read_error("struct Seo: expected strings");
    return seo;
}

std::expected<Manifest, ReadError> read_manifest(Json& value) {
    auto f = TRY(detail::take_fields(value, manifest_fields));
    auto& v = f;
    Manifest m;
    if (!take_string(v[0], m.format_version) || !take_string(v[1], m.id) || !take_string(v[2], m.version) ||
        !take_string(v[3], m.name) || !take_string(v[4], m.summary) || !take_string(v[5], m.description) ||
        !take_string(v[6], m.category) || !take_string_list(v[7], m.tags) ||
        !take_string(v[9], m.icon_path) || !take_string(v[10], m.abi_version) ||
        !take_string(v[11], m.ui_schema_version) || !take_string_list(v[12], m.permissions) ||
        !take_string(v[13], m.entrypoint) || !take_string(v[14], m.min_runtime))
        return read_error("struct Manifest: field of the wrong type");
    auto seo = TRY(read_seo(*v[8]));
    m.seo = std::move(seo);
    return m;
}

std::expected<Action, ReadError> read_action(Json& value) {
    auto f = TRY(detail::take_fields(value, action_fields));
    auto& v = f;
    Action a;
    if (!take_string(v[0], a.id) || !take_string(v[1], a.description) ||
        !take_string_list(v[4], a.permissions) || !take_string(v[5], a.side_effect) || !v[6]->is_boolean())
        return read_error("struct Action: field of the wrong type");
    auto timeout = detail::plain_unsigned(v[7], std::numeric_limits<std::uint32_t>::max());
    if (!timeout) return read_error("struct Action: timeout_ms is not an integer in 0..4294967295");
    // Records are copied and compared recursively later; keep their schemas within a safe depth.
    if (common::json_depth(*v[2]) > detail::max_walk_depth ||
        common::json_depth(*v[3]) > detail::max_walk_depth)
        return read_error("struct Action: schema nested too deep");
    a.input_schema = std::move(*v[2]);
    a.output_schema = std::move(*v[3]);
    a.idempotent = v[6]->get<bool>();
    a.timeout_ms = static_cast<std::uint32_t>(*timeout);
    return a;
}

std::expected<Contract, ReadError> read_contract(Json& value) {
    auto f = TRY(detail::take_fields(value, contract_fields));
    auto& v = f;
    Contract c;
    if (!take_string(v[0], c.contract_version) || !take_string(v[1], c.tool_id) || !v[2]->is_array())
        return read_error("struct Contract: field of the wrong type");
    c.actions.reserve(v[2]->size());
    for (auto& item : *v[2]) {
        auto action = TRY(read_action(item));
        c.actions.push_back(std::move(action));
    }
    return c;
}

Json string_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items)
        out.push_back(item);
    return out;
}

} // namespace

bool operator==(const Action& a, const Action& b) {
    return a.id == b.id && a.description == b.description &&
           common::json_equal(a.input_schema, b.input_schema) &&
           common::json_equal(a.output_schema, b.output_schema) && a.permissions == b.permissions &&
           a.side_effect == b.side_effect && a.idempotent == b.idempotent && a.timeout_ms == b.timeout_ms;
}

std::expected<Manifest, ReadError> manifest_from_value(const Json& value) {
    return read_copy(value, read_manifest);
}
std::expected<Manifest, ReadError> manifest_from_value(Json&& value) {
    return read_manifest(value);
}
std::expected<Seo, ReadError> seo_from_value(const Json& value) {
    return read_copy(value, read_seo);
}
std::expected<Seo, ReadError> seo_from_value(Json&& value) {
    return read_seo(value);
}
std::expected<Contract, ReadError> contract_from_value(const Json& value) {
    return read_copy(value, read_contract);
}
std::expected<Contract, ReadError> contract_from_value(Json&& value) {
    return read_contract(value);
}
std::expected<Action, ReadError> action_from_value(const Json& value) {
    return read_copy(value, read_action);
}
std::expected<Action, ReadError> action_from_value(Json&& value) {
    return read_action(value);
}

Json seo_to_value(const Seo& seo) {
    return Json{{"title", seo.title}, {"description", seo.description}};
}

Json manifest_to_value(const Manifest& m) {
    Json out = Json::object();
    out["format_version"] = m.format_version;
    out["id"] = m.id;
    out["version"] = m.version;
    out["name"] = m.name;
    out["summary"] = m.summary;
    out["description"] = m.description;
    out["category"] = m.category;
    out["tags"] = string_list(m.tags);
    out["seo"] = seo_to_value(m.seo);
    out["icon_path"] = m.icon_path;
    out["abi_version"] = m.abi_version;
    out["ui_schema_version"] = m.ui_schema_version;
    out["permissions"] = string_list(m.permissions);
    out["entrypoint"] = m.entrypoint;
    out["min_runtime"] = m.min_runtime;
    return out;
}

Json action_to_value(const Action& a) {
    Json out = Json::object();
    out["id"] = a.id;
    out["description"] = a.description;
    out["input_schema"] = a.input_schema;
    out["output_schema"] = a.output_schema;
    out["permissions"] = string_list(a.permissions);
    out["side_effect"] = a.side_effect;
    out["idempotent"] = a.idempotent;
    out["timeout_ms"] = a.timeout_ms;
    return out;
}

Json contract_to_value(const Contract& c) {
    Json actions = Json::array();
    for (const auto& action : c.actions)
        actions.push_back(action_to_value(action));
    Json out = Json::object();
    out["contract_version"] = c.contract_version;
    out["tool_id"] = c.tool_id;
    out["actions"] = std::move(actions);
    return out;
}

} // namespace nembra::contract
