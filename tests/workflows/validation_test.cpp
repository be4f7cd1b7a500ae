/*
 * Checks how a workflow document is put in running order and accepted or refused. Doc and letters
 * build small graphs, which order_workflow takes as a parsed Workflow and validate_workflow as raw
 * Json with an ActionCatalog. Several cases carry two faults at once, so the expected code fixes
 * which check comes first: size, schema, node and edge limits, graph and ancestry, then the
 * catalog's actions and types. The last test ties the returned order, actions and digest together.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "verify/primitives.hpp"
#include "workflows/digest_writer.hpp"
#include "workflows/validation.hpp"

namespace nembra::workflows {
namespace {

using testing::make_action;
using testing::make_package;
using testing::parse;

// Nodes named by letters or ids, all running "t.a" unless a ref is given.
struct Doc {
    std::vector<std::pair<std::string, std::string>> nodes; // id, action_ref
    std::vector<std::pair<std::string, std::string>> edges;
    std::vector<std::tuple<std::string, std::string, std::string>> sources; // node, key, from_node

    // Builds the document afresh at each call. Duplicate ids and unknown names pass through
    // unchecked, because the failure cases need them.
    Json json() const {
        Json doc = {{"workflow_version", "1.0"}, {"id", "w"}, {"name", "n"}};
        doc["nodes"] = Json::array();
        for (const auto& [id, ref] : nodes)
            doc["nodes"].push_back({{"id", id},
                                    {"action_ref", ref.empty() ? "t.a" : ref},
                                    {"requires_confirmation", false},
                                    {"input_bindings", Json::object()}});
        for (const auto& [node, key, from] : sources)
            for (auto& n : doc["nodes"])
                if (n["id"] == node)
                    n["input_bindings"][key] = {{"from_node", from}, {"source_pointer", "/v"}};
        doc["edges"] = Json::array();
        for (const auto& [from, to] : edges)
            doc["edges"].push_back({{"from", from}, {"to", to}});
        return doc;
    }
    // The result is dereferenced, so the document must be one that workflow_from_value accepts;
    // limits and graph faults are left for order_workflow to report.
    Workflow workflow() const { return *workflow_from_value(json()); }
};

// One node per character, at the same index: in "ABCD", C is node 2, which is how to read the
// expected orders below. The ref stays empty and becomes "t.a" in json().
Doc letters(std::string_view ids, std::vector<std::pair<std::string, std::string>> edges = {}) {
    Doc d;
    for (char c : ids)
        d.nodes.emplace_back(std::string(1, c), "");
    d.edges = std::move(edges);
    return d;
}

// Tool "t" has a and b, which take the same input, but b's output has v as an integer, not a
// string. Tool "u" has Go, whose capital serves the letter-case check. The instance number feeds
// the digest.
ActionCatalog catalog(std::uint64_t instance = 1) {
    ActionCatalog c;
    const char* schema = R"({"type":"object","properties":{"v":{"type":"string"},"w":{"type":"string"}}})";
    auto ok = register_tool_actions(
        c,
        make_package(
            "t", {make_action("a", schema, schema),
                  make_action("b", schema, R"({"type":"object","properties":{"v":{"type":"integer"}}})")}),
        instance);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(
        register_tool_actions(c, make_package("u", {make_action("Go", schema, schema)}), instance + 100));
    return c;
}

// A failure becomes an empty list. No expected order is empty, so a refused graph shows as a
// mismatch.
std::vector<std::size_t> positions(const std::expected<std::vector<std::size_t>, WorkflowCode>& r) {
    return r ? *r : std::vector<std::size_t>{};
}

TEST(OrderWorkflow, KahnExamples) {
    struct Case {
        Doc doc;
        std::vector<std::size_t> order;
    };
    // Among the nodes whose predecessors are all placed, the lowest index goes next. In the last
    // case C (2) and D (3) are ready; placing C frees B (1), which then goes before D, giving 2,
    // 1, 3, 0. A first-in, first-out queue would give 2, 3, 1, 0.
    const Case cases[] = {
        {letters("ABCD", {{"C", "B"}, {"A", "D"}, {"B", "D"}}), {0, 2, 1, 3}},
        {letters("ABC"), {0, 1, 2}},
        {letters("ABC", {{"C", "A"}}), {1, 2, 0}},
        {letters("ABCD", {{"D", "A"}, {"C", "B"}}), {2, 1, 3, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(positions(order_workflow(c.doc.workflow())), c.order);
}

TEST(OrderWorkflow, Failures) {
    Doc dup_with_cycle = letters("AB", {{"A", "B"}, {"B", "A"}});
    dup_with_cycle.nodes[1].first = "A";
    Doc chain51;
    for (int i = 0; i < 51; ++i)
        chain51.nodes.emplace_back("n" + std::to_string(i), "");
    Doc edges101 = letters("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    // All 101 edges are self-edges, so Limit rather than Cycle shows that the count is checked
    // before the edges themselves.
    for (int i = 0; i < 101; ++i)
        edges101.edges.emplace_back("A", "A");
    struct Case {
        Doc doc;
        WorkflowCode code;
    };
    const Case cases[] = {
        {Doc{}, WorkflowCode::Limit},
        {chain51, WorkflowCode::Limit},
        {edges101, WorkflowCode::Limit},
        {dup_with_cycle, WorkflowCode::InvalidWorkflow},
        {letters("AB", {{"A", "A"}}), WorkflowCode::Cycle},
        {letters("AB", {{"A", "B"}, {"A", "B"}}), WorkflowCode::InvalidWorkflow},
        {letters("AB", {{"A", "B"}, {"B", "A"}}), WorkflowCode::Cycle},
        {letters("AB", {{"X", "B"}}), WorkflowCode::InvalidWorkflow},
        {letters("AB", {{"A", "X"}}), WorkflowCode::InvalidWorkflow},
        // Edges one at a time: the self-edge comes first and is reported before its repetition.
        {letters("AB", {{"A", "A"}, {"A", "A"}}), WorkflowCode::Cycle},
        // A repetition comes before an unknown id in a later edge.
        {letters("AB", {{"A", "B"}, {"A", "B"}, {"A", "X"}}), WorkflowCode::InvalidWorkflow},
        {letters("ABC", {{"B", "C"}, {"C", "B"}}), WorkflowCode::Cycle},
    };
    for (const auto& c : cases) {
        auto r = order_workflow(c.doc.workflow());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.code);
    }
}

TEST(OrderWorkflow, DepthLimitAndAncestry) {
    Doc chain;
    for (int i = 0; i < 50; ++i) {
        chain.nodes.emplace_back("n" + std::to_string(i), "");
        if (i) chain.edges.emplace_back("n" + std::to_string(i - 1), "n" + std::to_string(i));
    }
    chain.sources.emplace_back("n49", "/v", "n0");
    EXPECT_EQ(positions(order_workflow(chain.workflow())).size(), 50u);

    struct Case {
        std::string from;
        bool ok;
    };
    // A -> B -> C, A -> D; bindings of C.
    for (const auto& c :
         std::vector<Case>{{"A", true}, {"B", true}, {"D", false}, {"C", false}, {"Z", false}}) {
        // C may read from A, two edges up, and from its parent B. D is on another branch, C is the
        // node itself and Z does not exist: all three give MissingInput.
        Doc d = letters("ABCD", {{"A", "B"}, {"B", "C"}, {"A", "D"}});
        d.sources.emplace_back("C", "/v", c.from);
        auto r = order_workflow(d.workflow());
        EXPECT_EQ(r.has_value(), c.ok) << c.from;
        if (!c.ok) {
            EXPECT_EQ(r.error(), WorkflowCode::MissingInput) << c.from;
        }
    }
    // Placed earlier without a path is not an ancestor.
    Doc earlier = letters("AB");
    // With no edges the order is A, B, yet B may not read from A: a path of edges is needed, not
    // just an earlier position.
    earlier.sources.emplace_back("B", "/v", "A");
    EXPECT_EQ(order_workflow(earlier.workflow()).error(), WorkflowCode::MissingInput);
}

TEST(ValidateWorkflow, OrderOfChecks) {
    ActionCatalog cat = catalog();
    Doc cycle_and_unknown = letters("AB", {{"A", "B"}, {"B", "A"}});
    cycle_and_unknown.nodes[0].second = "t.none";
    Doc unknown_and_mismatch = letters("AB", {{"A", "B"}});
    unknown_and_mismatch.nodes[0].second = "t.none";
    unknown_and_mismatch.nodes[1].second = "t.b";
    Doc ancestry_and_unknown = letters("AB");
    ancestry_and_unknown.sources.emplace_back("B", "/v", "A");
    // A's action is unknown too, so MissingInput shows that ancestry is checked before the
    // catalog.
    ancestry_and_unknown.nodes[0].second = "t.none";
    Doc mismatch = letters("AB", {{"A", "B"}});
    // A gives v as an integer through t.b, while B runs t.a and wants a string. Graph and ancestry
    // are in order; only the types clash.
    mismatch.nodes[0].second = "t.b";
    mismatch.sources.emplace_back("B", "/v", "A");
    Doc case_differs = letters("A");
    case_differs.nodes[0].second = "u.go";
    Doc nodes51, nodes101;
    for (int i = 0; i < 51; ++i)
        nodes51.nodes.emplace_back("n" + std::to_string(i), "");
    // 51 nodes get as far as the Limit check, while 101 are refused before it by the schema, with
    // InvalidWorkflow. The 101 and 1001 edges below split in the same way.
    for (int i = 0; i < 101; ++i)
        nodes101.nodes.emplace_back("n" + std::to_string(i), "");
    Doc edges101 = letters("AB"), edges1001 = letters("AB");
    for (int i = 0; i < 101; ++i)
        edges101.edges.emplace_back("A", "B");
    for (int i = 0; i < 1001; ++i)
        edges1001.edges.emplace_back("A", "B");
    struct Case {
        Json doc;
        WorkflowCode code;
    };
    const Case cases[] = {
        {cycle_and_unknown.json(), WorkflowCode::Cycle},
        {unknown_and_mismatch.json(), WorkflowCode::UnknownAction},
        {ancestry_and_unknown.json(), WorkflowCode::MissingInput},
        {mismatch.json(), WorkflowCode::TypeMismatch},
        {case_differs.json(), WorkflowCode::UnknownAction},
        {Doc{}.json(), WorkflowCode::InvalidWorkflow},
        {nodes51.json(), WorkflowCode::Limit},
        {nodes101.json(), WorkflowCode::InvalidWorkflow},
        {edges101.json(), WorkflowCode::Limit},
        {edges1001.json(), WorkflowCode::InvalidWorkflow},
        {parse(R"(["1.0","w","n",[["a","t.a",{},false]],[]])"), WorkflowCode::InvalidWorkflow},
    };
    for (const auto& c : cases) {
        auto r = validate_workflow(c.doc, cat);
        ASSERT_FALSE(r) << c.doc.dump().substr(0, 200);
        EXPECT_EQ(r.error(), c.code) << c.doc.dump().substr(0, 200);
    }
}

// A document whose compact size is exactly `size` bytes, padded through the name (beyond the schema's
// length: the size check comes first either way).
Json document_of_size(std::size_t size) {
    Json doc = letters("A").json();
    doc["name"] = "";
    // Measured with an empty name. Each added n takes one byte, with no escaping, so size - base
    // of them reach the exact size. The size asked for must be at least base, since the
    // subtraction is unsigned.
    std::size_t base = write_digest_json(doc)->size();
    doc["name"] = std::string(size - base, 'n');
    return doc;
}

TEST(ValidateWorkflow, SizeIsMeasuredCompactlyBeforeTheSchema) {
    ActionCatalog c = catalog();
    Json exact = document_of_size(document_max_bytes);
    ASSERT_EQ(write_digest_json(exact)->size(), document_max_bytes);
    EXPECT_EQ(validate_workflow(exact, c).error(),
              WorkflowCode::InvalidWorkflow); // passes size, fails schema
    EXPECT_EQ(validate_workflow(document_of_size(document_max_bytes + 1), c).error(), WorkflowCode::Limit);
    // The quotes and brackets bring this to document_max_bytes + 4. It is an array, not a workflow
    // object, yet Limit wins.
    Json not_a_workflow = Json::array({std::string(document_max_bytes, 'x')});
    EXPECT_EQ(validate_workflow(not_a_workflow, c).error(), WorkflowCode::Limit);
}

TEST(ValidateWorkflow, ResultAndDigest) {
    ActionCatalog c = catalog(1);
    Doc d = letters("ABC", {{"C", "A"}});
    d.nodes[1].second = "t.b";
    d.sources.emplace_back("A", "/v", "C");
    Json doc = d.json();
    const Json before = doc;
    auto first = validate_workflow(doc, c);
    ASSERT_TRUE(first) << code_display_name(first.error());
    EXPECT_EQ(doc, before);
    EXPECT_EQ(first->order, (std::vector<std::size_t>{1, 2, 0}));
    ASSERT_EQ(first->actions.size(), 3u);
    // The actions follow the node order of the document, not the running order: index 1 is B,
    // which runs first.
    EXPECT_EQ(first->actions[1].action.id, "b");
    EXPECT_EQ(first->actions[0].action.id, "a");
    EXPECT_EQ(first->digest.size(), 64u);
    EXPECT_EQ(first->digest.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto again = validate_workflow(doc, c);
    EXPECT_EQ(again->digest, first->digest);
    // Same document and same actions under another instance number: the digest depends on the
    // registered instance too.
    auto other_start = validate_workflow(doc, catalog(2));
    EXPECT_NE(other_start->digest, first->digest);

    // The digest is SHA-256 of the digest text with the fingerprints in node order.
    std::vector<std::string> fingerprints;
    for (const auto& a : first->actions)
        fingerprints.push_back(action_fingerprint(a));
    EXPECT_EQ(first->digest, verify::sha256_hex(*write_digest_text(first->workflow, fingerprints)));
}

} // namespace
} // namespace nembra::workflows
