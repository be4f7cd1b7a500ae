/*
 * Turns the embedded manifest, contract and artifact schema texts into validators on demand. Each
 * accessor keeps its validator in a function-local static filled by one shared helper, which
 * parses strictly and then compiles. Either failure prints a short text to stderr and aborts, so
 * callers get a plain reference and have no error to handle.
 */
#include "contract/schemas.hpp"

#include <cstdio>
#include <cstdlib>

#include "contract/defect.hpp"
#include "contract/texts.hpp"

namespace nembra::contract {

namespace detail {

void build_defect(std::string_view text) {
    std::fprintf(stderr, "nembra: %.*s\n", static_cast<int>(text.size()), text.data());
    // abort() need not flush open streams, so the text is pushed out first.
    std::fflush(stderr);
    std::abort();
}

} // namespace detail

namespace {

common::CompiledSchema compile_embedded(std::string_view text, std::string_view defect) {
    auto document = common::parse_strict(text);
    if (!document) detail::build_defect(text::defect_schema_json);
    auto compiled = common::CompiledSchema::compile(*document);
    if (!compiled) detail::build_defect(defect);
    return std::move(*compiled);
}

} // namespace

// Function-local statics: the first caller compiles, concurrent first callers wait for it.
const common::CompiledSchema& manifest_schema() {
    static const common::CompiledSchema schema =
        compile_embedded(manifest_schema_text, text::defect_manifest_schema);
    return schema;
}

const common::CompiledSchema& contract_schema() {
    static const common::CompiledSchema schema =
        compile_embedded(contract_schema_text, text::defect_contract_schema);
    return schema;
}

const common::CompiledSchema& artifact_schema() {
    static const common::CompiledSchema schema =
        compile_embedded(artifact_schema_text, text::defect_artifact_schema);
    return schema;
}

} // namespace nembra::contract
