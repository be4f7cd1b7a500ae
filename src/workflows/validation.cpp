/*
 * Turns a JSON document into a workflow that is ready to run, or into the code of the first rule
 * it breaks. validate_workflow goes from cheap to specific: size, schema, typed form, graph order,
 * catalogue lookup, bindings, and last a SHA-256 digest over the workflow and its actions'
 * fingerprints. order_workflow does the graph part, and later steps rely on its limits and unique
 * ids.
 */
#include "workflows/validation.hpp"

#include <map>
#include <set>
#include <string_view>

#include "common/schema.hpp"
#include "common/try.hpp"
#include "verify/primitives.hpp"
#include "workflows/digest_writer.hpp"
#include "workflows/mapper.hpp"

namespace nembra::workflows {
namespace {

using Fail = std::unexpected<WorkflowCode>;

} // namespace

static_assert(graph_max_nodes <= 64, "ancestor sets are 64-bit masks");

// Repeatedly takes a node whose parents are all done, which gives an execution order of node
// positions. Nodes left over at the end lie on a cycle or behind one.
std::expected<std::vector<std::size_t>, WorkflowCode> order_workflow(const Workflow& workflow) {
    const std::size_t n = workflow.nodes.size();
    if (n == 0 || n > graph_max_nodes || workflow.edges.size() > graph_max_edges)
        return Fail(WorkflowCode::Limit);
    // The keys are views into the workflow's own ids, so the workflow must stay unchanged while
    // the map is in use.
    std::map<std::string_view, std::size_t> ids;
    for (std::size_t i = 0; i < n; ++i)
        if (!ids.emplace(workflow.nodes[i].id, i).second) return Fail(WorkflowCode::InvalidWorkflow);

    std::vector<std::vector<std::size_t>> children(n);
    std::vector<std::uint32_t> in_degree(n, 0);
    std::set<std::pair<std::size_t, std::size_t>> seen;
    for (const Edge& edge : workflow.edges) {
        auto from = ids.find(edge.from);
        if (from == ids.end()) return Fail(WorkflowCode::InvalidWorkflow);
        auto to = ids.find(edge.to);
        if (to == ids.end()) return Fail(WorkflowCode::InvalidWorkflow);
        // An edge from a node to itself is the shortest cycle and is reported as one before any
        // ordering.
        if (from->second == to->second) return Fail(WorkflowCode::Cycle);
        if (!seen.emplace(from->second, to->second).second) return Fail(WorkflowCode::InvalidWorkflow);
        children[from->second].push_back(to->second);
        ++in_degree[to->second];
    }

    // Depth counts nodes, not edges: a lone node has 1, and the chain a, b, c ends at 3.
    std::vector<std::int32_t> depth(n, 1);
    // n <= 50, so each ancestor set is a bit set over node positions.
    std::vector<std::uint64_t> ancestors(n, 0);
    // A sorted set makes the order repeatable: among ready nodes the lowest position goes first.
    // With three nodes and the single edge 2 to 0, the order is 1, 2, 0.
    std::set<std::size_t> ready;
    for (std::size_t i = 0; i < n; ++i)
        if (in_degree[i] == 0) ready.insert(i);
    std::vector<std::size_t> order;
    order.reserve(n);
    while (!ready.empty()) {
        std::size_t p = *ready.begin();
        ready.erase(ready.begin());
        order.push_back(p);
        for (std::size_t c : children[p]) {
            // A node is taken only after all its parents, so ancestors[p] is already complete
            // here. In the chain 0, 1, 2 the masks become 0, binary 1 and binary 11.
            ancestors[c] |= ancestors[p] | (std::uint64_t{1} << p);
            depth[c] = std::max(depth[c], depth[p] + 1);
            if (depth[c] > graph_max_depth) return Fail(WorkflowCode::Limit);
            if (--in_degree[c] == 0) ready.insert(c);
        }
    }
    if (order.size() < n) return Fail(WorkflowCode::Cycle);

    for (std::size_t i = 0; i < n; ++i)
        for (const auto& [key, binding] : workflow.nodes[i].input_bindings) {
            const auto* source = binding.source();
            if (!source) continue;
            // A binding may read from any ancestor, not just a direct parent. A node's own bit is
            // never set, so reading from itself fails too.
            auto from = ids.find(source->from_node);
            if (from == ids.end() || !((ancestors[i] >> from->second) & 1))
                return Fail(WorkflowCode::MissingInput);
        }
    return order;
}

std::expected<ValidatedWorkflow, WorkflowCode> validate_workflow(const Json& document,
                                                                 const ActionCatalog& catalog) {
    // Measured first, so an oversized document is refused before the schema and graph work.
    auto size = digest_json_size(document, document_max_bytes);
    // A value the writer cannot write (not UTF-8, too deep) is not a workflow document.
    if (!size) return Fail(WorkflowCode::InvalidWorkflow);
    if (*size > document_max_bytes) return Fail(WorkflowCode::Limit);

    {
        auto schema_value = common::parse_strict(workflow_schema());
        if (!schema_value) return Fail(WorkflowCode::InvalidWorkflow);
        auto schema = common::CompiledSchema::compile(*schema_value);
        if (!schema || !schema->is_valid(document)) return Fail(WorkflowCode::InvalidWorkflow);
    }

    auto workflow = workflow_from_value(document);
    if (!workflow) return Fail(WorkflowCode::InvalidWorkflow);

    std::vector<std::size_t> order = TRY(order_workflow(*workflow));

    // Actions and fingerprints follow node positions, not execution order, so an entry of `order`
    // indexes them directly.
    std::vector<ValidatedAction> actions;
    actions.reserve(workflow->nodes.size());
    for (const Node& node : workflow->nodes) {
        const ValidatedAction* entry = catalog.find(node.action_ref);
        if (!entry) return Fail(WorkflowCode::UnknownAction);
        // Copied, so the result does not point at the catalogue's entry.
        actions.push_back(*entry);
    }

    TRY(check_bindings(*workflow, actions));

    std::vector<std::string> fingerprints;
    fingerprints.reserve(actions.size());
    // Fingerprints put the actions' side into the digest text, next to the workflow itself.
    for (const auto& action : actions)
        fingerprints.push_back(action_fingerprint(action));
    auto text = write_digest_text(*workflow, fingerprints);
    if (!text) return Fail(WorkflowCode::InvalidWorkflow);
    return ValidatedWorkflow{std::move(*workflow), std::move(order), std::move(actions),
                             verify::sha256_hex(*text)};
}

} // namespace nembra::workflows
