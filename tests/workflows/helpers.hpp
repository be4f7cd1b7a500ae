// Small builders shared by the workflow engine's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/artifact.hpp"
#include "workflows/action_catalog.hpp"

namespace nembra::workflows::testing {

// A failed read comes back as a JSON string, so a mistyped literal shows up as a failed comparison
// or a refused document. A repeated key keeps its last value: {"a":1,"a":2} reads as {"a":2}.
inline Json parse(std::string_view text) {
    common::ReadOptions options;
    options.last_duplicate_wins = true;
    auto value = common::parse_strict(text, options);
    return value ? *value : Json("unparsable test text");
}

inline contract::Action make_action(std::string id, std::string_view input_schema = R"({"type":"object"})",
                                    std::string_view output_schema = R"({"type":"object"})",
                                    std::vector<std::string> permissions = {},
                                    std::string side_effect = "none", bool idempotent = true) {
    contract::Action a;
    a.id = std::move(id);
    a.description = "test action";
    a.input_schema = parse(input_schema);
    a.output_schema = parse(output_schema);
    a.permissions = std::move(permissions);
    a.side_effect = std::move(side_effect);
    a.idempotent = idempotent;
    // The run loop tests count on this value: where the run timeout is longer, they expect a call
    // deadline of the clock plus 30000.
    a.timeout_ms = 30000;
    return a;
}

inline core::VerifiedArtifact make_package(std::string tool_id, std::vector<contract::Action> actions,
                                           std::string version = "1.0.0") {
    core::VerifiedArtifact p;
    // Copied here because the contract takes the same string by move below; swapping the two would
    // leave the manifest with a moved-from id.
    p.manifest.id = tool_id;
    p.manifest.version = std::move(version);
    p.contract.tool_id = std::move(tool_id);
    p.contract.actions = std::move(actions);
    p.package = {'p', 'k', 'g'};
    return p;
}

} // namespace nembra::workflows::testing
