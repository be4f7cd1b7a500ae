/*
 * Feeds altered fixtures to `validate_manifest` and `validate_contract` and compares the verdict
 * as a short string. Validation works in stages: the compact size is measured first (LIMIT), then
 * the schema and the typed reading apply (both SCHEMA), and the rules a schema cannot express come
 * last (INVARIANT). The first failing stage decides the single error reported, so a test has to
 * keep the earlier stages satisfied to reach a later one. The helpers change one place in a good
 * document and pass the result to `outcome`, which also checks the form of the error. Later tests
 * cover the exact size bound, extreme input and first use from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "contract/fixtures.hpp"
#include "contract/validation.hpp"

using namespace nembra::contract;
using nembra::common::write_compact;

namespace {

// A document may reach this many bytes of compact text, but not pass it.
constexpr std::size_t mib = 1'048'576;

// "" when the document validates, otherwise the kind of its single error (checked to be well formed).
template <class Result> std::string outcome(const Result& result) {
    if (result) return "";
    const auto& errors = result.error();
    // EXPECT lets the function carry on after a failure, so the next line still has to guard
    // `front()` against an empty list.
    EXPECT_EQ(errors.size(), 1u);
    if (errors.empty()) return "?";
    const auto& e = errors.front();
    EXPECT_EQ(e.path, "");
    // A kind other than LIMIT or SCHEMA is held to the invariant message. The kind itself is
    // returned unchanged, so the caller's comparison catches an unexpected one.
    const std::string expected_message = e.kind == "LIMIT"    ? "JSON document exceeds 1 MiB"
                                         : e.kind == "SCHEMA" ? "Schema violation"
                                                              : "Semantic invariant violated";
    EXPECT_EQ(e.message, expected_message) << e.kind;
    return e.kind;
}

std::string manifest_with(const std::string& key, Json value) {
    Json m = fixtures::manifest();
    // Indexing replaces an existing member or adds a new one, which is how the same helper also
    // tests unknown keys.
    m[key] = std::move(value);
    return outcome(validate_manifest(m));
}

// Takes a callback instead of a key because contract rules sit deeper, inside actions and their
// schemas, and some tests need several edits in one document.
std::string contract_with(const std::function<void(Json&)>& change) {
    Json c = fixtures::contract();
    change(c);
    return outcome(validate_contract(c));
}

std::string action_with(const std::string& key, Json value) {
    return contract_with([&](Json& c) { c["actions"][0][key] = value; });
}

std::string input_schema(const char* text) {
    return action_with("input_schema", fixtures::parse(text));
}

// `count` is a number of units, not bytes: a two-byte letter repeated 100 times gives 200 bytes.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

// A value schema wrapped `levels` times in `items` (or in a `properties` member).
Json nested_schema(std::size_t levels, bool through_properties) {
    // Builds from the inside out. The string schema is the innermost node, so `levels` wraps give
    // `levels` + 1 schemas in a chain: 2 levels make an array of arrays of strings.
    Json schema = fixtures::parse(R"({"type":"string"})");
    for (std::size_t i = 0; i < levels; ++i) {
        Json outer = Json::object();
        if (through_properties) {
            outer["type"] = "object";
            outer["properties"]["p"] = std::move(schema);
        } else {
            outer["type"] = "array";
            outer["items"] = std::move(schema);
        }
        // Moving at both steps keeps each wrap cheap. Copying the growing chain would repeat all
        // earlier work and recurse through it, which the 30000-level test could not afford.
        schema = std::move(outer);
    }
    return schema;
}

} // namespace

TEST(ManifestValidation, TypicalManifestGivesItsRecord) {
    auto m = validate_manifest(fixtures::manifest());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, "text-tools");
    EXPECT_EQ(m->version, "1.2.3");
}

TEST(ManifestValidation, ToolIdTable) {
    // Ids have 3 to 64 characters: lowercase letters and digits in groups joined by single
    // hyphens. "abc\n" is listed because some pattern engines let an end anchor match before a
    // final newline. The accented case is split into two literals since "ab" would otherwise be
    // read as more digits of the hex escape.
    const std::pair<std::string, bool> cases[] = {
        {"a-b", true},
        {"0ab", true},
        {"text-tools-2", true},
        {std::string(64, 'a'), true},
        {"ab", false},
        {"a--b", false},
        {"-ab", false},
        {"ab-", false},
        {"Ab1", false},
        {"abc\n", false},
        {"a_b", false},
        {std::string(65, 'a'), false},
        {"ab c", false},
        {"\xc3\xa9"
         "ab",
         false},
    };
    for (const auto& [id, ok] : cases) {
        EXPECT_EQ(manifest_with("id", id), ok ? "" : "SCHEMA") << id;
        // The category shares the pattern but may be as short as one character.
        if (id.size() >= 3) {
            // The length condition leaves out "ab", the one entry on which the two fields
            // disagree: too short for an id, long enough for a category.
            EXPECT_EQ(manifest_with("category", id), ok ? "" : "SCHEMA") << "category " << id;
        }
    }
    EXPECT_EQ(manifest_with("category", "a"), "");
    EXPECT_EQ(manifest_with("category", ""), "SCHEMA");
}

TEST(ManifestValidation, VersionTable) {
    // The longest version is 128 characters: "1.0.0-" takes 6, so 122 more letters pass and 123
    // fail. A purely numeric pre-release part may not start with zero, hence "01" fails while "0"
    // and "0a" pass.
    const std::pair<std::string, bool> cases[] = {
        {"1.0.0-rc.1+build.5", true},
        {"0.0.0", true},
        {"10.20.30", true},
        {"1.2.3-alpha-1.0a", true},
        {"1.0.0+20130313144700", true},
        {"1.0.0-0", true},
        {"1.0", false},
        {"01.0.0", false},
        {"1.0.0-01", false},
        {"1.0.0\n", false},
        {"1.0.0-", false},
        {"1.0.0+", false},
        {"v1.0.0", false},
        {"1.0.0-a..b", false},
        {"", false},
        {"1.0.0-" + std::string(122, 'a'), true},
        {"1.0.0-" + std::string(123, 'a'), false},
    };
    for (const auto& [version, ok] : cases)
        EXPECT_EQ(manifest_with("version", version), ok ? "" : "SCHEMA") << version;
}

TEST(ManifestValidation, IconPathTable) {
    // Dots are judged per path segment: a segment that is exactly "." or ".." is refused wherever
    // it stands, while ".icon.png" and "x..y.png" are ordinary names. An empty segment is refused
    // in front or in the middle but accepted at the end, as in "assets/". The length bound is 256.
    const std::pair<std::string, bool> cases[] = {
        {"assets/icon.png", true},
        {"assets/.icon.png", true},
        {"assets/x..y.png", true},
        {"icon", true},
        {"assets/a_b-c.svg", true},
        {"/assets/icon.png", false},
        {"assets/../icon.png", false},
        {"./icon.png", false},
        {"assets/./icon.png", false},
        {"assets//icon.png", false},
        {"assets\\icon.png", false},
        {"c:icon.png", false},
        {"assets/..", false},
        {"..", false},
        {".", false},
        {"assets/", true},
        {"assets/icon.png\n", false},
        {"assets/ic\xc3\xb4ne.png", false},
        {"assets/icon png", false},
        {"", false},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
    };
    for (const auto& [path, ok] : cases)
        EXPECT_EQ(manifest_with("icon_path", path), ok ? "" : "SCHEMA") << path;
}

TEST(ManifestValidation, MemberRules) {
    const std::string accented_100 = repeat("\xc3\xa9", 100); // 200 bytes, 100 code points
    struct Case {
        const char* name;
        std::string key;
        Json value;
        bool ok;
    };
    // Text lengths count code points, not bytes: 100 accented letters take 200 bytes and still fit
    // a name, and adding one "e" makes 101 and fails. The same holds for tags, where 40 such
    // letters are 80 bytes.
    const Case cases[] = {
        {"format_version as number", "format_version", 1.0, false},
        {"format_version 1.1", "format_version", "1.1", false},
        {"abi_version", "abi_version", "2.0", false},
        {"ui_schema_version", "ui_schema_version", "1.0.0", false},
        {"entrypoint", "entrypoint", "main.wasm", false},
        {"min_runtime", "min_runtime", "1.0", false},
        {"name of 100 accented letters", "name", accented_100, true},
        {"name of 101 accented letters", "name", accented_100 + "e", false},
        {"empty name", "name", "", false},
        {"summary 240", "summary", std::string(240, 's'), true},
        {"summary 241", "summary", std::string(241, 's'), false},
        {"description 10000", "description", std::string(10000, 'd'), true},
        {"description 10001", "description", std::string(10001, 'd'), false},
        {"empty tags", "tags", Json::array(), true},
        {"repeated tag", "tags", Json::array({"a", "a"}), false},
        {"empty tag", "tags", Json::array({""}), false},
        {"tag of 40 accented letters", "tags", Json::array({repeat("\xc3\xa9", 40)}), true},
        {"tag of 41", "tags", Json::array({std::string(41, 't')}), false},
        {"empty permissions", "permissions", Json::array(), true},
        {"all seven permissions", "permissions",
         Json::array({"storage.read", "storage.write", "file.pick", "file.read", "file.save", "network.fetch",
                      "clipboard.write"}),
         true},
        {"repeated permission", "permissions", Json::array({"file.pick", "file.pick"}), false},
        {"unknown permission", "permissions", Json::array({"camera"}), false},
        {"permission in capitals", "permissions", Json::array({"File.pick"}), false},
        {"seo title 70", "seo", Json{{"title", std::string(70, 't')}, {"description", "d"}}, true},
        {"seo title 71", "seo", Json{{"title", std::string(71, 't')}, {"description", "d"}}, false},
        {"seo description 161", "seo", Json{{"title", "t"}, {"description", std::string(161, 'd')}}, false},
        {"seo extra", "seo", Json{{"title", "t"}, {"description", "d"}, {"x", "y"}}, false},
        {"extra member", "extra", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manifest_with(c.key, c.value), c.ok ? "" : "SCHEMA") << c.name;

    Json tags = Json::array();
    // The tags have to differ, because a repeat would be refused on its own and hide the count
    // rule. Twenty pass and the twenty-first tips it over.
    for (int i = 0; i < 20; ++i)
        tags.push_back("tag" + std::to_string(i));
    EXPECT_EQ(manifest_with("tags", tags), "");
    tags.push_back("tag20");
    EXPECT_EQ(manifest_with("tags", tags), "SCHEMA");

    // `manifest_with` can set a member but not remove one, so the missing-key case edits its own
    // copy.
    Json missing = fixtures::manifest();
    missing.erase("seo");
    EXPECT_EQ(outcome(validate_manifest(missing)), "SCHEMA");
    EXPECT_EQ(outcome(validate_manifest(Json::array())), "SCHEMA");
    EXPECT_EQ(outcome(validate_manifest(Json(nullptr))), "SCHEMA");
}

TEST(ContractValidation, TypicalContractGivesItsRecord) {
    auto c = validate_contract(fixtures::contract());
    ASSERT_TRUE(c);
    ASSERT_EQ(c->actions.size(), 2u);
    EXPECT_EQ(c->actions[1].id, "to_upper");
}

TEST(ContractValidation, ActionRules) {
    // Action ids follow a different pattern from tool ids: underscores are allowed, one character
    // is enough, and the first must be a letter, so "2run" and "_run" fail.
    const std::pair<std::string, bool> ids[] = {
        {"run_now-2", true},
        {"r", true},
        {std::string(64, 'r'), true},
        {std::string(65, 'r'), false},
        {"Run", false},
        {"2run", false},
        {"", false},
        {"run now", false},
        {"run\n", false},
        {"_run", false},
    };
    for (const auto& [id, ok] : ids)
        EXPECT_EQ(action_with("id", id), ok ? "" : "SCHEMA") << id;

    struct Case {
        const char* name;
        std::string key;
        Json value;
        std::string kind;
    };
    // The typed reading accepts any 32-bit timeout, so the range 1 to 30000 rests on the schema
    // alone. Both edges are tested from each side to catch a bound that moves by one.
    const Case cases[] = {
        {"timeout 0", "timeout_ms", 0, "SCHEMA"},
        {"timeout 1", "timeout_ms", 1, ""},
        {"timeout 30000", "timeout_ms", 30000, ""},
        {"timeout 30001", "timeout_ms", 30001, "SCHEMA"},
        // An integer to the schema, a float to the typed reading.
        {"timeout 1000.0", "timeout_ms", 1000.0, "SCHEMA"},
        {"side effect local-write", "side_effect", "local-write", ""},
        {"side effect network", "side_effect", "network", ""},
        {"side effect unknown", "side_effect", "remote", "SCHEMA"},
        {"idempotent as 1", "idempotent", 1, "SCHEMA"},
        {"description empty", "description", "", "SCHEMA"},
        {"description 1000", "description", std::string(1000, 'd'), ""},
        {"description 1001", "description", std::string(1001, 'd'), "SCHEMA"},
        {"repeated permission", "permissions", Json::array({"file.read", "file.read"}), "SCHEMA"},
        {"null input schema", "input_schema", nullptr, "SCHEMA"},
        {"extra member", "title", "x", "SCHEMA"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(action_with(c.key, c.value), c.kind) << c.name;
}

TEST(ContractValidation, RootRules) {
    // Ids run a0, a1 and so on. They must be distinct, or the list of 100 would fail the
    // duplicate-id rule instead of passing.
    auto actions = [](std::size_t n) {
        Json list = Json::array();
        for (std::size_t i = 0; i < n; ++i)
            list.push_back(fixtures::action("a" + std::to_string(i)));
        return list;
    };
    // The typed reading takes an empty list, so this refusal has to come from the schema.
    EXPECT_EQ(contract_with([&](Json& c) { c["actions"] = Json::array(); }), "SCHEMA");
    EXPECT_EQ(contract_with([&](Json& c) { c["actions"] = actions(100); }), "");
    EXPECT_EQ(contract_with([&](Json& c) { c["actions"] = actions(101); }), "SCHEMA");
    EXPECT_EQ(contract_with([](Json& c) { c["contract_version"] = 1.0; }), "SCHEMA");
    EXPECT_EQ(contract_with([](Json& c) { c["tool_id"] = "ab"; }), "SCHEMA");
    EXPECT_EQ(contract_with([](Json& c) { c["extra"] = true; }), "SCHEMA");
    EXPECT_EQ(contract_with([](Json& c) { c.erase("actions"); }), "SCHEMA");
}

TEST(ContractValidation, ValueSchemaKeywords) {
    // Value schemas use a small subset of JSON Schema: `type` is a single required name, `items` a
    // single schema, `additionalProperties` a boolean, and `enum` a non-empty list of distinct
    // scalars. Both `minimum` and `maximum` must lie within plus or minus 9007199254740991, which
    // is 2^53 - 1, the range where doubles hold every integer exactly. `maxLength` stops at
    // 1048576 and `maxItems` at 2000.
    const std::pair<const char*, bool> cases[] = {
        {R"({"type":"object","properties":{"a":{"type":"string","minLength":1,"maxLength":5}},
             "required":["a"],"additionalProperties":false})",
         true},
        {R"({"type":"array","items":{"type":"integer"},"minItems":0,"maxItems":2000})", true},
        {R"({"type":"number","minimum":-9007199254740991,"maximum":9007199254740991})", true},
        {R"({"type":"string","enum":["a",1,1.5,true,null]})", true},
        {R"({"type":"number","minLength":3})", true}, // keywords are not tied to the type
        {R"({"type":"string","maxLength":1048576})", true},
        {R"({"type":["string","null"]})", false},
        {R"({"type":"date"})", false},
        {R"({"type":"array","items":[{"type":"string"}]})", false},
        {R"({"type":"object","additionalProperties":{"type":"string"}})", false},
        {R"({"type":"string","enum":[]})", false},
        {R"({"type":"string","enum":[["a"]]})", false},
        {R"({"type":"string","enum":[{"a":1}]})", false},
        {R"({"type":"string","enum":["a","a"]})", false},
        {R"({"type":"number","minimum":9007199254740992})", false},
        {R"({"type":"number","maximum":-9007199254740992})", false},
        {R"({"type":"string","maxLength":1048577})", false},
        {R"({"type":"string","minLength":-1})", false},
        {R"({"type":"string","minLength":1.5})", false},
        {R"({"type":"array","maxItems":2001})", false},
        {R"({"type":"object","properties":{"":{"type":"string"}}})", false},
        {R"({"type":"object","required":["a","a"],"properties":{"a":{"type":"string"}}})", false},
        {R"({"type":"object","properties":{"a":{"minLength":1}}})", false}, // inner schema without type
        {R"({"type":"string","description":"d"})", false},
        {R"({"properties":{}})", false},
        {R"("string")", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(input_schema(text), ok ? "" : "SCHEMA") << text;
    // These are genuine JSON Schema keywords that the subset leaves out. They must be refused, not
    // ignored, or an author would believe in a constraint that nobody enforces.
    for (const char* keyword :
         {"$ref", "$schema", "title", "default", "const", "pattern", "format", "uniqueItems",
          "exclusiveMinimum", "multipleOf", "oneOf", "anyOf", "allOf", "not"}) {
        Json schema = fixtures::parse(R"({"type":"string"})");
        // Wrapping one side in std::string compares the text. Two `const char*` would compare as
        // addresses.
        schema[keyword] = keyword == std::string("uniqueItems") ? Json(true) : Json(1);
        EXPECT_EQ(action_with("output_schema", schema), "SCHEMA") << keyword;
    }

    Json properties = Json::object();
    for (int i = 0; i < 100; ++i)
        properties["p" + std::to_string(i)] = Json{{"type", "string"}};
    EXPECT_EQ(action_with("input_schema", Json{{"type", "object"}, {"properties", properties}}), "");
    // p0 to p99 make 100 properties, the most allowed, and p100 is the 101st.
    properties["p100"] = Json{{"type", "string"}};
    EXPECT_EQ(action_with("input_schema", Json{{"type", "object"}, {"properties", properties}}), "SCHEMA");
}

TEST(ContractValidation, SemanticInvariants) {
    // Both actions are valid on their own, so the schema passes and the clash of ids shows up in
    // the last stage.
    EXPECT_EQ(contract_with([](Json& c) { c["actions"][1]["id"] = "count_words"; }), "INVARIANT");
    // Ids compare exactly: differing case is two ids (the pattern forbids capitals, so use a suffix).
    EXPECT_EQ(contract_with([](Json& c) { c["actions"][1]["id"] = "count_words2"; }), "");
    // Equal bounds are allowed, and a lone bound has nothing to contradict. A required name must
    // appear in `properties`, and a missing `properties` counts as having no names. Enum numbers
    // obey the same 2^53 - 1 range as `minimum`, but here the verdict is INVARIANT, not SCHEMA.
    // 18446744073709551615 is 2^64 - 1: read as a signed integer it would become -1 and slip
    // through.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"type":"string","minLength":5,"maxLength":3})", "INVARIANT"},
        {R"({"type":"array","minItems":3,"maxItems":2})", "INVARIANT"},
        {R"({"type":"number","minimum":1.5,"maximum":1})", "INVARIANT"},
        {R"({"type":"number","minimum":2,"maximum":2})", ""},
        {R"({"type":"number","minimum":2})", ""},
        {R"({"type":"object","required":["a"]})", "INVARIANT"},
        {R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}}})", ""},
        {R"({"type":"object","required":["a"],"properties":{"b":{"type":"string"}}})", "INVARIANT"},
        {R"({"type":"object","required":[]})", ""},
        {R"({"type":"number","enum":[9007199254740991,-9007199254740991]})", ""},
        {R"({"type":"number","enum":[9007199254740992]})", "INVARIANT"},
        {R"({"type":"number","enum":[-9007199254740992]})", "INVARIANT"},
        {R"({"type":"number","enum":[1e300]})", "INVARIANT"},
        {R"({"type":"number","enum":[18446744073709551615]})", "INVARIANT"},
        {R"({"type":"string","enum":["9007199254740993"]})", ""},
        {R"({"type":"array","items":{"type":"string","minLength":2,"maxLength":1}})", "INVARIANT"},
        {R"({"type":"object","properties":{"a":{"type":"string","minLength":2,"maxLength":1}}})",
         "INVARIANT"},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(input_schema(text), kind) << text;
        // The same schema is tried as the output of the last action, so a walk that skipped
        // outputs or stopped after the first action would be noticed.
        EXPECT_EQ(contract_with([&](Json& c) { c["actions"][1]["output_schema"] = fixtures::parse(text); }),
                  kind)
            << "last output " << text;
    }
}

TEST(ContractValidation, ValueSchemaDepth) {
    // Going through `items` and through a property each cost one level, so both routes must hit
    // the limit at the same count.
    for (bool through_properties : {false, true}) {
        SCOPED_TRACE(through_properties ? "properties" : "items");
        EXPECT_EQ(action_with("input_schema", nested_schema(16, through_properties)), "");
        EXPECT_EQ(action_with("input_schema", nested_schema(17, through_properties)), "INVARIANT");
        EXPECT_EQ(contract_with([&](Json& c) {
                      c["actions"][1]["output_schema"] = nested_schema(16, through_properties);
                  }),
                  "");
        EXPECT_EQ(contract_with([&](Json& c) {
                      c["actions"][1]["output_schema"] = nested_schema(17, through_properties);
                  }),
                  "INVARIANT");
    }
    // The second argument is the depth at which the schema itself sits. Starting from 0, 16 wraps
    // put the innermost schema at depth 16, which is allowed. Starting from 1, it lands at 17 and
    // fails.
    EXPECT_TRUE(check_schema_bounds(nested_schema(16, false), 0));
    EXPECT_FALSE(check_schema_bounds(nested_schema(16, false), 1));
    // Depth is judged even for a value that is no schema object, so the limit does not depend on
    // what is found at the bottom. The same string passes at 16.
    EXPECT_FALSE(check_schema_bounds(Json("anything"), 17));
    EXPECT_TRUE(check_schema_bounds(Json("anything"), 16));
}

TEST(ContractValidation, DeepValueSchemasGetTheSchemasOwnVerdict) {
    // The schema sets no depth limit: a deep but well-formed value schema passes it and fails the depth
    // rule, while a forbidden keyword at the bottom of one is a schema violation.
    auto with_bottom = [](Json schema, const char* keyword) {
        // Walks down by pointer to the innermost schema, so the keyword is added in place. A chain
        // from `nested_schema` uses one kind of link, so just one of the two loops moves.
        Json* node = &schema;
        while (node->contains("items"))
            node = &(*node)["items"];
        while (node->contains("properties"))
            node = &(*node)["properties"]["p"];
        (*node)[keyword] = "x";
        return schema;
    };
    for (bool through_properties : {false, true}) {
        // All three depths lie well past the limit of 16. INVARIANT therefore shows that the
        // schema stage went through the whole chain and accepted it before the depth rule refused
        // it.
        for (std::size_t levels : {100u, 200u, 450u}) {
            SCOPED_TRACE(std::to_string(levels) + (through_properties ? " properties" : " items"));
            EXPECT_EQ(action_with("input_schema", nested_schema(levels, through_properties)), "INVARIANT");
            EXPECT_EQ(contract_with([&](Json& c) {
                          c["actions"][1]["output_schema"] = nested_schema(levels, through_properties);
                      }),
                      "INVARIANT");
            EXPECT_EQ(action_with("input_schema",
                                  with_bottom(nested_schema(levels, through_properties), "pattern")),
                      "SCHEMA");
            EXPECT_EQ(contract_with([&](Json& c) {
                          c["actions"][1]["output_schema"] =
                              with_bottom(nested_schema(levels, through_properties), "format");
                      }),
                      "SCHEMA");
        }
    }
    // Deep schemas elsewhere in the document are no value schemas: the schema refuses them.
    EXPECT_EQ(contract_with([](Json& c) { c["extra"] = nested_schema(200, false); }), "SCHEMA");
}

TEST(ContractValidation, ErrorOrderLimitThenSchemaThenInvariant) {
    // Duplicate ids (invariant) together with a schema failure: the schema wins.
    EXPECT_EQ(contract_with([](Json& c) {
                  // The duplicate id alone would give INVARIANT and the zero timeout alone SCHEMA,
                  // so the result tells which stage ran first.
                  c["actions"][1]["id"] = "count_words";
                  c["actions"][1]["timeout_ms"] = 0;
              }),
              "SCHEMA");
    // Typed reading failure (1000.0) comes before the invariants.
    EXPECT_EQ(contract_with([](Json& c) {
                  c["actions"][1]["id"] = "count_words";
                  c["actions"][0]["timeout_ms"] = 1000.0;
              }),
              "SCHEMA");
    // This document breaks all three stages at once: it is too large, has an unknown member and
    // repeats an id. The size has to win, since it keeps the costlier stages away from oversized
    // input.
    EXPECT_EQ(contract_with([](Json& c) {
                  c["actions"][1]["id"] = "count_words";
                  c["padding"] = std::string(mib, 'p');
              }),
              "LIMIT");
}

TEST(DocumentLimit, ExactlyOneMebibyteIsMeasuredCompact) {
    // Pad an otherwise valid manifest through an extra member so its compact text hits the bound exactly.
    auto padded = [](std::size_t total) {
        Json m = fixtures::manifest();
        m["pad"] = "";
        // Measures the document with an empty pad, then fills the difference. Each 'x' is written
        // as one byte, so the compact text comes out at exactly `total`.
        const std::size_t base = write_compact(m)->size();
        m["pad"] = std::string(total - base, 'x');
        EXPECT_EQ(write_compact(m)->size(), total);
        return m;
    };
    // The pad is itself an unknown member, so a document that clears the size stage ends as
    // SCHEMA. That verdict at the exact bound, against LIMIT one byte later, shows the bound is
    // inclusive.
    EXPECT_EQ(outcome(validate_manifest(padded(mib))), "SCHEMA");
    EXPECT_EQ(outcome(validate_manifest(padded(mib + 1))), "LIMIT");

    Json c = fixtures::contract();
    c["pad"] = "";
    const std::size_t base = write_compact(c)->size();
    c["pad"] = std::string(mib + 1 - base, 'x');
    EXPECT_EQ(outcome(validate_contract(c)), "LIMIT");

    // Escapes count as written: a control character takes six bytes.
    Json m = padded(mib - 5);
    m["pad"] = m["pad"].get<std::string>().substr(1) + "\x01";
    EXPECT_EQ(write_compact(m)->size(), mib);
    EXPECT_EQ(outcome(validate_manifest(m)), "SCHEMA");
    m["pad"] = m["pad"].get<std::string>() + "x";
    EXPECT_EQ(outcome(validate_manifest(m)), "LIMIT");
}

TEST(DocumentLimit, IndentedTextIsNotWhatIsMeasured) {
    // Two megabytes of whitespace around a valid manifest.
    std::string text = fixtures::manifest().dump(4);
    std::string spaced;
    for (char ch : text) {
        spaced += ch;
        if (ch == '\n') spaced += std::string(150000, ' '); // line breaks only occur between tokens
    }
    // Two mebibytes are 2097152 bytes, and at 150000 spaces per line break that takes 14 breaks.
    // The assertion stops the test if the fixture ever has too few lines.
    ASSERT_GT(spaced.size(), 2 * mib);
    EXPECT_EQ(outcome(validate_manifest(fixtures::parse(spaced))), "");
}

TEST(DocumentLimit, UnwritableDocumentCountsAsTooLarge) {
    Json m = fixtures::manifest();
    // These bytes are not valid UTF-8, so the document has no compact text to measure. It must end
    // as LIMIT in the first stage, before later stages see the string.
    m["name"] = std::string("\xff\xfe");
    EXPECT_EQ(outcome(validate_manifest(m)), "LIMIT");
    Json c = fixtures::contract();
    // The same for a property name: a lone lead byte sits in a key, so measuring has to check keys
    // as well as values, at any depth.
    c["actions"][0]["input_schema"]["properties"]["\xc3"] = Json{{"type", "string"}};
    EXPECT_EQ(outcome(validate_contract(c)), "LIMIT");
}

TEST(DocumentLimit, CompactLengthMatchesTheWriter) {
    // `compact_length` has to agree with the real writer to the byte, or the size bound would
    // shift. The samples gather the spots where counting can drift: how floats and -0.0 are
    // printed, escapes, a line separator, empty keys, and commas around empty containers.
    const char* texts[] = {
        R"({"a":[1,-2,3.5,1e300,-0.0,1.0,18446744073709551615,true,false,null],"b":{"":"","\u0001\n\"\\":"é\u2028"}})",
        R"([])",
        R"({})",
        R"("x")",
        R"(0.1)",
        R"([[[],[{}]],{"k":[null]}])",
    };
    for (const char* text : texts) {
        Json v = fixtures::parse(text);
        EXPECT_EQ(compact_length(v).value(), write_compact(v)->size()) << text;
    }
    std::string controls;
    for (int c = 0; c < 0x80; ++c)
        controls += static_cast<char>(c);
    // The inner pair makes an object with one member, so all 128 ASCII characters, NUL included,
    // are measured both as a key and as a value.
    Json every_ascii = Json{{controls, controls}};
    EXPECT_EQ(compact_length(every_ascii).value(), write_compact(every_ascii)->size());
    Json contract = fixtures::contract();
    EXPECT_EQ(compact_length(contract).value(), write_compact(contract)->size());
}

TEST(HostileInput, MegabyteStringsInEveryPatternedField) {
    // Just under the size bound so the pattern engine, not the size stage, meets each string.
    const std::size_t n = mib - 4096;
    // Rounds the repeat count down so that the result never exceeds `n`, which leaves 4096 bytes
    // for the rest of the document. The tail comes last, so a pattern engine may read nearly a
    // megabyte before it meets the mismatch.
    auto fill = [n](std::string_view unit, std::string_view tail) {
        std::string s = repeat(unit, (n - tail.size()) / unit.size());
        return s + std::string(tail);
    };
    // Long runs of nearly matching text are the worst case for engines that backtrack or recurse
    // per character. The run of plain letters has no bad character at all and must fail on length.
    const std::vector<std::string> hostile = {
        fill("a-", "-"),       fill("a", "A"),      fill("1.", "0.0-"),   fill("0a.", "!"),
        fill("1.0.0-a", "\n"), fill("a/", "/"),     fill("a/.", "./"),    fill("a", "\\"),
        fill("./", "a"),       std::string(n, 'a'), fill("\xc3\xa9", ""),
    };
    for (const auto& s : hostile) {
        // Shows just the last eight bytes, enough to tell most cases apart without printing a
        // megabyte per failure.
        SCOPED_TRACE(s.substr(s.size() - 8));
        for (const char* field : {"id", "version", "category", "icon_path"})
            EXPECT_EQ(manifest_with(field, s), "SCHEMA") << field;
        EXPECT_EQ(contract_with([&](Json& c) { c["tool_id"] = s; }), "SCHEMA");
        EXPECT_EQ(action_with("id", s), "SCHEMA");
    }
}

TEST(HostileInput, DeeplyNestedDocuments) {
    // Nesting that a recursive walk would not survive: refused, never a crash.
    const std::size_t depth = 500000;
    Json m = fixtures::manifest();
    // 500000 brackets each way make 1000000 bytes, below the bound of 1048576, so the size stage
    // lets the document through and the nesting has to be handled afterwards.
    m["tags"] = fixtures::parse(std::string(depth, '[') + std::string(depth, ']'), depth + 1);
    ASSERT_TRUE(m["tags"].is_array());
    EXPECT_EQ(outcome(validate_manifest(m)), "SCHEMA");

    Json c = fixtures::contract();
    // Each wrap adds 25 bytes, so 30000 levels are about 750000 bytes and pass the size stage. At
    // 450 levels this shape gives INVARIANT, but here it must be SCHEMA: past some depth between
    // the two, the nesting itself is refused before the depth rule is reached.
    c["actions"][0]["input_schema"] = nested_schema(30000, false);
    EXPECT_EQ(outcome(validate_contract(c)), "SCHEMA");

    // Deep but still walkable: the schema or the depth rule refuses it.
    Json c2 = fixtures::contract();
    c2["actions"][0]["input_schema"] = nested_schema(300, false);
    const std::string kind = outcome(validate_contract(c2));
    EXPECT_TRUE(kind == "SCHEMA" || kind == "INVARIANT") << kind;

    // Nesting through objects instead of arrays: six bytes per level make 900001 in all, again
    // under the size bound. Here the root itself is the deep value, not a member of a good
    // manifest.
    const std::string objects = repeat(R"({"a":)", 150000) + "1" + std::string(150000, '}');
    Json deep_object = fixtures::parse(objects, 150001);
    ASSERT_TRUE(deep_object.is_object());
    EXPECT_EQ(outcome(validate_manifest(deep_object)), "SCHEMA");
}

TEST(Concurrency, FirstUseFromManyThreads) {
    // Each test runs in its own process, so these threads race for the one-time compilation.
    std::vector<std::thread> threads;
    // Threads add to a shared counter instead of using test macros themselves, and the increments
    // overlap, so it has to be atomic.
    std::atomic<int> valid{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&valid, i] {
            // Odd threads validate a manifest and even ones a contract, four of each, so first use
            // of both validators overlaps.
            if (i % 2 ? validate_manifest(fixtures::manifest()).has_value()
                      : validate_contract(fixtures::contract()).has_value())
                ++valid;
        });
    // Joining before the count is read makes sure every increment has happened. It is also
    // required by the language: destroying a thread that was not joined ends the process.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(valid.load(), 8);
}
