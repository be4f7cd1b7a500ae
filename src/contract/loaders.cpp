/*
 * Checks parsed catalogue responses and turns them into records. The four embedded schema texts
 * are joined into one self-contained bundle per record kind, with their references rewritten to
 * stay inside it. A load runs the schema verdict, then the typed reader, then, for details and
 * actions, a comparison with the tool asked for. Bundles are shared by later calls, and one that
 * cannot be built ends the process through build_defect.
 */
#include "contract/loaders.hpp"

#include <array>
#include <utility>
#include <vector>

#include "contract/deep_value_schemas.hpp"
#include "contract/defect.hpp"
#include "contract/field_reader.hpp"
#include "contract/schemas.hpp"
#include "contract/texts.hpp"

namespace nembra::contract {
namespace {

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// `file` is what a reference writes before its '#', and `name` is the key the document gets under
// the bundle's `$defs`. The text is held by address and read only when a bundle is built.
struct BundledText {
    std::string_view name;
    std::string_view file;
    const std::string_view* text;
};

// In the order the bundle is built.
constexpr std::array<BundledText, 4> kBundled{{
    {"api", "api.schema.json", &api_schema_text},
    {"manifest", "manifest.schema.json", &manifest_schema_text},
    {"contract", "contract.schema.json", &contract_schema_text},
    {"artifact", "artifact.schema.json", &artifact_schema_text},
}};

// The root `$ref` chooses what is validated: for ToolDetail it is "#/$defs/api/$defs/ToolDetail",
// the definition of that name inside the embedded API schema. The other documents are there to be
// referenced.
common::CompiledSchema build_bundle(ApiRecord kind) {
    Json defs = Json::object();
    for (const auto& entry : kBundled) {
        auto document = common::parse_strict(*entry.text);
        if (!document) detail::build_defect(text::defect_schema_json);
        // Must run with the document's own name, since a bare '#' would otherwise point at the
        // bundle root once the document sits under `$defs`.
        if (auto rewritten = rewrite_schema_refs(*document, entry.name); !rewritten)
            detail::build_defect(rewritten.error());
        defs[std::string(entry.name)] = std::move(*document);
    }
    Json bundle = Json::object();
    bundle["$schema"] = kDraft202012;
    bundle["$defs"] = std::move(defs);
    bundle["$ref"] = "#/$defs/api/$defs/" + std::string(api_record_name(kind));
    auto compiled = common::CompiledSchema::compile(bundle);
    if (!compiled) detail::build_defect(text::defect_bundle);
    return std::move(*compiled);
}

template <class Record, class Reader>
std::expected<Record, std::string> check_and_read(Json& document, ApiRecord kind, Reader read,
                                                  std::string_view invalid) {
    // Details and actions carry value schemas, which may nest deeper than the validator recurses and
    // still pass the schema.
    const bool accepted =
        kind == ApiRecord::ToolList
            ? validate_api_document(local_api_schemas(kind), document)
            : detail::is_valid_with_deep_value_schemas(local_api_schemas(kind), document,
                                                       kind == ApiRecord::ToolDetail ? "contract" : "");
    // The verdict comes first because the reader moves strings and schemas out of `document`. A
    // reader failure gives the same sentence as a schema failure; the ReadError's own message is
    // dropped.
    if (!accepted) return std::unexpected(std::string(invalid));
    auto record = read(std::move(document));
    if (!record) return std::unexpected(std::string(invalid));
    return std::move(*record);
}

} // namespace

// The names become part of the bundle's root reference, so they must match the API schema's
// definitions exactly.
std::string_view api_record_name(ApiRecord kind) {
    switch (kind) {
    case ApiRecord::ToolList:
        return "ToolList";
    case ApiRecord::ToolDetail:
        return "ToolDetail";
    case ApiRecord::ToolActions:
        return "ToolActions";
    }
    return "ToolList";
}

const common::CompiledSchema& local_api_schemas(ApiRecord kind) {
    // One bundle per kind, each compiled by its first caller while concurrent callers wait.
    switch (kind) {
    case ApiRecord::ToolDetail: {
        static const common::CompiledSchema schema = build_bundle(ApiRecord::ToolDetail);
        return schema;
    }
    case ApiRecord::ToolActions: {
        static const common::CompiledSchema schema = build_bundle(ApiRecord::ToolActions);
        return schema;
    }
    case ApiRecord::ToolList:
        break;
    }
    // ToolList leaves the switch to land here, as would a value outside the enumerators, which
    // api_record_name also treats as a list.
    static const common::CompiledSchema schema = build_bundle(ApiRecord::ToolList);
    return schema;
}

// Walks the document with an explicit stack, so nesting costs no call depth. The visiting order
// does not matter, as each node is rewritten on its own.
std::expected<void, std::string> rewrite_schema_refs(Json& document, std::string_view bundle_name) {
    std::vector<Json*> todo{&document};
    while (!todo.empty()) {
        Json* v = todo.back();
        todo.pop_back();
        if (v->is_array()) {
            for (auto& item : *v)
                todo.push_back(&item);
            continue;
        }
        if (!v->is_object()) continue;
        // An `$id` would give its subtree a new base, and the rewritten "#/..." references below
        // it would resolve there instead of at the bundle root.
        v->erase("$id");
        if (auto ref = v->find("$ref"); ref != v->end() && ref->is_string()) {
            const std::string& text = ref->get_ref<const std::string&>();
            const auto hash = text.find('#');
            // "contract.schema.json#/$defs/valueSchema" splits into the file and
            // "/$defs/valueSchema", and becomes "#/$defs/contract/$defs/valueSchema". With no '#',
            // substr takes the whole text as the file and the fragment stays empty. `file` views
            // the string inside `ref`, so it must not be used after the assignment below.
            const std::string_view file = std::string_view(text).substr(0, hash);
            const std::string fragment = hash == std::string::npos ? std::string() : text.substr(hash + 1);
            std::string_view target;
            if (file.empty()) {
                target = bundle_name;
            } else {
                for (const auto& entry : kBundled)
                    if (entry.file == file) target = entry.name;
                // Leaves the document partly rewritten, so a caller must drop it on error.
                if (target.empty()) return std::unexpected(std::string(text::defect_unknown_reference));
            }
            *ref = "#/$defs/" + std::string(target) + fragment;
        }
        // Children are queued only after the erase and the assignment, so no queued pointer refers
        // to a member that has been removed.
        for (auto& [key, member] : v->items())
            todo.push_back(&member);
    }
    return {};
}

bool validate_api_document(const common::CompiledSchema& schema, const Json& document) {
    // No catalogue document nests anywhere near this deep.
    if (common::json_depth(document) > detail::kMaxWalkDepth) return false;
    return schema.is_valid(document);
}

std::expected<ToolList, std::string> load_tool_list(Json document) {
    // The lambda picks the consuming overload of an overloaded reader, which could not be passed
    // by name to a deduced parameter. A page belongs to no single tool, so no identity check
    // follows.
    return check_and_read<ToolList>(
        document, ApiRecord::ToolList, [](Json&& d) { return tool_list_from_value(std::move(d)); },
        text::list_invalid);
}

std::expected<ToolDetail, std::string> load_tool_detail(Json document, std::string_view tool_id) {
    auto detail = check_and_read<ToolDetail>(
        document, ApiRecord::ToolDetail, [](Json&& d) { return tool_detail_from_value(std::move(d)); },
        text::detail_invalid);
    if (!detail) return detail;
    const auto& d = *detail;
    // Each part can pass the schema and still describe another tool. The id is compared with the
    // request in all four parts; the remaining fields are compared between parts. A summary at
    // 1.2.0 beside a descriptor at 1.1.0 is refused.
    const bool same = d.tool.id == tool_id && d.manifest.id == tool_id && d.contract.tool_id == tool_id &&
                      d.descriptor.tool_id == tool_id && d.tool.version == d.manifest.version &&
                      d.tool.version == d.descriptor.version && d.tool.sha256 == d.descriptor.sha256 &&
                      d.tool.abi_version == d.descriptor.abi_version && d.tool.name == d.manifest.name &&
                      d.tool.summary == d.manifest.summary && d.tool.category == d.manifest.category;
    if (!same) return std::unexpected(std::string(text::detail_identity));
    return detail;
}

std::expected<ToolActions, std::string> load_tool_actions(Json document, std::string_view tool_id,
                                                          std::string_view version) {
    auto actions = check_and_read<ToolActions>(
        document, ApiRecord::ToolActions, [](Json&& d) { return tool_actions_from_value(std::move(d)); },
        text::actions_invalid);
    if (!actions) return actions;
    // A well-formed answer for another tool or version gets the identity text, not the
    // invalid-document one.
    if (actions->tool_id != tool_id || actions->version != version)
        return std::unexpected(std::string(text::actions_identity));
    return actions;
}

} // namespace nembra::contract
