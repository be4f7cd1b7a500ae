// Loaders of catalogue documents: bundle schema check, typed reading, identity of the tool asked for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/schema.hpp"
#include "contract/catalogue_records.hpp"

namespace nembra::contract {

// The record kinds the loaders check, named as in the API schema's `$defs`.
enum class ApiRecord { ToolList, ToolDetail, ToolActions };

std::string_view api_record_name(ApiRecord kind);

// Each loader consumes the parsed response and gives the record or a French sentence for the user.
std::expected<ToolList, std::string> load_tool_list(Json document);
std::expected<ToolDetail, std::string> load_tool_detail(Json document, std::string_view tool_id);
std::expected<ToolActions, std::string> load_tool_actions(Json document, std::string_view tool_id,
                                                          std::string_view version);

// The compiled bundle ({$schema, $defs: api/manifest/contract/artifact, $ref to the kind}), built on
// first use per kind and kept for the process.
const common::CompiledSchema& local_api_schemas(ApiRecord kind);

// Removes every `$id` and turns each `$ref` into a reference inside the bundle: "<file>#<fragment>"
// becomes "#/$defs/<bundle name of file><fragment>", an empty file part naming `bundle_name`. A file
// outside the four bundled ones gives the text "Unknown local schema reference".
std::expected<void, std::string> rewrite_schema_refs(Json& document, std::string_view bundle_name);

// Verdict only.
bool validate_api_document(const common::CompiledSchema& schema, const Json& document);

} // namespace nembra::contract
