// The JSON Schemas the program carries, and their validators compiled once per process.
#pragma once

#include <string_view>

#include "common/schema.hpp"

namespace nembra::contract {

// Complete draft 2020-12 documents, without `$id`: the files in schemas/, compiled in.
extern const std::string_view manifest_schema_text;
extern const std::string_view contract_schema_text;
// Schema of a signed package descriptor (bundled under the name "artifact").
extern const std::string_view artifact_schema_text;
// Catalogue API schema; refers to the three others as "manifest.schema.json", "contract.schema.json"
// and "artifact.schema.json".
extern const std::string_view api_schema_text;

// Compiled on first use (thread-safe) and kept for the process. A text that does not parse or compile
// is a build defect and ends the process.
const common::CompiledSchema& manifest_schema();
const common::CompiledSchema& contract_schema();
const common::CompiledSchema& artifact_schema();

} // namespace nembra::contract
