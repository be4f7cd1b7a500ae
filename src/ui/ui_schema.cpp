// The UI tree schema the program carries (ui_tree_schema.json): the node format of every kind, what the kinds
// share, and the event record under $defs.
#include "ui/ui_schema.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nembra::ui {

namespace embedded {
// ui_tree_schema.json, written into the build by cmake/embed_text.cmake.
extern const std::string_view ui_tree_schema;
} // namespace embedded

const std::string_view UI_TREE_SCHEMA = embedded::ui_tree_schema;

namespace {

// A schema built into the program that does not read or compile is a defect of the build: stop.
[[noreturn]] void build_defect(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

common::CompiledSchema compile_part(const char* pointer) {
    auto doc = common::parse_strict(UI_TREE_SCHEMA);
    if (!doc) build_defect("bundled UI schema");
    const common::Json& part = pointer[0] ? doc->at(common::Json::json_pointer(pointer)) : *doc;
    auto compiled = common::CompiledSchema::compile(part);
    if (!compiled) build_defect("compiled UI schema");
    return std::move(*compiled);
}

using common::Json;

// Every "$ref" of the document with the value that holds it, so the per-kind split can check where the
// node and children definitions are used.
void collect_references(const Json& value, std::vector<std::pair<const Json*, std::string>>& out) {
    std::vector<const Json*> todo{&value};
    while (!todo.empty()) {
        const Json* v = todo.back();
        todo.pop_back();
        if (v->is_object())
            if (auto ref = v->find("$ref"); ref != v->end() && ref->is_string())
                out.emplace_back(v, ref->get<std::string>());
        if (v->is_structured())
            for (const auto& child : *v)
                todo.push_back(&child);
    }
}

using KindSchemas = std::map<std::string, common::CompiledSchema, std::less<>>;

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// One schema per node kind, each a copy of the document whose root is that kind's `oneOf` branch and whose
// `children` definition keeps its array bounds but not its items: the nodes below are checked one by one
// against their own kinds. Equivalent to the whole document only while the kinds are told apart by a
// required `type` constant and nodes are reached only through the root and `children`; the document is
// checked for that shape here.
KindSchemas split_kinds(const Json& doc) {
    const Json* defs = member(doc, "$defs");
    const Json* node = defs ? member(*defs, "node") : nullptr;
    const Json* branches = node ? member(*node, "oneOf") : nullptr;
    const Json* children = defs ? member(*defs, "children") : nullptr;
    const Json* items = children ? member(*children, "items") : nullptr;
    const Json* root_ref = member(doc, "$ref");
    if (!root_ref || *root_ref != "#/$defs/node" || !branches || node->size() != 1 || !branches->is_array() ||
        !items || *items != Json{{"$ref", "#/$defs/node"}})
        build_defect("UI schema: no per-kind form");
    std::vector<std::pair<const Json*, std::string>> refs;
    collect_references(doc, refs);
    std::size_t node_refs = 0;
    for (const auto& [holder, ref] : refs) {
        if (ref == "#/$defs/node") ++node_refs;
        if (ref != "#/$defs/children") continue;
        // Only a branch's own `children` member may name the children definition.
        bool as_member = false;
        for (const auto& branch : *branches) {
            const Json* properties = member(branch, "properties");
            if (properties && member(*properties, "children") == holder) as_member = true;
        }
        if (!as_member) build_defect("UI schema: children named outside a node");
    }
    if (node_refs != 2) build_defect("UI schema: node named outside the root and children");

    Json base = doc;
    base.erase("$ref");
    base["$defs"].erase("node");
    base["$defs"].erase("event");
    base["$defs"]["children"].erase("items");

    KindSchemas kinds;
    for (const auto& branch : *branches) {
        // An object whose `type` must be present and equal one string: no other kind can take its nodes.
        const Json* properties = member(branch, "properties");
        const Json* type = properties ? member(*properties, "type") : nullptr;
        const Json* name = type && type->size() == 1 ? member(*type, "const") : nullptr;
        const Json* required = member(branch, "required");
        const Json* instance_type = member(branch, "type");
        if (!instance_type || *instance_type != "object" || !name || !name->is_string() || !required ||
            !required->is_array() ||
            std::find(required->begin(), required->end(), Json("type")) == required->end())
            build_defect("UI schema: kind without a required type constant");
        Json kind = base;
        for (const auto& [keyword, value] : branch.items()) {
            if (kind.contains(keyword)) build_defect("UI schema: kind keyword clashes with the document");
            kind[keyword] = value;
        }
        auto compiled = common::CompiledSchema::compile(kind);
        if (!compiled) build_defect("compiled UI schema kind");
        if (!kinds.emplace(name->get<std::string>(), std::move(*compiled)).second)
            build_defect("UI schema: kind named twice");
    }
    return kinds;
}

KindSchemas compile_kinds() {
    auto doc = common::parse_strict(UI_TREE_SCHEMA);
    if (!doc) build_defect("bundled UI schema");
    return split_kinds(*doc);
}

} // namespace

bool matches_kind_schema(const Json& node) {
    static const auto kinds = compile_kinds();
    if (!node.is_object()) return false;
    auto type = node.find("type");
    if (type == node.end() || !type->is_string()) return false;
    auto kind = kinds.find(type->get_ref<const std::string&>());
    return kind != kinds.end() && kind->second.is_valid(node);
}

bool matches_node_schema(const Json& tree) {
    std::vector<const Json*> todo{&tree};
    while (!todo.empty()) {
        const Json* node = todo.back();
        todo.pop_back();
        if (!matches_kind_schema(*node)) return false;
        // Valid for its kind: `children` is an array within its bounds.
        for (const auto& child : node->at("children"))
            todo.push_back(&child);
    }
    return true;
}

const common::CompiledSchema& compiled_ui_schema() {
    static const common::CompiledSchema schema = compile_part("");
    return schema;
}

bool matches_event_schema(const common::Json& event) {
    static const common::CompiledSchema schema = compile_part("/$defs/event");
    return schema.is_valid(event);
}

} // namespace nembra::ui
