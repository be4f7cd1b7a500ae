/*
 * Reads, writes, compares and looks up the records that packages and the catalogue share. The
 * private read_ functions do the parsing on a Json they may empty; the public overloads differ
 * only in giving them the caller's value or a bounded copy. take_fields settles which members
 * exist before the typed getters check kinds, and the first failure ends the read. A contract
 * passes each entry to read_action, which keeps the two value schemas as JSON, and the writers
 * rebuild the same member sets.
 */
#include "contract/records.hpp"

#include <limits>

#include "common/try.hpp"
#include "contract/field_reader.hpp"

namespace nembra::contract {
namespace {

using detail::read_copy;

// No entry is marked optional, so a manifest must carry all fifteen members. The table,
// read_manifest and manifest_to_value have to change together, or written manifests stop being
// readable.
constexpr std::array<common::FieldSpec, 15> kManifestFields{{{"format_version"},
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
constexpr std::array<common::FieldSpec, 2> kSeoFields{{{"title"}, {"description"}}};
constexpr std::array<common::FieldSpec, 3> kContractFields{{{"contract_version"}, {"tool_id"}, {"actions"}}};
constexpr std::array<common::FieldSpec, 8> kActionFields{{{"id"},
                                                          {"description"},
                                                          {"input_schema"},
                                                          {"output_schema"},
                                                          {"permissions"},
                                                          {"side_effect"},
                                                          {"idempotent"},
                                                          {"timeout_ms"}}};

// Works on a subtree of the manifest as well as on a standalone value, and empties whichever it is
// given.
std::expected<Seo, ReadError> read_seo(Json& value) {
    auto f = TRY(detail::take_fields(value, kSeoFields, {.record = "Seo"}));
    Seo seo;
    seo.title = TRY(f.string("title"));
    seo.description = TRY(f.string("description"));
    return seo;
}

std::expected<Manifest, ReadError> read_manifest(Json& value) {
    auto f = TRY(detail::take_fields(value, kManifestFields, {.record = "Manifest"}));
    Manifest m;
    m.format_version = TRY(f.string("format_version"));
    m.id = TRY(f.string("id"));
    m.version = TRY(f.string("version"));
    m.name = TRY(f.string("name"));
    m.summary = TRY(f.string("summary"));
    m.description = TRY(f.string("description"));
    m.category = TRY(f.string("category"));
    m.tags = TRY(f.strings("tags"));
    m.icon_path = TRY(f.string("icon_path"));
    m.abi_version = TRY(f.string("abi_version"));
    m.ui_schema_version = TRY(f.string("ui_schema_version"));
    m.permissions = TRY(f.strings("permissions"));
    m.entrypoint = TRY(f.string("entrypoint"));
    m.min_runtime = TRY(f.string("min_runtime"));
    // `seo` is required by the table, so the pointer can be dereferenced here. A value that is not
    // an object fails inside read_seo, and that error fails the manifest.
    m.seo = TRY(read_seo(*f.take("seo")));
    return m;
}

std::expected<Action, ReadError> read_action(Json& value) {
    auto f = TRY(detail::take_fields(value, kActionFields, {.record = "Action"}));
    Action a;
    a.id = TRY(f.string("id"));
    a.description = TRY(f.string("description"));
    a.permissions = TRY(f.strings("permissions"));
    a.side_effect = TRY(f.string("side_effect"));
    a.idempotent = TRY(f.boolean("idempotent"));
    // The upper bound given to u64 is what makes the narrowing cast lossless: 4294967295 is
    // accepted, while 4294967296 is refused instead of wrapping to 0.
    a.timeout_ms =
        static_cast<std::uint32_t>(TRY(f.u64("timeout_ms", std::numeric_limits<std::uint32_t>::max())));
    // Records are copied and compared recursively later; keep their schemas within a safe depth.
    a.input_schema = TRY(f.json("input_schema", detail::kMaxWalkDepth));
    a.output_schema = TRY(f.json("output_schema", detail::kMaxWalkDepth));
    return a;
}

std::expected<Contract, ReadError> read_contract(Json& value) {
    auto f = TRY(detail::take_fields(value, kContractFields, {.record = "Contract"}));
    Contract c;
    c.contract_version = TRY(f.string("contract_version"));
    c.tool_id = TRY(f.string("tool_id"));
    Json* actions = TRY(detail::take_array(f, "actions"));
    c.actions.reserve(actions->size());
    // The reader takes a `Json&`, so each element is emptied in place with no std::move. Order is
    // kept and repeated ids are not rejected here; one unreadable action fails the whole contract.
    for (auto& item : *actions)
        c.actions.push_back(TRY(read_action(item)));
    return c;
}

// An empty vector gives [], which f.strings can read back, where a default Json would be null.
Json string_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items)
        out.push_back(item);
    return out;
}

} // namespace

// Written out by hand so that json_equal decides whether the two schemas match. The id and
// description come first, so the recursive schema comparison is skipped for actions that already
// differ there. A new field must be added here too, or differences in it go unnoticed.
bool operator==(const Action& a, const Action& b) {
    return a.id == b.id && a.description == b.description &&
           common::json_equal(a.input_schema, b.input_schema) &&
           common::json_equal(a.output_schema, b.output_schema) && a.permissions == b.permissions &&
           a.side_effect == b.side_effect && a.idempotent == b.idempotent && a.timeout_ms == b.timeout_ms;
}

// Leaves the caller's value intact at the price of a full copy, and refuses a value nested more
// than 1024 levels deep before copying it.
std::expected<Manifest, ReadError> manifest_from_value(const Json& value) {
    return read_copy(value, read_manifest);
}
// A named rvalue reference is an lvalue, so it binds to the reader's `Json&` and is consumed in
// place. Members read before a failure have already been moved out, so the value should not be
// reused after an error either.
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
// Scans in order, so with duplicate ids the first one wins, and an empty list or unknown id gives
// nullptr. The result points into the caller's vector and dangles once that vector reallocates or
// is destroyed.
const Action* find_action(const std::vector<Action>& actions, std::string_view id) {
    for (const Action& action : actions)
        if (action.id == id) return &action;
    return nullptr;
}

std::expected<Action, ReadError> action_from_value(const Json& value) {
    return read_copy(value, read_action);
}
// The overload tool_actions_from_value uses for each element, which lets large schemas move into
// the record without a copy.
std::expected<Action, ReadError> action_from_value(Json&& value) {
    return read_action(value);
}

Json seo_to_value(const Seo& seo) {
    return Json{{"title", seo.title}, {"description", seo.description}};
}

// Writes every member even when its string or list is empty, because read_manifest would refuse an
// object with one left out.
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
    // Both schemas are copied recursively. For an action that came from read_action the depth is
    // at most kMaxWalkDepth; one filled in by hand has no such limit.
    out["input_schema"] = a.input_schema;
    out["output_schema"] = a.output_schema;
    out["permissions"] = string_list(a.permissions);
    out["side_effect"] = a.side_effect;
    out["idempotent"] = a.idempotent;
    out["timeout_ms"] = a.timeout_ms;
    return out;
}

// Actions are written in vector order, and a contract without actions gets an empty array, which
// read_contract accepts.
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
