/*
 * Checks a JSON Schema compiler and validator: schema text is parsed, compiled into a
 * CompiledSchema, and instances are put to is_valid, whose answer is compared with the expected
 * one. Tables of schema, instance and verdict go through run_cases, while tests that build their
 * own strings or trees use schema, pattern_schema or compile directly. One group pins down the
 * meaning of keywords, patterns and references and the schemas compile has to refuse. The other
 * feeds in huge strings, deep nesting, reference cycles and exponential branching, where each call
 * still has to return with an answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/schema.hpp"

using namespace nembra::common;

namespace {

// A text that does not parse is recorded as a test failure and replaced by a default Json, so the
// caller carries on and may report a second, misleading mismatch. Look at the first message.
Json json(std::string_view text) {
    auto v = parse_strict(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// ASSERT macros return from a void function, so they cannot be used in a helper that hands back a
// value. EXPECT prints the compile error instead, and the abort below stops the run because there
// is no schema to return.
CompiledSchema schema(std::string_view text) {
    auto compiled = CompiledSchema::compile(json(text));
    EXPECT_TRUE(compiled) << text << ": " << (compiled ? "" : compiled.error().message);
    // Dereferencing an empty result would be undefined behaviour. The abort ends the whole test
    // program, so tests that have not yet run are lost too.
    if (!compiled) std::abort();
    return std::move(*compiled);
}

// Both strings are JSON text, not plain values: R"("abc")" is the string abc, while "1" is the
// number 1. A string instance therefore needs its own quotes inside the literal.
struct Case {
    const char* schema;
    const char* instance;
    bool valid;
};

// Each case is compiled afresh, so no state carries over between rows. Failures are reported at
// the lines in this function, not at the table row, which is why both texts are streamed into the
// message.
void run_cases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        auto compiled = CompiledSchema::compile(json(c.schema));
        // A schema that does not compile ends this table at once and the rows after it go
        // unchecked, whereas a wrong verdict below lets the loop go on.
        ASSERT_TRUE(compiled) << c.schema << ": " << compiled.error().message;
        EXPECT_EQ(compiled->is_valid(json(c.instance)), c.valid) << c.schema << " against " << c.instance;
    }
}

// Each hyphen has to be followed by at least one letter or digit, so "a-b" matches while "a--b",
// "-ab" and "ab-" do not.
constexpr const char* kToolId = R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)";
// Numeric parts take no leading zero, so "01.0.0" fails. A part after the hyphen is either such a
// number or holds a letter or hyphen: "1.0.0-01" fails but "1.0.0-0a" passes. Parts after the plus
// sign may start with zeros.
constexpr const char* kVersion =
    R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-(?:(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)";
// The lookaheads run first and turn down a leading slash, a backslash, a colon, a segment that is
// exactly "." or "..", and a double slash. "assets/.icon.png" passes because the dot there is
// followed by more of the name, not by a slash or the end.
constexpr const char* kIconPath =
    R"(^(?!/)(?!.*\\)(?!.*:)(?!.*(?:^|/)\.\.?(?:/|$))(?!.*//)[A-Za-z0-9_./-]+$)";
constexpr const char* kActionId = R"(^[a-z][a-z0-9_-]*$)";
constexpr const char* kKey = R"(^[A-Za-z][A-Za-z0-9_-]*$)";
// The kToolId and kActionId shapes joined by a dot. Neither half admits a dot, so a match holds
// exactly one and splits in only one way.
constexpr const char* kActionRef = R"(^[a-z0-9]+(?:-[a-z0-9]+)*\.[a-z][a-z0-9_-]*$)";
// The empty string matches with zero tokens. Otherwise each token opens with a slash, and a tilde
// has to be followed by 0 or 1: "/a~1b" matches, "/a~2b" does not.
constexpr const char* kPointer = R"(^(?:/(?:[^~/]|~[01])*)*$)";
constexpr const char* kSha256 = R"(^[a-f0-9]{64}$)";
constexpr const char* kRequestId =
    R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)";
// The middle segment takes any run of characters other than a slash, so it is much looser than the
// parts around it.
constexpr const char* kR2Key = R"(^tools/[a-z0-9-]+/[^/]+/[a-f0-9]{64}\.tool$)";

// The pattern goes in as a Json value and not as JSON text, so its backslashes are written once.
// In the run_cases tables the same backslash has to be doubled for the JSON parser.
CompiledSchema pattern_schema(const char* pattern) {
    Json s = {{"type", "string"}, {"pattern", pattern}};
    auto compiled = CompiledSchema::compile(s);
    EXPECT_TRUE(compiled) << pattern;
    if (!compiled) std::abort();
    return std::move(*compiled);
}

} // namespace

// "été" is 3 code points but 5 bytes in UTF-8, so a byte count would break maxLength 3 and satisfy
// minLength 4, the reverse of both expected verdicts.
TEST(Schema, DraftPointsTheEmbeddedSchemasRelyOn) {
    run_cases({
        // Lengths count code points: 3 accented letters are 6 bytes.
        {R"({"maxLength":3})", R"("été")", true},
        {R"({"minLength":4})", R"("été")", false},
        {R"({"maxLength":1})", R"("😀")", true},
        // "integer" admits a number with a zero fraction.
        {R"({"type":"integer"})", "1000.0", true},
        {R"({"type":"integer"})", "1e3", true},
        {R"({"type":"integer"})", "1000.5", false},
        {R"({"type":"integer","maximum":30000})", "30000.0", true},
        // `$` only at the very end; patterns are searched, not anchored.
        {R"({"pattern":"^abc$"})", R"("abc\n")", false},
        {R"({"pattern":"^abc$"})", R"("abc")", true},
        {R"({"pattern":"b"})", R"("abc")", true},
        {R"({"pattern":"^b"})", R"("abc")", false},
        // `$schema` inside a `$defs` entry, referenced through a nested pointer.
        {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
             "$defs":{"m":{"$schema":"https://json-schema.org/draft/2020-12/schema",
                           "properties":{"id":{"type":"string","minLength":3}}}},
             "$ref":"#/$defs/m/properties/id"})",
         R"("abc")", true},
        {R"({"$defs":{"m":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"string"}},
             "$ref":"#/$defs/m"})",
         "1", false},
    });
}

// The root $ref selects ToolList, which leads to ToolSummary and from there to the id rule in the
// manifest document. Pointers are resolved from the root of the bundle, even though the inner
// documents carry a $schema of their own.
TEST(Schema, BundleOfDocumentsReferencingEachOther) {
    // Several documents under `$defs`, each keeping its own `$schema`; references reach into another
    // document's properties, and the bundled document's own root `oneOf` is never applied.
    auto bundle = schema(R"({
      "$schema":"https://json-schema.org/draft/2020-12/schema",
      "$defs":{
        "api":{"$schema":"https://json-schema.org/draft/2020-12/schema",
               "title":"API", "oneOf":[{"$ref":"#/$defs/api/$defs/ToolList"},{"$ref":"#/$defs/api/$defs/Health"}],
               "$defs":{
                 "ToolList":{"type":"object","additionalProperties":false,"required":["items","next_cursor"],
                   "properties":{"items":{"type":"array","maxItems":2,"items":{"$ref":"#/$defs/api/$defs/ToolSummary"}},
                                 "next_cursor":{"type":["string","null"],"minLength":1}}},
                 "ToolSummary":{"type":"object","additionalProperties":false,"required":["id","published_at"],
                   "properties":{"id":{"$ref":"#/$defs/manifest/properties/id"},
                                 "published_at":{"type":"integer","minimum":0}}},
                 "Health":{"type":"object"}}},
        "manifest":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
                    "properties":{"id":{"type":"string","minLength":3,"maxLength":64,
                                        "pattern":"^[a-z0-9]+(?:-[a-z0-9]+)*$"}}}},
      "$ref":"#/$defs/api/$defs/ToolList"})");
    // This list also satisfies Health, which takes any object. If the inner oneOf were applied,
    // two branches would match and the instance would be rejected. The null cursor passes because
    // minLength looks only at strings.
    EXPECT_TRUE(bundle.is_valid(json(R"({"items":[{"id":"a-b","published_at":1.0}],"next_cursor":null})")));
    EXPECT_TRUE(bundle.is_valid(json(R"({"items":[],"next_cursor":"c"})")));
    // "ab" has 2 characters against a minLength of 3, a rule reached only by following two
    // references beyond ToolList.
    EXPECT_FALSE(bundle.is_valid(json(R"({"items":[{"id":"ab","published_at":1}],"next_cursor":null})")));
    EXPECT_FALSE(bundle.is_valid(json(R"({"items":[],"next_cursor":""})")));
    // The cursor may be null but it may not be absent, since required asks for the key whatever
    // its value.
    EXPECT_FALSE(bundle.is_valid(json(R"({"items":[]})")));
    EXPECT_FALSE(bundle.is_valid(json(R"({"status":"ok"})"))); // Health is not what is asked for
}

TEST(Schema, EmbeddedPatterns) {
    // Unlike Case, the text here is the raw string value. "assets\\icon.png" holds one backslash
    // and the final "\n" is a real newline, with no JSON parsing in between.
    struct PatternCase {
        const char* pattern;
        const char* text;
        bool match;
    };
    // "assets/.." fails because the end of the string closes a segment just as a slash does.
    // "tool--x.act" fails in the half before the dot, by the same double hyphen rule as kToolId.
    const PatternCase cases[] = {
        {kToolId, "a-b", true},
        {kToolId, "0ab", true},
        {kToolId, "a--b", false},
        {kToolId, "-ab", false},
        {kToolId, "ab-", false},
        {kToolId, "Ab1", false},
        {kVersion, "1.0.0-rc.1+build.5", true},
        {kVersion, "1.0", false},
        {kVersion, "01.0.0", false},
        {kVersion, "1.0.0-01", false},
        {kIconPath, "assets/icon.png", true},
        {kIconPath, "assets/.icon.png", true},
        {kIconPath, "/assets/icon.png", false},
        {kIconPath, "assets/../icon.png", false},
        {kIconPath, "./icon.png", false},
        {kIconPath, "assets//icon.png", false},
        {kIconPath, "assets\\icon.png", false},
        {kIconPath, "c:icon.png", false},
        {kIconPath, "assets/..", false},
        {kIconPath, "assets/icon.png\n", false},
        {kActionId, "run_now-2", true},
        {kActionId, "Run", false},
        {kActionId, "2run", false},
        {kActionRef, "t.a", true},
        {kActionRef, "tool--x.act", false},
        {kPointer, "", true},
        {kPointer, "/a~1b", true},
        {kPointer, "/é/", true},
        {kPointer, "a", false},
        {kPointer, "/a~2b", false},
        {kKey, "node_1", true},
        {kKey, "1node", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_schema(c.pattern).is_valid(Json(c.text)), c.match) << c.pattern << " on " << c.text;
}

// Patterns are unescaped twice, first by JSON and then by the regex: "^\\\\s$" reaches the regex
// as a literal backslash followed by s, not as the white space class. Likewise "[\\]s]" is a set
// of a bracket and the letter s.
TEST(Schema, PatternsReadAsEcmaScript) {
    // Several rows separate ECMAScript from other regex dialects. [^] matches any character
    // including a newline, \v is the single character U+000B and not a class of line breaks, and
    // U+0085 is not white space.
    run_cases({
        {R"({"pattern":"^\\u00e9$"})", R"("é")", true},
        {R"({"pattern":"^\\u{1F600}$"})", R"("😀")", true},
        {R"({"pattern":"^.$"})", R"("😀")", true},    // one code point, not four bytes
        {R"({"pattern":"^\\d+$"})", R"("٣")", false}, // \d is ASCII only
        {R"({"pattern":"^\\p{Lu}"})", R"("Élan")", true},
        {R"({"pattern":"^a[^]b$"})", R"("a\nb")", true},
        {R"({"pattern":"^(?!.*\\.\\.)[a-z.]+$"})", R"("a..b")", false},
        {R"({"pattern":"(?<=a)b"})", R"("ab")", true},
        {R"({"pattern":"^(a)?\\1b$"})", R"("b")", true}, // an unset group matches the empty string
        {R"({"patternProperties":{"^\\d+$":{"type":"integer"}}})", R"({"12":"x"})", false},
        // \s is the ECMAScript white space set, beyond ASCII; \S its complement.
        {R"({"pattern":"^\\s+$"})", R"("\u00a0\u3000\u2028\ufeff \t")", true},
        {R"({"pattern":"^\\s$"})", R"("\u0085")", false},
        {R"({"pattern":"^[a\\s]+$"})", R"("a\u00a0a")", true},
        {R"({"pattern":"^[^\\s]+$"})", R"("a\u2009")", false},
        {R"({"pattern":"^\\S+$"})", R"("a\u00a0a")", false},
        {R"({"pattern":"^\\S+$"})", R"("é😀")", true},
        {R"({"pattern":"^[\\]s]+$"})", R"("]s")", true},
        {R"({"pattern":"^\\\\s$"})", R"("\\s")", true},
        {R"({"pattern":"^\\v$"})", R"("\u000b")", true},
        {R"({"pattern":"^[\\v]$"})", R"("\n")", false},
    });
}

// The byte 0xff cannot occur in UTF-8. Keywords that have to read characters reject such a string,
// while type only asks what kind of value it is.
TEST(Schema, TextThatIsNotUtf8FailsLengthAndPattern) {
    // Built from a std::string so that the value reaches is_valid without passing through the
    // parser.
    const Json bad = std::string("ab\xff");
    // Three bytes are well under 10, so the rejection comes from the encoding and not from the
    // length. In the next check an "a" is present, so a bytewise search would have matched.
    EXPECT_FALSE(schema(R"({"maxLength":10})").is_valid(bad));
    EXPECT_FALSE(schema(R"({"pattern":"a"})").is_valid(bad));
    EXPECT_TRUE(schema(R"({"type":"string"})").is_valid(bad));
}

// oneOf has to know that no second branch matches, so a node may be tried against all three kinds.
// If each try walked the children even when the type const differs, the leaf under 32 parents
// would be visited 3^32 times.
TEST(Schema, RecursiveOneOfTreeStaysLinear) {
    // The shape of the UI schema: every node is one of several kinds told apart by a `const`, and
    // children refer back to the node definition.
    auto compiled = schema(R"({
      "$schema":"https://json-schema.org/draft/2020-12/schema", "$ref":"#/$defs/node",
      "$defs":{"node":{"oneOf":[
        {"type":"object","required":["type","key","props","children"],"additionalProperties":false,
         "properties":{"type":{"const":"column"},"key":{"type":"string","pattern":"^[A-Za-z][A-Za-z0-9_-]*$"},
                       "props":{"type":"object","additionalProperties":false,
                                "properties":{"gap":{"type":"integer","minimum":0,"maximum":32}}},
                       "children":{"type":"array","maxItems":2000,"items":{"$ref":"#/$defs/node"}}}},
        {"type":"object","required":["type","key","props","children"],"additionalProperties":false,
         "properties":{"type":{"const":"row"},"key":{"type":"string","pattern":"^[A-Za-z][A-Za-z0-9_-]*$"},
                       "props":{"type":"object","additionalProperties":false,
                                "properties":{"gap":{"type":"integer","minimum":0,"maximum":32}}},
                       "children":{"type":"array","maxItems":2000,"items":{"$ref":"#/$defs/node"}}}},
        {"type":"object","required":["type","key","props","children"],"additionalProperties":false,
         "properties":{"type":{"const":"text"},"key":{"type":"string","pattern":"^[A-Za-z][A-Za-z0-9_-]*$"},
                       "props":{"type":"object","additionalProperties":false,"required":["text"],
                                "properties":{"text":{"type":"string","minLength":1}}},
                       "children":{"type":"array","maxItems":2000,"items":{"$ref":"#/$defs/node"}}}}]},
      "event":{"type":"object"}}})");
    // 33 levels, two children per level: each level is checked once per kind, not once per path.
    Json tree = {{"type", "text"}, {"key", "leaf"}, {"props", {{"text", "x"}}}, {"children", Json::array()}};
    // Builds from the leaf outwards, so the last pass makes the root. Level 0 is a row and level
    // 31, the root, is a column.
    for (int level = 0; level < 32; ++level) {
        // The sibling goes second in its parent, which keeps the long branch at index 0 for the
        // walk further down. Its gap of 2.0 counts as an integer within 0 to 32.
        Json sibling = {{"type", "row"},
                        {"key", "s" + std::to_string(level)},
                        {"props", {{"gap", 2.0}}},
                        {"children", Json::array()}};
        // The right side is built completely, with the old tree moved into its children, before
        // the assignment replaces tree.
        tree = {{"type", level % 2 ? "column" : "row"},
                {"key", "n" + std::to_string(level)},
                {"props", Json::object()},
                {"children", Json::array({std::move(tree), std::move(sibling)})}};
    }
    EXPECT_TRUE(compiled.is_valid(tree));
    // Follows the first child down to the node without children, which is the text leaf. Emptying
    // its text breaks minLength 1 in the only kind whose const matches.
    Json* leaf = &tree;
    while (!(*leaf)["children"].empty())
        leaf = &(*leaf)["children"][0];
    (*leaf)["props"]["text"] = "";
    // One bad leaf has to fail every ancestor, since no other kind can accept a node on the path.
    EXPECT_FALSE(compiled.is_valid(tree));
}

// 9007199254740993 is 2^53 + 1 and becomes 9007199254740992 when rounded to a double, so the two
// differ only if integers are compared exactly. An empty enum compiles and accepts nothing.
TEST(Schema, TypeConstEnum) {
    run_cases({
        {R"({"type":"string"})", R"("x")", true},
        {R"({"type":"string"})", "1", false},
        {R"({"type":["null","boolean"]})", "null", true},
        {R"({"type":["null","boolean"]})", "false", true},
        {R"({"type":["null","boolean"]})", "0", false},
        {R"({"type":"number"})", "1", true},
        {R"({"type":"object"})", "[]", false},
        {R"({"type":"array"})", "[]", true},
        // Numbers compare by value here (unlike json_equal): 1 equals 1.0.
        {R"({"const":1})", "1.0", true},
        {R"({"const":"1.0"})", "1.0", false},
        {R"({"const":{"a":[1,{"b":null}]}})", R"({"a":[1.0,{"b":null}]})", true},
        {R"({"const":{"a":[1,{"b":null}]}})", R"({"a":[1,{"b":false}]})", false},
        {R"({"const":[1,2]})", "[2,1]", false},
        {R"({"enum":["a",2,null]})", "2.0", true},
        {R"({"enum":["a",2,null]})", R"("b")", false},
        {R"({"enum":[]})", "null", false},
        {R"({"const":18446744073709551615})", "18446744073709551615", true},
        {R"({"const":9007199254740993})", "9007199254740992", false},
        {"true", "{}", true},
        {"false", "null", false},
    });
}

// Object keywords ignore other kinds of value, so [1] passes a properties schema.
// additionalProperties applies only to names that neither properties nor patternProperties covers:
// "x_a" with a string value fails by its pattern's schema, while "y" fails as an extra name.
TEST(Schema, ObjectKeywords) {
    run_cases({
        {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":1,"b":"x"})", true},
        {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":"x"})", false},
        {R"({"properties":{"a":{"type":"integer"}}})", "[1]", true},
        {R"({"required":["a","b"]})", R"({"a":1,"b":2})", true},
        {R"({"required":["a","b"]})", R"({"a":1})", false},
        {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1})", true},
        {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})", false},
        {R"({"additionalProperties":{"type":"string"}})", R"({"a":"x"})", true},
        {R"({"additionalProperties":{"type":"string"}})", R"({"a":1})", false},
        {R"({"patternProperties":{"^x_":{"type":"integer"}},"additionalProperties":false})", R"({"x_a":1})",
         true},
        {R"({"patternProperties":{"^x_":{"type":"integer"}},"additionalProperties":false})", R"({"x_a":"1"})",
         false},
        {R"({"patternProperties":{"^x_":{"type":"integer"}},"additionalProperties":false})", R"({"y":1})",
         false},
        {R"({"propertyNames":{"maxLength":2}})", R"({"ab":1})", true},
        {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", false},
        {R"({"propertyNames":{"pattern":"^/"}})", R"({"/a":1,"b":2})", false},
        {R"({"minProperties":1,"maxProperties":2})", "{}", false},
        {R"({"minProperties":1,"maxProperties":2})", R"({"a":1,"b":2})", true},
        {R"({"minProperties":1,"maxProperties":2})", R"({"a":1,"b":2,"c":3})", false},
        {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
        {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1,"b":1})", true},
        {R"({"dependentRequired":{"a":["b"]}})", R"({"c":1})", true},
        {R"({"dependentSchemas":{"a":{"required":["b"]}}})", R"({"a":1})", false},
    });
}

// items starts after the prefix, so ["a",1,2] tests only 1 and 2 as integers. contains needs one
// match unless minContains says otherwise, and with 0 even an empty array passes.
TEST(Schema, ArrayKeywords) {
    // Uniqueness uses the same equality by value as const, also inside nested objects. In the
    // twelve item row, 0 and 0.0 stand at opposite ends, so comparing neighbours would miss them.
    run_cases({
        {R"({"items":{"type":"integer"}})", "[1,2,3]", true},
        {R"({"items":{"type":"integer"}})", R"([1,"2"])", false},
        {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"(["a",1,2])", true},
        {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"([1])", false},
        {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a","b"])", false},
        {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a"])", true},
        {R"({"contains":{"const":2}})", "[1,2]", true},
        {R"({"contains":{"const":2}})", "[1,3]", false},
        {R"({"contains":{"const":2},"minContains":2})", "[2,1,2]", true},
        {R"({"contains":{"const":2},"maxContains":1})", "[2,1,2]", false},
        {R"({"contains":{"const":2},"minContains":0})", "[]", true},
        {R"({"minItems":1,"maxItems":2})", "[]", false},
        {R"({"minItems":1,"maxItems":2})", "[1,2]", true},
        {R"({"minItems":1,"maxItems":2})", "[1,2,3]", false},
        {R"({"uniqueItems":true})", R"(["a","b"])", true},
        {R"({"uniqueItems":true})", R"(["a","a"])", false},
        {R"({"uniqueItems":true})", "[1,1.0]", false},
        {R"({"uniqueItems":true})", R"([{"a":[1]},{"a":[1.0]}])", false},
        {R"({"uniqueItems":true})", "[0,1,2,3,4,5,6,7,8,9,10,11]", true},
        {R"({"uniqueItems":true})", "[0,1,2,3,4,5,6,7,8,9,10,0.0]", false},
        {R"({"uniqueItems":false})", "[1,1]", true},
    });
}

// As a double, 18446744073709551615 rounds up to 18446744073709551616 and would wrongly meet that
// minimum. Likewise 9007199254740993 is a multiple of 3 and odd, but its rounded neighbour is even
// and not a multiple of 3.
TEST(Schema, NumberKeywordsAreExact) {
    // multipleOf works on the decimal value: 0.0075 / 0.0001 is 75, while 0.00751 gives 75.1. In
    // doubles 0.3 / 0.1 falls just short of 3, and 1e308 / 0.5 overflows to infinity, yet both
    // have to pass.
    run_cases({
        {R"({"minimum":1,"maximum":3})", "1", true},
        {R"({"minimum":1,"maximum":3})", "3.0", true},
        {R"({"minimum":1,"maximum":3})", "0.999", false},
        {R"({"minimum":1,"maximum":3})", "3.0001", false},
        {R"({"exclusiveMinimum":1})", "1", false},
        {R"({"exclusiveMinimum":1})", "1.5", true},
        {R"({"exclusiveMaximum":1})", "1.0", false},
        // Large integers are not rounded through a double.
        {R"({"maximum":9007199254740991})", "9007199254740991", true},
        {R"({"maximum":9007199254740991})", "9007199254740992", false},
        {R"({"maximum":9007199254740991})", "9007199254740992.0", false},
        {R"({"minimum":-9007199254740991})", "-9007199254740992", false},
        {R"({"exclusiveMaximum":9223372036854775807})", "9223372036854775808", false},
        {R"({"minimum":18446744073709551616.0})", "18446744073709551615", false},
        {R"({"maximum":-9223372036854775808})", "-9223372036854775808", true},
        {R"({"multipleOf":3})", "9007199254740993", true},
        {R"({"multipleOf":2})", "9007199254740993", false},
        {R"({"multipleOf":0.0001})", "0.0075", true},
        {R"({"multipleOf":0.0001})", "0.00751", false},
        {R"({"multipleOf":0.1})", "0.3", true},
        {R"({"multipleOf":1.5})", "4.5", true},
        {R"({"multipleOf":1.5})", "4", false},
        {R"({"type":"integer","multipleOf":0.5})", "1e308", true},
        {R"({"minimum":5})", R"("1")", true},
    });
}

// oneOf wants exactly one match. With integer and minimum 2 as branches, 1 matches only the first,
// 3 matches both and 1.5 matches neither. A then without an if is ignored.
TEST(Schema, Combinators) {
    // In a reference, %20 stands for a space, ~1 for a slash and ~0 for a tilde, and a number can
    // index an array as in "#/prefixItems/0". Recursion through "#" follows the instance and ends
    // at its empty arrays.
    run_cases({
        {R"({"allOf":[{"minimum":1},{"maximum":2}]})", "1.5", true},
        {R"({"allOf":[{"minimum":1},{"maximum":2}]})", "3", false},
        {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "null", true},
        {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1", false},
        {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1", true},
        {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "3", false},
        {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1.5", false},
        {R"({"not":{"type":"string"}})", "1", true},
        {R"({"not":{"type":"string"}})", R"("a")", false},
        {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"null"}})", R"("ab")", true},
        {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"null"}})", R"("a")", false},
        {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"null"}})", "null", true},
        {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"null"}})", "1", false},
        {R"({"then":false})", "1", true},
        // $ref sits beside other keywords and both apply.
        {R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":1})", R"("ab")", false},
        // Pointer escapes and percent-encoding.
        {R"({"$defs":{"a/b":{"type":"integer"},"c~d":{"type":"string"},"e f":{"const":1}},
             "properties":{"x":{"$ref":"#/$defs/a~1b"},"y":{"$ref":"#/$defs/c~0d"},"z":{"$ref":"#/$defs/e%20f"}}})",
         R"({"x":1,"y":"s","z":1.0})", true},
        {R"({"$defs":{"a/b":{"type":"integer"}},"properties":{"x":{"$ref":"#/$defs/a~1b"}}})", R"({"x":"1"})",
         false},
        {R"({"definitions":{"n":{"type":"null"}},"items":{"$ref":"#/definitions/n"}})", "[null,1]", false},
        {R"({"prefixItems":[{"type":"integer"}],"items":{"$ref":"#/prefixItems/0"}})", "[1,2]", true},
        // Recursion through "#".
        {R"({"type":"array","items":{"$ref":"#"}})", "[[],[[]]]", true},
        {R"({"type":"array","items":{"$ref":"#"}})", "[[],[1]]", false},
        // Annotations and unknown keywords decide nothing.
        {R"({"title":"t","description":"d","default":5,"examples":[1],"format":"email","$comment":"c",
             "deprecated":true,"readOnly":true,"writeOnly":true,"contentMediaType":"text/plain","x-custom":{}})",
         R"("not an email")", true},
    });
}

// Problems surface at compile time, before any instance is seen. Besides malformed keywords this
// covers features that a standard schema may use but compile turns down, such as
// unevaluatedProperties, $dynamicRef, anchors, a nested $id and references to other documents.
TEST(Schema, RefusesWhatItCannotHonour) {
    // Every entry is well-formed JSON, so the refusal has to come from compile. Text that failed
    // to parse would be reported by json as a failure of its own.
    const char* bad[] = {
        R"(1)",
        R"("string")",
        R"({"type":"text"})",
        R"({"type":[]})",
        R"({"type":["string","string"]})",
        R"({"type":1})",
        R"({"pattern":"("})",
        R"({"pattern":"[a-"})",
        R"({"patternProperties":{"(":{}}})",
        R"({"pattern":1})",
        R"({"minLength":-1})",
        R"({"maxLength":1.5})",
        R"({"maxItems":"2"})",
        R"({"minimum":"1"})",
        R"({"multipleOf":0})",
        R"({"multipleOf":-2})",
        R"({"required":"a"})",
        R"({"required":["a","a"]})",
        R"({"required":[1]})",
        R"({"enum":"a"})",
        R"({"items":[{}]})",
        R"({"prefixItems":[]})",
        R"({"allOf":[]})",
        R"({"anyOf":{}})",
        R"({"oneOf":[1]})",
        R"({"not":1})",
        R"({"properties":{"a":1}})",
        R"({"properties":[]})",
        R"({"additionalProperties":"no"})",
        R"({"uniqueItems":"yes"})",
        R"({"$ref":"#/$defs/missing"})",
        R"({"$ref":"other.json#/a"})",
        R"({"$ref":"#anchor"})",
        R"({"$ref":"#/$defs/a~2"})",
        R"({"$ref":"#/$defs/%zz"})",
        R"({"$defs":{"a":1},"$ref":"#/$defs/a"})",
        R"({"$ref":1})",
        R"({"$defs":{"a":{"pattern":"("}}})",
        R"({"$schema":"http://json-schema.org/draft-07/schema#"})",
        R"({"properties":{"a":{"$id":"inner"}}})",
        R"({"unevaluatedProperties":false})",
        R"({"$dynamicRef":"#meta"})",
        R"({"dependentRequired":{"a":"b"}})",
    };
    for (const char* text : bad)
        EXPECT_FALSE(CompiledSchema::compile(json(text))) << text;
    // A bad `type` in an unused `$defs` entry is still a bad schema.
    EXPECT_FALSE(CompiledSchema::compile(json(R"({"$defs":{"x":{"type":"texte"}}})")));
    // An $id is accepted at the root, unlike the nested one in the list, and a count written as
    // 2.0 is good because its fraction is zero.
    EXPECT_TRUE(CompiledSchema::compile(json(R"({"$id":"https://example.org/s","minLength":2.0})")));
}

namespace {

// Nested arrays built without recursion: [[[...]]] `levels` deep, `leaf` innermost.
Json nested_arrays(std::size_t levels, Json leaf = Json::array()) {
    // The default leaf is itself an array, so two levels give [[[]]], one bracket pair more than
    // the count, while two levels around the number 1 give [[1]].
    Json v = std::move(leaf);
    for (std::size_t i = 0; i < levels; ++i) {
        Json outer = Json::array();
        // Moving hands over the tree built so far. A copy on each pass would walk the whole depth
        // again and make the work quadratic.
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

// The result holds whole units only and may overshoot: "0a." with 4 bytes gives "0a.0a.", 6 bytes.
// The extra unit in reserve covers that.
std::string repeat(std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    // The unit must not be empty, or the size would never grow and the loop would not end.
    while (out.size() < bytes)
        out += unit;
    return out;
}

} // namespace

// Each body begins in a way that suits at least one pattern, or repeats its separators, and is
// then spoiled. None may match any of the ten patterns, and no pairing may crash or run on without
// end.
TEST(SchemaHostile, MebibyteStringsAgainstEveryEmbeddedPattern) {
    constexpr std::size_t kMiB = 1 << 20;
    const char* patterns[] = {kToolId,    kVersion, kIconPath, kActionId,  kKey,
                              kActionRef, kPointer, kSha256,   kRequestId, kR2Key};
    // Shapes that drive backtracking: long runs that fail at the very end, alternations, separators.
    const std::string bodies[] = {
        repeat("a", kMiB) + "!",
        repeat("a-", kMiB) + "!",
        "1.0.0-" + repeat("a", kMiB) + "!",
        "1.0.0-" + repeat("0a.", kMiB) + "+",
        "1.0.0+" + repeat("a.", kMiB) + "..",
        repeat("a/", kMiB) + "..",
        repeat("a/.", kMiB) + "\\",
        "/" + repeat("a~0", kMiB) + "~",
        repeat("/", kMiB) + "~2",
        "tools/a/" + repeat("b", kMiB) + "/x.tool:",
        repeat("0", kMiB) + "\n",
        repeat("\xc3\xa9", kMiB) + "\xff", // invalid UTF-8 at the end
    };
    // One compiled schema serves all twelve bodies, so a check that gave up on one body must not
    // affect the next.
    for (const char* pattern : patterns) {
        auto compiled = pattern_schema(pattern);
        // The message shows only the first 12 and last 4 bytes, enough to recognise a body without
        // printing a mebibyte. Every body is longer than 4 bytes, so the subtraction cannot wrap.
        for (const auto& body : bodies)
            EXPECT_FALSE(compiled.is_valid(Json(body)))
                << pattern << " on " << body.substr(0, 12) << "..." << body.substr(body.size() - 4);
    }
    // Long subjects that do match still match.
    EXPECT_TRUE(pattern_schema(kToolId).is_valid(Json(repeat("a", kMiB))));
    // Repeating "a/b" gives "a/ba/ba/b", which has neither a double slash nor a dot segment, so
    // the lookaheads scan the full length and find nothing.
    EXPECT_TRUE(pattern_schema(kIconPath).is_valid(Json(repeat("a/b", kMiB))));
    // 64 KiB of this 4 byte unit is 16384 pointer tokens, each one a pass through the outer group.
    EXPECT_TRUE(pattern_schema(kPointer).is_valid(Json(repeat("/a~1", 64 * 1024))));
    // Catastrophic backtracking ends at the match limit and counts as a mismatch.
    EXPECT_FALSE(pattern_schema("^(a+)+$").is_valid(Json(repeat("a", 4096) + "!")));
    // The subject has no y, so no match exists, but the runs of x can be split in a vast number of
    // ways from every starting position.
    EXPECT_FALSE(pattern_schema("(x+x+)+y").is_valid(Json(repeat("x", kMiB))));
}

// Depth matters only to a schema that follows it down. A recursive one gives up and reports
// invalid, while type and minItems look at the outermost array alone and still accept.
TEST(SchemaHostile, DeepInstancesAreInvalidNotFatal) {
    const Json deep = nested_arrays(100'000);
    EXPECT_FALSE(schema(R"({"items":{"$ref":"#"}})").is_valid(deep));
    EXPECT_FALSE(schema(R"({"not":{"items":{"$ref":"#"}}})").is_valid(deep));
    EXPECT_TRUE(schema(R"({"type":"array","minItems":1})").is_valid(deep));
    // The comparison ends at the second level, where the constant has an empty array and the
    // instance does not, so the remaining depth is never reached.
    EXPECT_FALSE(schema(R"({"const":[[]]})").is_valid(deep));
    EXPECT_FALSE(schema(R"({"enum":[[[[]]],1]})").is_valid(deep));

    // The two pairs differ only in the innermost value, so equality has to walk all 100,000 levels
    // without exhausting the stack. The second pair is expected to be valid, so giving up on depth
    // is not enough here.
    Json pair_same = Json::array({nested_arrays(100'000), nested_arrays(100'000)});
    Json pair_different = Json::array({nested_arrays(100'000), nested_arrays(100'000, Json(1))});
    EXPECT_FALSE(schema(R"({"uniqueItems":true})").is_valid(pair_same));
    EXPECT_TRUE(schema(R"({"uniqueItems":true})").is_valid(pair_different));

    // Legitimate recursion well inside the bound still works.
    EXPECT_TRUE(schema(R"({"type":"array","items":{"$ref":"#"}})").is_valid(nested_arrays(200)));
}

// These references come back to the same instance without stepping into it, so the data never ends
// the recursion. With "not" pointing at itself neither verdict would be consistent, and invalid is
// the required one.
TEST(SchemaHostile, ReferenceCyclesNeitherCrashNorHang) {
    const char* cycles[] = {
        R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
        R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
        R"({"$ref":"#"})",
        R"({"not":{"$ref":"#"}})",
        R"({"anyOf":[{"$ref":"#"},{"$ref":"#"}]})",
        R"({"oneOf":[{"not":{"$ref":"#"}},{"$ref":"#"}]})",
    };
    // The schemas have to compile, since schema aborts otherwise: a cycle shows itself only during
    // validation. The two instances differ in kind to show that the verdict does not depend on it.
    for (const char* text : cycles) {
        auto compiled = schema(text);
        EXPECT_FALSE(compiled.is_valid(json("1"))) << text;
        EXPECT_FALSE(compiled.is_valid(json(R"({"a":[1]})"))) << text;
    }
}

// The correct answer is invalid as well, because the chain ends in false. What the test really
// shows is that the call returns in reasonable time.
TEST(SchemaHostile, ExponentialFanOutEndsAsInvalid) {
    // 60 definitions, each trying the next one twice: 2^60 paths without the step budget.
    Json defs = Json::object();
    for (int i = 0; i < 60; ++i) {
        const std::string next = "#/$defs/a" + std::to_string(i + 1);
        defs["a" + std::to_string(i)] = {{"anyOf", {{{"$ref", next}, {"minimum", 0}}, {{"$ref", next}}}}};
    }
    // With false at the end both branches fail at every level, so anyOf never stops early. The
    // entry is also needed to compile, as the reference from a59 would otherwise point at nothing.
    defs["a60"] = false;
    auto compiled = CompiledSchema::compile(Json{{"$defs", defs}, {"$ref", "#/$defs/a0"}});
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(compiled->is_valid(Json(1)));
}

// Nesting is limited in plain data under const and enum too, not only in subschemas, so all three
// documents are refused.
TEST(SchemaHostile, DeepSchemaDocumentIsRefused) {
    // The innermost schema is true and each pass wraps it in one more "not", giving 100,000 nested
    // schemas.
    Json deep = true;
    for (int i = 0; i < 100'000; ++i)
        deep = Json{{"not", std::move(deep)}};
    EXPECT_FALSE(CompiledSchema::compile(deep));
    EXPECT_FALSE(CompiledSchema::compile(Json{{"const", nested_arrays(100'000)}}));
    EXPECT_FALSE(CompiledSchema::compile(Json{{"enum", Json::array({nested_arrays(100'000)})}}));
}

// All threads call is_valid on the same object without a lock, so validation must not keep
// unguarded scratch state in the compiled schema.
TEST(Schema, OneCompiledSchemaServesSeveralThreads) {
    auto compiled = schema(R"({"type":"object","required":["id","tags"],
        "properties":{"id":{"type":"string","pattern":"^[a-z0-9]+(?:-[a-z0-9]+)*$","maxLength":64},
                      "tags":{"type":"array","uniqueItems":true,"items":{"type":"string","minLength":1}}}})");
    // Each instance exercises a different path: the good one compares ten distinct tags, the
    // second breaks the pattern with capitals, and the third has a duplicate tag.
    const Json good = json(R"({"id":"my-tool","tags":["a","b","c","d","e","f","g","h","i","j"]})");
    const Json bad_id = json(R"({"id":"My-Tool","tags":[]})");
    const Json bad_tags = json(R"({"id":"tool","tags":["a","a"]})");
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the elements never move. Each thread writes only its own
    // slot, which makes a lock unnecessary.
    std::vector<int> failures(8, 0);
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, so the threads have to be joined before these locals go out of scope.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // When all is well the conditions do not cut short, so each pass makes three checks,
            // 6000 per thread and 48000 in total.
            for (int i = 0; i < 2000; ++i)
                if (!compiled.is_valid(good) || compiled.is_valid(bad_id) || compiled.is_valid(bad_tags))
                    ++failures[t];
        });
    // Joining comes before the counters are read, as it makes each thread's writes visible here
    // and ends the concurrent access.
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}
