// Graph order and the one validation gate between an outside workflow document and a run.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "workflows/action_catalog.hpp"
#include "workflows/codes.hpp"
#include "workflows/document.hpp"

namespace nembra::workflows {

inline constexpr std::size_t document_max_bytes = 1048576;
inline constexpr std::size_t graph_max_nodes = 50;
inline constexpr std::size_t graph_max_edges = 100;
inline constexpr std::int32_t graph_max_depth = 50;

struct ValidatedWorkflow {
    Workflow workflow;
    // Node positions in execution order.
    std::vector<std::size_t> order;
    // One resolved action per node, in the nodes' document order.
    std::vector<ValidatedAction> actions;
    std::string digest;
};

// Kahn's order, lowest document position first, with the graph limits, id and edge checks, depth and
// binding ancestry.
std::expected<std::vector<std::size_t>, WorkflowCode> order_workflow(const Workflow& workflow);

// Size, schema, typed read, graph, action resolution, bindings, fingerprints and digest, in that order.
std::expected<ValidatedWorkflow, WorkflowCode> validate_workflow(const Json& document,
                                                                 const ActionCatalog& catalog);

} // namespace nembra::workflows
