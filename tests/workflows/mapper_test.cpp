/*
 * Tests the binding mapper in layers: pointer text becomes tokens, tokens walk a schema or fill a
 * value, schemas are compared and sample values are drawn from them. The later tests join these
 * steps, checking the bindings of a whole workflow before a run and building one step's input from
 * stored outputs. The tables pair an input with its expected result or error code, and an empty
 * optional marks the other outcome. Schemas and workflows are written as JSON text and read by the
 * shared helpers, so no catalogue or run is involved.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "workflows/mapper.hpp"

namespace nembra::workflows {
namespace {

using testing::make_action;
using testing::parse;

// Puts the two schemas into an action without registering it, so a test can hand the mapper a
// schema that no catalogue has seen.
ValidatedAction resolved(std::string_view input_schema,
                         std::string_view output_schema = R"({"type":"object"})") {
    return ValidatedAction{make_action("x", input_schema, output_schema), "t", "1.0.0", 1,
                           std::string(64, '0')};
}

TEST(ParsePointer, Cases) {
    struct Case {
        std::string pointer;
        std::optional<Tokens> tokens;
    };
    // The empty text is the root and gives no tokens, while "/" gives one empty token. "/~01" must
    // become "~1": if ~0 were replaced before ~1, the result would be "/". The length limit counts
    // the leading slash, so 1 + 1023 = 1024 bytes pass and 1 + 1024 = 1025 are refused.
    const Case cases[] = {
        {"", Tokens{}},
        {"/", Tokens{""}},
        {"/a/", Tokens{"a", ""}},
        {"/a//b", Tokens{"a", "", "b"}},
        {"/a~1b/c~0d", Tokens{"a/b", "c~d"}},
        {"/~01", Tokens{"~1"}},
        {"/a~2b", std::nullopt},
        {"/a~", std::nullopt},
        {"a", std::nullopt},
        {"/" + std::string(1023, 'x'), Tokens{std::string(1023, 'x')}},
        {"/" + std::string(1024, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        auto tokens = parse_pointer(c.pointer);
        if (!c.tokens) {
            // The assertion has to stop the test here, since reading error() from an expected that
            // holds a value is undefined.
            ASSERT_FALSE(tokens) << c.pointer;
            EXPECT_EQ(tokens.error(), WorkflowCode::InvalidPointer);
        } else {
            ASSERT_TRUE(tokens) << c.pointer;
            EXPECT_EQ(*tokens, *c.tokens) << c.pointer;
        }
    }
}

TEST(ArrayIndex, Cases) {
    EXPECT_EQ(array_index("0"), 0u);
    EXPECT_EQ(array_index("999"), 999u);
    EXPECT_EQ(array_index("10"), 10u);
    // An index must be in its shortest decimal form and below 1000: 999 passes and 1000 does not.
    // Refusing 00 and 01 leaves one spelling per element.
    for (auto bad : {"00", "01", "+1", "-1", "1000", "", "a", "1a"})
        EXPECT_FALSE(array_index(bad)) << bad;
}

TEST(SchemaAtPointer, WalksPropertiesAndItems) {
    Json schema = parse(R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"string"}},
                             "o":{"type":"object","additionalProperties":true},"n":{"type":"array"}}})");
    // A schema has no elements to count, so index 5 simply leads to the items schema. The double
    // dereference goes through the expected and then the schema pointer it holds.
    EXPECT_EQ(**schema_at_pointer(schema, {"a", "5"}), parse(R"({"type":"string"})"));
    // Compares addresses: the empty pointer must give the caller's own schema object, not a copy,
    // so that schema has to outlive the result.
    EXPECT_EQ(*schema_at_pointer(schema, {}), &schema);
    EXPECT_EQ(schema_at_pointer(schema, {"a", "01"}).error(), WorkflowCode::InvalidPointer);
    // Allowing additional properties does not make an undeclared name addressable: x has no schema
    // to continue with. The array n below fails likewise, having no items schema.
    EXPECT_EQ(schema_at_pointer(schema, {"o", "x"}).error(), WorkflowCode::InvalidPointer);
    EXPECT_EQ(schema_at_pointer(schema, {"n", "0"}).error(), WorkflowCode::InvalidPointer);
    EXPECT_EQ(schema_at_pointer(schema, {"missing"}).error(), WorkflowCode::InvalidPointer);
    EXPECT_EQ(schema_at_pointer(parse(R"({"type":["object"]})"), {"a"}).error(),
              WorkflowCode::InvalidPointer);
}

TEST(PlaceAtPointer, FillsObjectsAndArrays) {
    Json schema = parse(R"({"type":"object","properties":{"list":{"type":"array","items":{"type":"string"}},
                             "obj":{"type":"object","properties":{"a":{},"b":{}}}}})");
    Json target = Json::object();
    // Writing index 10 first grows the list to 11 elements with nulls in the gaps; index 2 then
    // fills a gap without changing the length.
    ASSERT_TRUE(place_at_pointer(target, schema, {"list", "10"}, "ten"));
    ASSERT_TRUE(place_at_pointer(target, schema, {"list", "2"}, "two"));
    ASSERT_TRUE(place_at_pointer(target, schema, {"obj", "a"}, 1));
    ASSERT_TRUE(place_at_pointer(target, schema, {"obj", "b"}, 2));
    EXPECT_EQ(target["list"].size(), 11u);
    EXPECT_EQ(target["list"][2], "two");
    EXPECT_EQ(target["list"][0], nullptr);
    EXPECT_EQ(target["obj"], parse(R"({"a":1,"b":2})"));
    EXPECT_EQ(place_at_pointer(target, schema, {"obj", "a", "deeper"}, 1).error(),
              WorkflowCode::InvalidPointer);
    // With no tokens the whole target is replaced. Placing does not check types: the string goes
    // in although the schema asks for an object.
    Json whole = 5;
    ASSERT_TRUE(place_at_pointer(whole, schema, {}, "replaced"));
    EXPECT_EQ(whole, "replaced");
}

TEST(SchemaCompatible, Table) {
    struct Case {
        std::string_view source;
        std::string_view target;
        bool compatible;
    };
    // True needs the source schema itself to show the fit. A string without maxLength fails
    // against maxLength 100, while one limited to 50 passes. An enum is judged by its values, so
    // "bb" fails maxLength 1 and an empty enum passes, having no value that could fail. A typed
    // source against {} is false too, so the verdict is stricter than asking whether the values
    // would be accepted.
    const Case cases[] = {
        {R"({"type":"integer"})", R"({"type":"number"})", true},
        {R"({"type":"number"})", R"({"type":"integer"})", false},
        {R"({"type":"string"})", R"({})", false},
        {R"({})", R"({})", true},
        {R"({"type":"string"})", R"({"type":"string","enum":["a"]})", false},
        {R"({"enum":["a","b"]})", R"({"type":"string","maxLength":1})", true},
        {R"({"enum":["a","bb"]})", R"({"type":"string","maxLength":1})", false},
        {R"({"enum":[]})", R"({"type":"boolean"})", true},
        {R"({"type":"string"})", R"({"type":"string","maxLength":100})", false},
        {R"({"type":"string","maxLength":50})", R"({"type":"string","maxLength":100})", true},
        {R"({"type":"integer","minimum":-1})", R"({"type":"integer","minimum":0})", false},
        {R"({"type":"integer","minimum":0.0})", R"({"type":"integer","minimum":0})", true},
        {R"({"type":"array","items":{"type":"integer"}})", R"({"type":"array","items":{"type":"number"}})",
         true},
        {R"({"type":"array","items":{"type":"number"}})", R"({"type":"array","items":{"type":"integer"}})",
         false},
        {R"({"type":"array"})", R"({"type":"array"})", true},
        // Objects: required on both sides with compatible entries.
        {R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}},"additionalProperties":false})",
         R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}}})", true},
        {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})",
         R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}}})", false},
        // Open source against a target declaring a property the source lacks, or a closed target.
        {R"({"type":"object","properties":{"a":{"type":"string"}}})",
         R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}}})", false},
        {R"({"type":"object","properties":{"a":{"type":"string"}}})",
         R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})", false},
        // Closed source with an extra property: closed target refuses, open target accepts.
        {R"({"type":"object","properties":{"a":{"type":"string"},"x":{}},"additionalProperties":false})",
         R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})", false},
        {R"({"type":"object","properties":{"a":{"type":"string"},"x":{}},"additionalProperties":false})",
         R"({"type":"object","properties":{"a":{"type":"string"}}})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schema_compatible(parse(c.source), parse(c.target)), c.compatible)
            << c.source << " -> " << c.target;
}

TEST(SchemaCompatible, DeepNestingIsBounded) {
    Json s = parse(R"({"type":"integer"})");
    // Each turn wraps the last schema in another array, giving 5000 levels. Both arguments are
    // then the same object, so the refusal comes from the depth and equality is no shortcut.
    for (int i = 0; i < 5000; ++i)
        s = Json{{"type", "array"}, {"items", std::move(s)}};
    EXPECT_FALSE(schema_compatible(s, s));
}

TEST(SampleFromSchema, Table) {
    struct Case {
        std::string_view schema;
        std::optional<std::string_view> sample; // nothing: a failure
        WorkflowCode code = WorkflowCode::TypeMismatch;
    };
    // A minimum is rounded up for an integer, so 2.5 gives 3, while a minimum of -4 gives 0
    // because 0 is in range. The length 3.0 is not taken as 3 and leaves the empty string. A
    // required name listed twice yields one property. An array that needs an element but has no
    // items schema fails, as there is nothing to draw the element from.
    const Case cases[] = {
        {R"({"type":"string","minLength":3})", R"("xxx")"},
        {R"({"type":"string","minLength":3.0})", R"("")"},
        {R"({"type":"string","minLength":1048577})", std::nullopt, WorkflowCode::Limit},
        {R"({"type":"integer","minimum":2.5})", "3"},
        {R"({"type":"integer","minimum":-4})", "0"},
        {R"({"type":"integer","maximum":-3})", "-3"},
        {R"({"type":"integer","minimum":-10,"maximum":-5.5})", std::nullopt},
        {R"({"type":"number","minimum":2.5})", "2.5"},
        {R"({"type":"number"})", "0.0"},
        {R"({"type":"array","minItems":2,"items":{"type":"boolean"}})", "[false,false]"},
        {R"({"type":"array","minItems":1001,"items":{"type":"boolean"}})", std::nullopt, WorkflowCode::Limit},
        {R"({"type":"array","minItems":1})", std::nullopt},
        {R"({"enum":[3,4]})", "3"},
        {R"({})", std::nullopt},
        {R"({"type":["string","null"]})", std::nullopt},
        {R"({"$ref":"#/x"})", std::nullopt},
        {R"({"type":"null"})", "null"},
        {R"({"type":"object","required":["a","a"],"properties":{"a":{"type":"boolean"}}})", R"({"a":false})"},
        {R"({"type":"object","required":["a"]})", std::nullopt},
        {R"({"type":"object","required":[1]})", std::nullopt},
        // Nested arrays multiply; the sample budget stops them.
        {R"({"type":"array","minItems":1000,"items":{"type":"array","minItems":1000,"items":{"type":"null"}}})",
         std::nullopt, WorkflowCode::Limit},
    };
    for (const auto& c : cases) {
        auto sample = sample_from_schema(parse(c.schema), 0);
        if (!c.sample) {
            ASSERT_FALSE(sample) << c.schema;
            EXPECT_EQ(sample.error(), c.code) << c.schema;
        } else {
            ASSERT_TRUE(sample) << c.schema;
            EXPECT_TRUE(common::json_equal(*sample, parse(*c.sample)))
                << c.schema << " gave " << sample->dump();
        }
    }
}

TEST(SampleFromSchema, DepthSixteenBelowTheRoot) {
    auto chain = [](int levels) {
        Json s = parse(R"({"type":"boolean"})");
        // The boolean ends up as many objects below the root as there are turns, so levels is its
        // depth: 16 is still sampled and 17 is over the limit.
        for (int i = 0; i < levels; ++i)
            s = Json{{"type", "object"}, {"required", {"n"}}, {"properties", {{"n", std::move(s)}}}};
        return s;
    };
    EXPECT_TRUE(sample_from_schema(chain(16), 0));
    EXPECT_EQ(sample_from_schema(chain(17), 0).error(), WorkflowCode::Limit);
}

// The edge makes b depend on a, so b's bindings may read a's output. The document is read without
// a catalogue, which lets bindings that do not fit the action reach the function under test. A
// failed read is reported with EXPECT because ASSERT needs a function returning void.
Workflow two_nodes(std::string_view bindings_of_b) {
    auto text = R"({"workflow_version":"1.0","id":"w","name":"n","edges":[{"from":"a","to":"b"}],"nodes":[
        {"id":"a","action_ref":"t.a","requires_confirmation":false,"input_bindings":{}},
        {"id":"b","action_ref":"t.b","requires_confirmation":false,"input_bindings":)" +
                std::string(bindings_of_b) + "}]}";
    auto workflow = workflow_from_value(parse(text));
    EXPECT_TRUE(workflow);
    return workflow ? *workflow : Workflow{};
}

TEST(CheckBindings, Table) {
    const std::string_view source_out =
        R"({"type":"object","properties":{"n":{"type":"integer","exclusiveMinimum":0},"s":{"type":"string"},
            "list":{"type":"array","items":{"type":"string"}}},"required":["n","s"],"additionalProperties":false})";
    struct Case {
        std::string_view input_schema;
        std::string_view bindings;
        std::optional<WorkflowCode> code;
    };
    // Targets may not contain one another: /o clashes with /o/p, and the empty pointer clashes
    // with /s. Overlap is judged by token, not by character, so /a and /ab can stand together.
    // Filling only /l/2 leaves null at 0 and 1, which a string item schema refuses and
    // ["string","null"] accepts.
    const Case cases[] = {
        {R"({"type":"object","properties":{"s":{"type":"string"}},"required":["s"]})",
         R"({"/s":{"from_node":"a","source_pointer":"/s"}})", std::nullopt},
        {R"({"type":"object","properties":{"s":{"type":"string"}},"required":["s"]})", R"({})",
         WorkflowCode::MissingInput},
        {R"({"type":"object","properties":{"s":{"type":"string"}}})", R"({"/s":{"value":3}})",
         WorkflowCode::TypeMismatch},
        {R"({"type":"object","properties":{"s":{"type":"integer"}}})",
         R"({"/s":{"from_node":"a","source_pointer":"/s"}})", WorkflowCode::TypeMismatch},
        // exclusiveMinimum is not read by the compatibility rules; the sample 0 fails the input schema.
        {R"({"type":"object","properties":{"v":{"type":"integer","exclusiveMinimum":0}}})",
         R"({"/v":{"from_node":"a","source_pointer":"/n"}})", WorkflowCode::MissingInput},
        {R"({"type":"object","properties":{"s":{"type":"string"}}})",
         R"({"/s":{"from_node":"zzz","source_pointer":"/s"}})", WorkflowCode::MissingInput},
        {R"({"type":"object","properties":{"s":{"type":"string"}}})",
         R"({"/s":{"from_node":"a","source_pointer":"/nope"}})", WorkflowCode::InvalidPointer},
        {R"({"type":"object","properties":{"s":{"type":"string"}}})",
         R"({"/s":{"from_node":"a","source_pointer":"/s~"}})", WorkflowCode::InvalidPointer},
        {R"({"type":"object","properties":{"s":{"type":"string"}},"additionalProperties":true})",
         R"({"/other":{"value":"x"}})", WorkflowCode::InvalidPointer},
        {R"({"type":"object","properties":{"o":{"type":"object","properties":{"p":{}}}}})",
         R"({"/o":{"value":{}},"/o/p":{"value":1}})", WorkflowCode::InvalidPointer},
        {R"({"type":"object","properties":{"s":{}}})", R"({"":{"value":{}},"/s":{"value":1}})",
         WorkflowCode::InvalidPointer},
        {R"({"type":"object","properties":{"a":{},"ab":{}}})", R"({"/a":{"value":1},"/ab":{"value":2}})",
         std::nullopt},
        {R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"string"}}}})",
         R"({"/l/2":{"value":"x"}})", WorkflowCode::MissingInput},
        {R"({"type":"object","properties":{"l":{"type":"array","items":{"type":["string","null"]}}}})",
         R"({"/l/2":{"value":"x"}})", std::nullopt},
        {R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"string"}}}})",
         R"({"/l/10":{"from_node":"a","source_pointer":"/s"},"/l/2":{"value":"x"}})",
         WorkflowCode::MissingInput},
        {R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"string"}}}})",
         R"({"/l/01":{"value":"x"}})", WorkflowCode::InvalidPointer},
    };
    for (const auto& c : cases) {
        Workflow w = two_nodes(c.bindings);
        // Actions are matched to nodes by position: index 0 is a, which supplies the output
        // schema, and index 1 is b, whose input schema comes from the row.
        std::vector<ValidatedAction> actions{resolved(R"({"type":"object"})", source_out),
                                             resolved(c.input_schema)};
        auto r = check_bindings(w, actions);
        if (!c.code) {
            EXPECT_TRUE(r) << c.bindings << " gave " << (r ? "" : code_display_name(r.error()));
        } else {
            ASSERT_FALSE(r) << c.bindings;
            EXPECT_EQ(r.error(), *c.code) << c.bindings << " gave " << code_display_name(r.error());
        }
    }
}

TEST(BuildStepInput, LiteralsSourcesAndLimits) {
    // The source pointer reads the stored value itself, so a needs no declared output schema here.
    // The stages below remove one obstacle at a time: no output from a, then a missing element,
    // then an element of the wrong type.
    Workflow w = two_nodes(R"({"/s":{"from_node":"a","source_pointer":"/deep/0"},"/k":{"value":"lit"}})");
    ValidatedAction action = resolved(
        R"({"type":"object","properties":{"s":{"type":"string"},"k":{"type":"string"}},"required":["s"]})");
    StoredOutputs outputs;
    EXPECT_EQ(build_step_input(w.nodes[1], action, outputs).error(), WorkflowCode::MissingInput);
    outputs["a"] = parse(R"({"deep":[]})");
    EXPECT_EQ(build_step_input(w.nodes[1], action, outputs).error(), WorkflowCode::MissingInput);
    // The source value is now found, but 5 is no string, so the input schema refuses it and the
    // code changes from MissingInput to TypeMismatch.
    outputs["a"] = parse(R"({"deep":[5]})");
    EXPECT_EQ(build_step_input(w.nodes[1], action, outputs).error(), WorkflowCode::TypeMismatch);
    outputs["a"] = parse(R"({"deep":["v"]})");
    auto input = build_step_input(w.nodes[1], action, outputs);
    ASSERT_TRUE(input);
    EXPECT_EQ(*input, parse(R"({"k":"lit","s":"v"})"));

    // {"s":"..."} is 8 bytes of framing around the string's contents.
    ValidatedAction open = resolved(R"({"type":"object","properties":{"s":{"type":"string"}}})");
    Workflow one = two_nodes(R"({"/s":{"from_node":"a","source_pointer":"/s"}})");
    outputs["a"] = Json{{"s", std::string(1048576 - 8, 'x')}};
    EXPECT_TRUE(build_step_input(one.nodes[1], open, outputs));
    // One byte more makes the built input 1048577 bytes. The case above came to exactly 1048576
    // and passed, so the limit is inclusive.
    outputs["a"] = Json{{"s", std::string(1048576 - 7, 'x')}};
    EXPECT_EQ(build_step_input(one.nodes[1], open, outputs).error(), WorkflowCode::Limit);
}

// A lookup that finds nothing gives a null pointer instead of an error code. Escapes are decoded
// after the path is split at its slashes, so b~1c is the single key "b/c".
TEST(ValueAtPointer, Rfc6901) {
    Json v = parse(R"({"a":[1,{"b/c":2,"~":3}],"":4})");
    EXPECT_EQ(*value_at_pointer(v, "/a/1/b~1c"), 2);
    EXPECT_EQ(*value_at_pointer(v, "/a/1/~0"), 3);
    EXPECT_EQ(*value_at_pointer(v, "/"), 4);
    EXPECT_EQ(value_at_pointer(v, "/a/01"), nullptr);
    // In RFC 6901 the dash stands for the position after the last element, where there is nothing
    // to read. Index 2 in this list of two is the same place and gives null as well.
    EXPECT_EQ(value_at_pointer(v, "/a/-"), nullptr);
    EXPECT_EQ(value_at_pointer(v, "/a/2"), nullptr);
    EXPECT_EQ(value_at_pointer(v, "/a/0/x"), nullptr);
}

} // namespace
} // namespace nembra::workflows
