// The UI tree schema the program carries (ui_tree_schema.json): the node format of every kind, what the kinds
// share, and the event record under $defs.
#include "ui/ui_schema.hpp"

#include <cstdio>
#include <cstdlib>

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

} // namespace

const common::CompiledSchema& compiled_ui_schema() {
    static const common::CompiledSchema schema = compile_part("");
    return schema;
}

bool matches_event_schema(const common::Json& event) {
    static const common::CompiledSchema schema = compile_part("/$defs/event");
    return schema.is_valid(event);
}

} // namespace nembra::ui
