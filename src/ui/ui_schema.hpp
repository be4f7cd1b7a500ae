// The built-in UI tree schema (JSON Schema 2020-12) and its compiled forms.
#pragma once

#include <string_view>

#include "common/json.hpp"
#include "common/schema.hpp"

namespace nembra::ui {

// The schema text: the node format under $defs/node (the document's root), the UI event record under
// $defs/event (self-contained, no references).
extern const std::string_view UI_TREE_SCHEMA;

// The whole document compiled once per process, on first use; shared read-only.
const common::CompiledSchema& compiled_ui_schema();

// The verdict of compiled_ui_schema() for a tree within the node limits of validate.hpp, reached by
// checking each node only against the kind its `type` names (one compiled schema per kind, compiled once
// per process), instead of trying every kind at every node: an object whose `type` is absent, not a
// string or no kind's name fails.
bool matches_node_schema(const common::Json& tree);

// One node against the kind its `type` names, its `children` checked as an array within bounds but not
// element by element.
bool matches_kind_schema(const common::Json& node);

// True when `event` satisfies $defs/event of the same document (compiled once per process).
bool matches_event_schema(const common::Json& event);

} // namespace nembra::ui
