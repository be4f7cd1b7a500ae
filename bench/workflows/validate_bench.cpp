/*
 * Times two steps on one generated workflow: full validation against an action catalog, and
 * ordering alone. Both benchmarks build their input before the timed loop, so neither building the
 * document nor registering the action is counted.
 */
#include <benchmark/benchmark.h>

#include "workflows/helpers.hpp"
#include "workflows/validation.hpp"

using namespace nembra::workflows;

namespace {

// 50 nodes, 100 edges (a chain plus skips of two and three), every node after the first bound to its
// parent's output and to a literal.
Json fifty_node_workflow() {
    Json doc = {{"workflow_version", "1.0"}, {"id", "bench"}, {"name", "Benchmark"}};
    doc["nodes"] = Json::array();
    doc["edges"] = Json::array();
    auto id = [](int i) { return "n" + std::to_string(i); };
    for (int i = 0; i < 50; ++i) {
        Json bindings = {{"/count", {{"value", i}}}};
        // Node 0 has no parent, so it gets only the literal count; node 7 reads "/text" from n6.
        if (i > 0) bindings["/text"] = {{"from_node", id(i - 1)}, {"source_pointer", "/text"}};
        doc["nodes"].push_back({{"id", id(i)},
                                {"action_ref", "text-tools.transform"},
                                {"requires_confirmation", false},
                                {"input_bindings", bindings}});
    }
    // The chain gives 49 edges, n0 to n1 up to n48 to n49.
    for (int i = 0; i + 1 < 50; ++i)
        doc["edges"].push_back({{"from", id(i)}, {"to", id(i + 1)}});
    for (int i = 0; i + 2 < 50; ++i)
        doc["edges"].push_back({{"from", id(i)}, {"to", id(i + 2)}});
    // 49 chain edges and 48 skips of two make 97, so three skips of three bring the total to 100.
    for (int i = 0; i < 3; ++i)
        doc["edges"].push_back({{"from", id(i)}, {"to", id(i + 3)}});
    return doc;
}

// The package and action names must join to "text-tools.transform", the action_ref in each node.
// The input requires count but not text, which lets the first node go without a text binding.
ActionCatalog bench_catalog() {
    ActionCatalog catalog;
    auto action = testing::make_action(
        "transform",
        R"({"type":"object","properties":{"text":{"type":"string","maxLength":100000},"count":{"type":"integer","minimum":0}},"required":["count"],"additionalProperties":false})",
        R"({"type":"object","properties":{"text":{"type":"string","maxLength":1000}},"required":["text"],"additionalProperties":false})");
    (void)register_tool_actions(catalog, testing::make_package("text-tools", {action}), 1);
    return catalog;
}

void BM_ValidateFiftyNodes(benchmark::State& state) {
    const Json doc = fifty_node_workflow();
    const ActionCatalog catalog = bench_catalog();
    // Checked once before timing, so that the loop cannot measure an early rejection or a graph of
    // another size.
    if (doc["edges"].size() != 100 || !validate_workflow(doc, catalog)) {
        state.SkipWithError("benchmark workflow does not validate");
        return;
    }
    for (auto _ : state) {
        auto plan = validate_workflow(doc, catalog);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_ValidateFiftyNodes)->Unit(benchmark::kMicrosecond);

void BM_OrderFiftyNodes(benchmark::State& state) {
    // The document is turned into a Workflow once, outside the loop; ordering needs no catalog.
    const Workflow workflow = *workflow_from_value(fifty_node_workflow());
    for (auto _ : state) {
        auto order = order_workflow(workflow);
        benchmark::DoNotOptimize(order);
    }
}
BENCHMARK(BM_OrderFiftyNodes)->Unit(benchmark::kMicrosecond);

} // namespace
