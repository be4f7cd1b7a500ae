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

// True when `event` satisfies $defs/event of the same document (compiled once per process).
bool matches_event_schema(const common::Json& event);

} // namespace nembra::ui
