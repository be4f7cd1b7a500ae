/*
 * Follows a workflow document from JSON text to the digest text made from it. Text is parsed into
 * a JSON value, workflow_from_value turns that into a typed workflow, and write_digest_text writes
 * the workflow and a list of strings in one fixed form, so that equal workflows give equal bytes.
 * The lower-level JSON writer and its size counter are tested on their own for numbers, strings,
 * order, depth and caps. The schema is a separate check on the JSON value, stricter than the
 * reader in several places, and the cases for both show where they differ.
 */
#include <gtest/gtest.h>

#include "common/schema.hpp"
#include "workflows/digest_writer.hpp"
#include "workflows/document.hpp"

namespace nembra::workflows {
namespace {

// Keeps the later of two equal keys, which the repeated-key cases below depend on. A text that
// does not parse marks the test as failed and yields a null value, so the caller goes on without
// dereferencing an empty result.
Json parse(std::string_view text) {
    common::ReadOptions options;
    options.last_duplicate_wins = true;
    auto value = common::parse_strict(text, options);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : Json();
}

// Deliberately untidy: members, bindings and edge ends are out of digest order and one number is
// written as 1e2, so the digest text has to differ from the input in each of these ways.
constexpr std::string_view worked_example = R"({
  "name": "Resize then save",
  "workflow_version": "1.0",
  "id": "resize-then-save",
  "edges": [ { "to": "save", "from": "resize" } ],
  "nodes": [
    { "id": "resize", "action_ref": "image-tools.resize", "requires_confirmation": false,
      "input_bindings": {
        "/width": { "value": 640 },
        "/options": { "value": { "quality": 0.85, "format": "png", "scale": 1e2 } } } },
    { "id": "save", "action_ref": "file-tools.save_file",
      "input_bindings": { "/data": { "from_node": "resize", "source_pointer": "/image" } },
      "requires_confirmation": true }
  ]
})";

// Members of the workflow, nodes and edges follow a fixed order, while binding keys and the
// members of literal values are sorted: /options comes before /width, and format before quality
// before scale. The outer array pairs the workflow with the list of strings.
TEST(DigestText, WorkedExampleIsByteExact) {
    auto workflow = workflow_from_value(parse(worked_example));
    ASSERT_TRUE(workflow) << workflow.error().message;
    auto text = write_digest_text(*workflow, {"F1", "F2"});
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"([{"workflow_version":"1.0","id":"resize-then-save","name":"Resize then save","nodes":[{"id":"resize","action_ref":"image-tools.resize","input_bindings":{"/options":{"value":{"format":"png","quality":0.85,"scale":100.0}},"/width":{"value":640}},"requires_confirmation":false},{"id":"save","action_ref":"file-tools.save_file","input_bindings":{"/data":{"from_node":"resize","source_pointer":"/image"}},"requires_confirmation":true}],"edges":[{"from":"resize","to":"save"}]},["F1","F2"]])");
}

TEST(DigestWriter, NumbersFollowTheDigestRules) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    // A number written with a fraction or exponent stays a float and keeps a fraction or an
    // exponent in the output, so 1e2 becomes 100.0 and never 100. Integers are exact up to
    // 18446744073709551615; one more no longer fits 64 bits and is written as a float. Plain
    // notation runs from 0.00001 up to 1e15, while 0.000001 and 1e16 switch to an exponent, with a
    // plus sign when it is positive. Negative zero keeps its sign, even when written as the
    // integer -0.
    const Case cases[] = {
        {"1", "1"},
        {"-3", "-3"},
        {"1.0", "1.0"},
        {"1.50", "1.5"},
        {"1e2", "100.0"},
        {"1e-7", "1e-7"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"0.85", "0.85"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"2.5e-7", "2.5e-7"},
        {"1234.5", "1234.5"},
        {"5.0", "5.0"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"1e21", "1e+21"},
        {"-1.25e30", "-1.25e+30"},
        {"0.0", "0.0"},
        {"-0.0", "-0.0"},
        {"-0", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"123456789012345678", "123456789012345678"},
        {"0.1", "0.1"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
    };
    for (const auto& c : cases) {
        auto written = write_digest_json(parse(c.text));
        ASSERT_TRUE(written) << c.text;
        EXPECT_EQ(*written, c.written) << c.text;
    }
}

// Quotes, backslashes and control characters below 0x20 are escaped, with the short forms such as
// \n where JSON has one. The slash, 0x7f and é are written as they are, even if the input had them
// escaped.
TEST(DigestWriter, StringsEscapeOnlyWhatJsonRequires) {
    auto written =
        write_digest_json(parse(R"(["a\tb", "\u001f", "/é", "\"\\", "\u007f", "\u00e9", "\b\f\n\r\u0000"])"));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "[\"a\\tb\",\"\\u001f\",\"/é\",\"\\\"\\\\\",\"\x7f\",\"é\",\"\\b\\f\\n\\r\\u0000\"]");
}

TEST(DigestWriter, AwkwardValuesKeepTheirBytes) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    // Line separators and characters outside the basic plane come out as raw UTF-8. Keys sort by
    // bytes, with a shorter key before a longer one that starts with it: the empty key, then a,
    // then a followed by a zero character, then é.
    const Case cases[] = {
        {R"(["\u2028\u2029"])", "[\"\xE2\x80\xA8\xE2\x80\xA9\"]"},
        {R"(["\u0001\u007f\"\\/\ud83d\ude00"])", "[\"\\u0001\x7f\\\"\\\\/\xF0\x9F\x98\x80\"]"},
        {R"({"\u00e9":{"":[{}]},"a\u0000":[[]],"a":[],"":{}})",
         "{\"\":{},\"a\":[],\"a\\u0000\":[[]],\"\xC3\xA9\":{\"\":[{}]}}"},
        {R"([[],{},[[{}]],-0.0,1e300,null,false])", "[[],{},[[{}]],-0.0,1e+300,null,false]"},
    };
    for (const auto& c : cases) {
        auto written = write_digest_json(parse(c.text));
        ASSERT_TRUE(written) << c.text;
        EXPECT_EQ(*written, c.written) << c.text;
        // The counter must agree with the writer byte for byte; the cap of 1 MiB is far above
        // these cases and plays no part.
        EXPECT_EQ(*digest_json_size(parse(c.text), 1 << 20), c.written.size()) << c.text;
    }
}

TEST(DigestWriter, DepthAndCapBoundaries) {
    // The innermost empty array is already level one, so the loop wraps it depth minus one times.
    auto nested = [](std::size_t depth) {
        Json v = Json::array();
        for (std::size_t i = 1; i < depth; ++i)
            v = Json::array({std::move(v)});
        return v;
    };
    auto deepest = write_digest_json(nested(digest_max_depth));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(*deepest, std::string(digest_max_depth, '[') + std::string(digest_max_depth, ']'));
    // One level past the limit is an error, not shortened output.
    EXPECT_FALSE(write_digest_json(nested(digest_max_depth + 1)));

    // ["xxxx",<not UTF-8>]: counting stops once past the cap, before reaching the bad string.
    const Json bad_second = Json::array({"xxxx", std::string("\xff")});
    // The bracket and the quoted xxxx make 7 bytes and the comma makes 8. With a cap of 3 or 7 the
    // count passes the cap before the bad string and returns the cap plus one. A cap of 8 is not
    // yet passed at the comma, so the bad string is read and the call fails.
    EXPECT_EQ(digest_json_size(bad_second, 3).value(), 4u);
    EXPECT_EQ(digest_json_size(bad_second, 7).value(), 8u);
    EXPECT_FALSE(digest_json_size(bad_second, 8));
}

TEST(DigestWriter, SizeStopsAtTheCapAndRefusesBadValues) {
    Json big = Json::array({std::string(100, 'x'), std::string(100, 'y')});
    // The real size is 207: two strings of 102 with their quotes, a comma and two brackets. Under
    // a cap of 50 the result is 51, which tells the caller only that the cap was passed.
    EXPECT_EQ(*digest_json_size(big, 1000), write_digest_json(big)->size());
    EXPECT_EQ(*digest_json_size(big, 50), 51u);
    EXPECT_FALSE(write_digest_json(Json(std::string("\xff"))));
    Json deep = Json::array();
    for (int i = 0; i < 600; ++i)
        deep = Json::array({std::move(deep)});
    // 601 nested arrays take only 1202 bytes, far below the cap, so it is the depth that is
    // refused here.
    EXPECT_FALSE(digest_json_size(deep, 1 << 20));
}

// Binding keys sort by bytes and not by alphabet: /B comes before /a because capitals have lower
// codes, /a before /a/c because it is a prefix, and /é last because its first UTF-8 byte is above
// the ASCII range. Empty bindings, edges and strings are still written, as {} or [].
TEST(DigestText, KeyOrderAndEmptyParts) {
    auto workflow = workflow_from_value(parse(R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],
        "nodes":[{"id":"a","action_ref":"t.a","requires_confirmation":false,
          "input_bindings":{"/b":{"value":null},"/a/c":{"value":1},"/a":{"value":2},"":{"value":3},
                            "/B":{"value":4},"/\u00e9":{"value":5},"/z":{"value":6}}},
                 {"id":"b","action_ref":"t.a","requires_confirmation":true,"input_bindings":{}}]})"));
    ASSERT_TRUE(workflow) << workflow.error().message;
    auto text = write_digest_text(*workflow, {});
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"([{"workflow_version":"1.0","id":"w","name":"n","nodes":[{"id":"a","action_ref":"t.a","input_bindings":{"":{"value":3},"/B":{"value":4},"/a":{"value":2},"/a/c":{"value":1},"/b":{"value":null},"/z":{"value":6},"/é":{"value":5}},"requires_confirmation":false},{"id":"b","action_ref":"t.a","input_bindings":{},"requires_confirmation":true}],"edges":[]},[]])");
}

// The second document differs only in member order and in writing 100.0 for 1e2, neither of which
// reaches the digest text.
TEST(DigestText, SameWorkflowInAnotherOrderGivesTheSameText) {
    auto a = workflow_from_value(parse(worked_example));
    auto b = workflow_from_value(
        parse(R"({"id":"resize-then-save","workflow_version":"1.0","name":"Resize then save",
      "nodes":[{"requires_confirmation":false,"input_bindings":{"/options":{"value":{"scale":100.0,"format":"png","quality":0.85}},"/width":{"value":640}},"action_ref":"image-tools.resize","id":"resize"},
               {"input_bindings":{"/data":{"source_pointer":"/image","from_node":"resize"}},"id":"save","action_ref":"file-tools.save_file","requires_confirmation":true}],
      "edges":[{"from":"resize","to":"save"}]})"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*write_digest_text(*a, {"x"}), *write_digest_text(*b, {"x"}));
    // The order of the nodes does count: swapping them gives another text, although the edges are
    // unchanged.
    std::swap(b->nodes[0], b->nodes[1]);
    EXPECT_NE(*write_digest_text(*a, {"x"}), *write_digest_text(*b, {"x"}));
}

// A value member decides first: with it the binding is a literal, even beside from_node and even
// when the value is null. Otherwise both from_node and a string source_pointer are needed. Extra
// members are ignored here, unlike in nodes and at the top level.
TEST(WorkflowReader, BindingVariants) {
    struct Case {
        std::string_view binding;
        int kind; // 0 literal, 1 source, -1 fails
    };
    const Case cases[] = {
        {R"({"value":null})", 0},
        {R"({"value":1,"from_node":"a"})", 0},
        {R"({"from_node":"a","source_pointer":"/x","extra":1})", 1},
        {R"({"from_node":"a","source_pointer":"/x"})", 1},
        {R"({})", -1},
        {R"({"from_node":"a"})", -1},
        {R"({"from_node":"a","source_pointer":3})", -1},
        {R"(["a","/x"])", -1},
        {R"("a")", -1},
    };
    for (const auto& c : cases) {
        // Puts the binding under /k in the smallest workflow that is otherwise valid, so a refusal
        // can only come from the binding.
        std::string doc =
            R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"nodes":[{"id":"a","action_ref":"t.a","requires_confirmation":false,"input_bindings":{"/k":)" +
            std::string(c.binding) + "}}]}";
        auto workflow = workflow_from_value(parse(doc));
        if (c.kind < 0) {
            ASSERT_FALSE(workflow) << c.binding;
            // The same message is given for each kind of bad binding; it does not say which member
            // was wrong.
            EXPECT_EQ(workflow.error().message, "data did not match any variant of untagged enum Binding");
            continue;
        }
        ASSERT_TRUE(workflow) << c.binding;
        const Binding& b = workflow->nodes[0].input_bindings.at("/k");
        EXPECT_EQ(b.is_literal(), c.kind == 0) << c.binding;
    }
}

TEST(WorkflowReader, RecordFormsAndKinds) {
    struct Case {
        std::string_view doc;
        bool ok;
    };
    const std::string_view node =
        R"({"id":"a","action_ref":"t.a","requires_confirmation":false,"input_bindings":{}})";
    (void)node;
    // Workflows, nodes and edges may also be arrays, read by position: version, id, name, nodes,
    // edges, and for a node id, action_ref, input_bindings, requires_confirmation. The reader
    // checks shape only: the accepted array form has an edge to b although no such node exists.
    const Case cases[] = {
        // Extra member in a node and at the top.
        {R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"nodes":[{"id":"a","action_ref":"t.a","requires_confirmation":false,"input_bindings":{},"note":1}]})",
         false},
        {R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"extra":1,"nodes":[]})", false},
        // No default for requires_confirmation; wrong kinds.
        {R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"nodes":[{"id":"a","action_ref":"t.a","input_bindings":{}}]})",
         false},
        {R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"nodes":[{"id":"a","action_ref":"t.a","requires_confirmation":"true","input_bindings":{}}]})",
         false},
        {R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"nodes":[{"id":"a","action_ref":"t.a","requires_confirmation":1,"input_bindings":{}}]})",
         false},
        {R"({"workflow_version":1.0,"id":"w","name":"n","edges":[],"nodes":[]})", false},
        {R"({"workflow_version":"1.0","id":"w","name":"n","edges":{},"nodes":[]})", false},
        {R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"nodes":[{"id":"a","action_ref":"t.a","requires_confirmation":false,"input_bindings":[]}]})",
         false},
        // Array forms, exact lengths only.
        {R"(["1.0","w","n",[["a","t.a",{},false]],[["a","b"]]])", true},
        {R"(["1.0","w","n",[]])", false},
        {R"(["1.0","w","n",[],[],1])", false},
        {R"(["1.0","w","n",[["a","t.a",{}]],[]])", false},
        {R"(["1.0","w","n",[],[["a"]]])", false},
        {R"("workflow")", false},
        {R"(null)", false},
        // Repeated key: the parser keeps the later value.
        {R"({"workflow_version":"1.0","id":"w","name":"n","edges":[],"nodes":[{"id":"first","id":"later","action_ref":"t.a","requires_confirmation":false,"input_bindings":{}}]})",
         true},
    };
    for (const auto& c : cases) {
        auto workflow = workflow_from_value(parse(c.doc));
        EXPECT_EQ(workflow.has_value(), c.ok) << c.doc;
    }
    // Picks the repeated-key document by its place, so it has to stay the last row of the table.
    auto repeated = workflow_from_value(parse(cases[std::size(cases) - 1].doc));
    EXPECT_EQ(repeated->nodes[0].id, "later");
}

// The last occurrence wins at each depth: a ends as 3, and the inner c as [2] although its kind
// changed. Text after the document and bytes that are not UTF-8 are still refused.
TEST(WorkflowText, RepeatedKeysKeepTheLastOccurrence) {
    auto value = parse_workflow_text(R"({"a":1,"b":{"c":1,"c":[2]},"a":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, parse(R"({"a":3,"b":{"c":[2]}})"));
    EXPECT_FALSE(parse_workflow_text(R"({"a":1} x)"));
    EXPECT_FALSE(parse_workflow_text("{\"a\":\"\xff\"}"));
}

TEST(WorkflowSchema, AcceptsAndRefuses) {
    // The schema is itself JSON text, so it has to parse and compile before any document can be
    // checked against it.
    auto schema_value = common::parse_strict(workflow_schema());
    ASSERT_TRUE(schema_value);
    auto schema = common::CompiledSchema::compile(*schema_value);
    ASSERT_TRUE(schema) << schema.error().message;
    // Version and bindings are inserted as raw JSON, so callers supply the quotes and can pass a
    // number as version. The id, name and action reference get their quotes here.
    auto make = [](std::string_view version, std::string_view id, std::string_view name, std::string_view ref,
                   std::string_view bindings) {
        return "{\"workflow_version\":" + std::string(version) + ",\"id\":\"" + std::string(id) +
               "\",\"name\":\"" + std::string(name) +
               "\",\"edges\":[],\"nodes\":[{\"id\":\"a\",\"action_ref\":\"" + std::string(ref) +
               "\",\"requires_confirmation\":false,\"input_bindings\":" + std::string(bindings) + "}]}";
    };
    // Exactly 1024 characters with the slash, the longest pointer the schema takes; the cases add
    // one p to go past it.
    const std::string long_pointer = "/" + std::string(1023, 'p');
    struct Case {
        std::string doc;
        bool valid;
    };
    // Some documents that the reader accepts fail here: a binding with both value and from_node, a
    // source with an extra member, and the array form. Lengths are tested on both sides of the
    // limit, 64 for the id and 256 for the name, which may not be empty. A pointer is empty or
    // starts with a slash, and a tilde in it must be followed by 0 or 1, as JSON Pointer demands,
    // so /a~1b passes and /a~2b does not.
    const Case cases[] = {
        {make("\"1.0\"", "w", "n", "t.a", "{}"), true},
        {make("\"1.00\"", "w", "n", "t.a", "{}"), false},
        {make("1.0", "w", "n", "t.a", "{}"), false},
        {make("\"1.0\"", "1w", "n", "t.a", "{}"), false},
        {make("\"1.0\"", std::string(65, 'w'), "n", "t.a", "{}"), false},
        {make("\"1.0\"", std::string(64, 'w'), std::string(256, 'n'), "t.a", "{}"), true},
        {make("\"1.0\"", "w", "", "t.a", "{}"), false},
        {make("\"1.0\"", "w", std::string(257, 'n'), "t.a", "{}"), false},
        {make("\"1.0\"", "w", "n", "Tool.act", "{}"), false},
        {make("\"1.0\"", "w", "n", "tool--x.act", "{}"), false},
        {make("\"1.0\"", "w", "n", "tool.Act", "{}"), false},
        {make("\"1.0\"", "w", "n", "tool", "{}"), false},
        {make("\"1.0\"", "w", "n", "image-tools.save_file", "{}"), true},
        {make("\"1.0\"", "w", "n", "t.a", R"({"a":{"value":1}})"), false},
        {make("\"1.0\"", "w", "n", "t.a", R"({"/a~2b":{"value":1}})"), false},
        {make("\"1.0\"", "w", "n", "t.a", R"({"/a~1b":{"value":1},"/":{"value":1},"":{"value":1}})"), true},
        {make("\"1.0\"", "w", "n", "t.a", R"({"/k":{"value":1,"from_node":"a"}})"), false},
        {make("\"1.0\"", "w", "n", "t.a", R"({"/k":{"from_node":"a","source_pointer":"","x":1}})"), false},
        {make("\"1.0\"", "w", "n", "t.a", R"({"/k":{"from_node":"a","source_pointer":""}})"), true},
        {make("\"1.0\"", "w", "n", "t.a", "{\"" + long_pointer + "\":{\"value\":1}}"), true},
        {make("\"1.0\"", "w", "n", "t.a", "{\"" + long_pointer + "p\":{\"value\":1}}"), false},
        {make("\"1.0\"", "w", "n", "t.a",
              "{\"/k\":{\"from_node\":\"a\",\"source_pointer\":\"" + long_pointer + "p\"}}"),
         false},
        {R"(["1.0","w","n",[["a","t.a",{},false]],[]])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schema->is_valid(parse(c.doc)), c.valid) << c.doc.substr(0, 200);

    // Keys /k0 to /k100 make 101 bindings, one too many. Removing /k0 leaves 100, which is valid
    // and shows that the count alone caused the refusal.
    Json many = parse(make("\"1.0\"", "w", "n", "t.a", "{}"));
    for (int i = 0; i < 101; ++i)
        many["nodes"][0]["input_bindings"]["/k" + std::to_string(i)] = Json{{"value", i}};
    EXPECT_FALSE(schema->is_valid(many));
    many["nodes"][0]["input_bindings"].erase("/k0");
    EXPECT_TRUE(schema->is_valid(many));
}

} // namespace
} // namespace nembra::workflows
