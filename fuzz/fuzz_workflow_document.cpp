// Workflow text read with last-duplicate-wins, then the typed reader, the digest text and the whole
// validation against a small catalogue; none of them may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "workflows/validation.hpp"

namespace {

// The catalogue is built on the first call and then only read, so runs share it without one input
// affecting the next.
const nembra::workflows::ActionCatalog& catalog() {
    static const nembra::workflows::ActionCatalog c = [] {
        nembra::workflows::ActionCatalog out;
        nembra::core::VerifiedArtifact package;
        package.manifest.id = "t";
        package.manifest.version = "1.0.0";
        nembra::contract::Action action;
        action.id = "a";
        action.side_effect = "none";
        action.idempotent = true;
        action.timeout_ms = 1000;
        // One property each of string, integer array and nested object with a boolean, so that
        // validation can meet scalar, list and nested types with a single action.
        action.input_schema = nlohmann::json::parse(
            R"({"type":"object","properties":{"v":{"type":"string"},"l":{"type":"array","items":{"type":"integer"}},"o":{"type":"object","properties":{"k":{"type":"boolean"}}}}})");
        // Output has the same shape as input, so each field has a counterpart of its own type on
        // the other side.
        action.output_schema = action.input_schema;
        package.contract.actions.push_back(action);
        (void)nembra::workflows::register_tool_actions(out, package, 1);
        return out;
    }();
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nembra::common::ReadOptions options;
    options.last_duplicate_wins = true;
    // 1 << 20 is 1,048,576 bytes, the longest text the parser is asked to take.
    options.max_bytes = 1 << 20;
    auto value =
        nembra::common::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size), options);
    if (!value) return 0;
    // The typed reader may refuse the value, which skips ordering and digest text. Validation
    // below takes the raw value and therefore runs in both cases.
    if (auto workflow = nembra::workflows::workflow_from_value(*value)) {
        (void)nembra::workflows::order_workflow(*workflow);
        (void)nembra::workflows::write_digest_text(*workflow, {"f"});
    }
    (void)nembra::workflows::validate_workflow(*value, catalog());
    return 0;
}
