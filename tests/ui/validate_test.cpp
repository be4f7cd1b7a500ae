/*
 * Exercises the UI tree validator, the stateful UiTreeChecker and the event schema with trees
 * built just inside and just outside their limits. Small builders produce the trees, outcome()
 * reduces a result to "ok" or the name of its error, and tables compare that name with the
 * expected one. Two of the tables and the sequence at the end go through checked(), which asks
 * both the one-off check and a checker shared by the whole table, and demands the same answer. Row
 * order matters there, since what the checker saw earlier is part of the test. The expected names
 * also pin down which failure wins when a tree has several.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json.hpp"
#include "ui/ui_schema.hpp"
#include "ui/validate.hpp"

using namespace nembra;
using common::Json;
using ui::UiTreeError;

namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value. Text that does not parse marks the test failed and the caller goes on with a
// default Json.
Json parse(std::string_view text) {
    auto v = common::parse_strict(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// Fills in the four members a node needs but checks none of them, so tests can also build bad
// nodes, such as type "blink" or a malformed key.
Json node(std::string type, std::string key, Json props = Json::object(), Json children = Json::array()) {
    return Json{{"type", std::move(type)},
                {"key", std::move(key)},
                {"props", std::move(props)},
                {"children", std::move(children)}};
}

// The smallest text node the schema accepts: `text` is required to be a string, so it cannot be
// left out.
Json text_node(std::string key) {
    return node("text", std::move(key), {{"text", "x"}});
}

// A column holding `count` text children.
Json wide(std::string key, std::size_t count, std::string prefix) {
    // The column counts as a node too: a count of 1999 gives a tree of 2000 nodes. The prefix
    // keeps the children's keys distinct, so that a repeated key does not hide the limit under
    // test.
    Json children = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        children.push_back(text_node(prefix + std::to_string(i)));
    return node("column", std::move(key), Json::object(), std::move(children));
}

// A chain of nodes whose deepest node sits at node depth `depth`.
Json chain(std::size_t depth) {
    // Built from the bottom up, with the root n0 at depth 0. chain(2) starts with text n2, wraps
    // it in column n1, then in n0. The keys differ, so depth is the only thing that can fail.
    Json n = text_node("n" + std::to_string(depth));
    // The test-then-decrement form lets an unsigned counter reach 0: the body sees depth-1 down to
    // 0, and is skipped altogether for chain(0).
    for (std::size_t d = depth; d-- > 0;)
        n = node("column", "n" + std::to_string(d), Json::object(), Json::array({n}));
    return n;
}

// A text node whose `text` is arrays nested so that the deepest value of the tree is at `depth`.
Json nested_value(std::size_t depth) {
    // The tree's root object is at value depth 0, `props` at 1 and the value of `text` at 2, hence
    // the loop starting at 2. For depth 4 it wraps the 0 in two arrays, which puts it at depth 4.
    Json v = 0;
    for (std::size_t i = 2; i < depth; ++i)
        v = Json::array({std::move(v)});
    return node("text", "k", {{"text", std::move(v)}});
}

// Turning results into names lets the tables hold plain strings and makes a failed comparison
// readable.
std::string outcome(const std::expected<Json, UiTreeError>& r) {
    if (r) return "ok";
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when UiTreeError grows. The "?" below answers for a value that matches none of the
    // cases.
    switch (r.error()) {
    case UiTreeError::Limit:
        return "Limit";
    case UiTreeError::Schema:
        return "Schema";
    case UiTreeError::DuplicateKey:
        return "DuplicateKey";
    case UiTreeError::ChartMismatch:
        return "ChartMismatch";
    }
    return "?";
}

// Overload for checks that return no tree. It rewraps the error in the other result type, so that
// the names are spelled in one place only.
std::string outcome(const std::expected<void, UiTreeError>& r) {
    if (r) return "ok";
    return outcome(std::expected<Json, UiTreeError>(std::unexpected(r.error())));
}

// The full check's answer, after making sure a checker that has seen the trees before gives the same.
std::string checked(ui::UiTreeChecker& checker, const Json& tree) {
    // The one-off check has no memory of earlier trees, which makes its answer the reference for
    // the checker's.
    const std::string full = outcome(ui::check_ui_tree(tree));
    // The checker takes a shared pointer to a const tree, so it is given a copy of its own and the
    // caller's tree stays as it was. The message is cut to 200 characters because some trees are
    // close to the byte limit.
    EXPECT_EQ(outcome(checker.check(std::make_shared<const Json>(tree))), full) << tree.dump().substr(0, 200);
    return full;
}

// One valid node of each of the 17 kinds, the root column included. It also shows what is allowed:
// a table column may reuse the node key "root", and `active_key` may name no child.
// CheckerFollowsTreesInTurn reaches into it by position (2 is the card, 3 the heading, 12 the
// chart), so reordering the children breaks that test.
const char* const every_kind = R"({"type":"column","key":"root","props":{"gap":8},"children":[
  {"type":"row","key":"r","props":{"gap":0},"children":[]},
  {"type":"grid","key":"g","props":{"columns":12},"children":[]},
  {"type":"card","key":"c","props":{"title":"Carte"},"children":[{"type":"text","key":"t","props":{"text":"é"},"children":[]}]},
  {"type":"heading","key":"h","props":{"text":"Titre","level":6},"children":[]},
  {"type":"button","key":"b","props":{"label":"L","aria_label":"A","disabled":false,"text":"Go"},"children":[]},
  {"type":"input","key":"i","props":{"label":"L","aria_label":"A","disabled":true,"value":"","placeholder":"p","input_type":"email"},"children":[]},
  {"type":"textarea","key":"ta","props":{"label":"L","value":"v"},"children":[]},
  {"type":"select","key":"s","props":{"label":"L","value":"","options":[{"label":"One","value":"1"}]},"children":[]},
  {"type":"checkbox","key":"cb","props":{"label":"L","checked":false},"children":[]},
  {"type":"table","key":"tb","props":{"columns":[{"key":"root","label":"Root"}],"rows":[{"root":1,"x":null,"y":"s","z":true}]},"children":[]},
  {"type":"progress","key":"p","props":{"label":"L","value":99.5},"children":[]},
  {"type":"alert","key":"al","props":{"text":"Attention","severity":"warning"},"children":[]},
  {"type":"svg-chart","key":"ch","props":{"kind":"line","labels":["a","b"],"series":[{"label":"S","values":[-9007199254740991,9007199254740991]}]},"children":[]},
  {"type":"toolbar","key":"tool","props":{},"children":[]},
  {"type":"tabs","key":"tabs","props":{"active_key":"nowhere"},"children":[{"type":"text","key":"x","props":{"text":"x"},"children":[]}]}
]})";

} // namespace

// The validator hands back a tree on success. The input is passed as an lvalue so that it is still
// there to compare with.
TEST(UiTreeValidation, EveryKindPassesUnchanged) {
    const Json tree = parse(every_kind);
    auto r = ui::validate_ui_tree(tree);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_TRUE(common::json_equal(*r, tree));
}

// Pairs of trees one step apart fix each limit: 2000 nodes, node depth 32 and value depth 128 are
// still within it.
TEST(UiTreeValidation, LimitsAtTheirBoundaries) {
    struct Case {
        const char* name;
        Json tree;
        const char* expected;
    };
    // Breaks the limit and the schema at once: 2001 nodes, one of them of an unknown type. "Limit"
    // is expected, so the count must be settled before types are looked at.
    Json broken_wide = wide("root", 2000, "t");
    broken_wide["children"][5]["type"] = "blink";
    // Value depth 128 expects "Schema", not "ok": nested arrays are no valid `text`, and getting
    // as far as that complaint shows that the depth itself was accepted. At 129 the limit answers
    // first.
    Case cases[] = {
        {"2000 nodes", wide("root", 1999, "t"), "ok"},
        {"2001 nodes", wide("root", 2000, "t"), "Limit"},
        {"2001 nodes, schema broken too", broken_wide, "Limit"},
        {"node depth 32", chain(32), "ok"},
        {"node depth 33", chain(33), "Limit"},
        {"value depth 128", nested_value(128), "Schema"},
        {"value depth 129", nested_value(129), "Limit"},
        {"value depth 100000", nested_value(100000), "Limit"},
    };
    // Moved in: copying a value nested 100,000 deep would recurse as deep on the test's own stack.
    for (auto& c : cases)
        EXPECT_EQ(outcome(ui::validate_ui_tree(std::move(c.tree))), c.expected) << c.name;
}

TEST(UiTreeValidation, CompactSizeBoundary) {
    Json tree = node("textarea", "t", {{"label", "L"}, {"value", ""}});
    // Size of the tree with an empty value. A plain 'a' needs no escaping and adds exactly one
    // byte, so the limit minus this overhead is the number of letters that fills the tree to the
    // last byte. The subtraction is unsigned and relies on the overhead being below the limit.
    const std::size_t overhead = *common::compact_size(tree);
    tree["props"]["value"] = std::string(ui::kMaxTreeBytes - overhead, 'a');
    // Confirms the arithmetic before relying on it; otherwise the two checks that follow might not
    // straddle the limit.
    ASSERT_EQ(*common::compact_size(tree), ui::kMaxTreeBytes);
    EXPECT_EQ(outcome(ui::validate_ui_tree(tree)), "ok");
    tree["props"]["value"] = std::string(ui::kMaxTreeBytes - overhead + 1, 'a');
    EXPECT_EQ(outcome(ui::validate_ui_tree(tree)), "Limit");
    // Characters, not bytes, bound a string: 10,000 two-byte characters are a valid text.
    std::string accents;
    // The é takes two bytes in UTF-8, so this makes 20,000 bytes but 10,000 characters. A byte
    // count would reject it.
    for (int i = 0; i < 10000; ++i)
        accents += "é";
    EXPECT_EQ(outcome(ui::validate_ui_tree(node("text", "t", {{"text", accents}}))), "ok");
    EXPECT_EQ(outcome(ui::validate_ui_tree(node("text", "t", {{"text", accents + "é"}}))), "Schema");
    // A tree the writer cannot write (a string that is not UTF-8) is a schema failure, not a crash.
    EXPECT_EQ(outcome(ui::validate_ui_tree(node("text", "t", {{"text", "\xff"}}))), "Schema");
}

TEST(UiTreeValidation, KeysAndPassOrder) {
    // A repeated key is found before the schema is consulted.
    Json dup = node("column", "a", Json::object(), Json::array({node("blink", "a")}));
    // The child is wrong twice, with an unknown type and its parent's key "a"; the answer shows
    // which pass runs first.
    EXPECT_EQ(outcome(ui::validate_ui_tree(dup)), "DuplicateKey");
    // Last child first: a repeat in the last child is met before the node count runs out...
    Json late =
        node("column", "root", Json::object(), Json::array({wide("big", 1999, "t"), text_node("root")}));
    // The tree has 2002 nodes, so it is over the limit as well. Taking the last child first, the
    // walk meets the second "root" as its second node, long before the count passes 2000.
    EXPECT_EQ(outcome(ui::validate_ui_tree(late)), "DuplicateKey");
    // ...while in the first child it is met only after it.
    Json early =
        node("column", "root", Json::object(), Json::array({text_node("root"), wide("big", 1999, "t")}));
    // Here the walk enters "big" first: root, "big" and 1998 texts make 2000 nodes, and the last
    // text is number 2001. The limit is hit before the repeated "root" is reached.
    EXPECT_EQ(outcome(ui::validate_ui_tree(early)), "Limit");
}

// Raw JSON rather than node(), so that members can be missing, added or of the wrong type, and the
// root need not be an object.
TEST(UiTreeValidation, SchemaCases) {
    struct Case {
        const char* tree;
        const char* expected;
    };
    // Some rows are easy to misread. 8.0 is accepted as a `gap` because its value is whole. The
    // two long keys differ by a single letter and straddle the maximum length. The key ending in
    // an escaped newline is there because `$` in some regex engines also matches before a final
    // newline. One label against two values is a ChartMismatch, whereas 2^53 as a value is already
    // refused by the schema.
    const Case cases[] = {
        {R"([])", "Schema"},
        {R"("column")", "Schema"},
        {R"({"type":"blink","key":"a","props":{},"children":[]})", "Schema"},
        {R"({"type":"column","key":"a","props":{}})", "Schema"},
        {R"({"type":"column","key":"a","children":[]})", "Schema"},
        {R"({"type":"column","key":"a","props":{},"children":[],"x":1})", "Schema"},
        {R"({"type":"column","key":"a","props":{"title":"x"},"children":[]})", "Schema"},
        {R"({"type":"column","key":"a","props":{"gap":33},"children":[]})", "Schema"},
        {R"({"type":"column","key":"a","props":{"gap":8.0},"children":[]})", "ok"},
        {R"({"type":"column","key":"a","props":{},"children":[1]})", "Schema"},
        {R"({"type":"column","key":"1a","props":{},"children":[]})", "Schema"},
        {R"({"type":"column","key":"a.b","props":{},"children":[]})", "Schema"},
        {R"({"type":"column","key":"","props":{},"children":[]})", "Schema"},
        {R"({"type":"column","key":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","props":{},"children":[]})",
         "ok"},
        {R"({"type":"column","key":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","props":{},"children":[]})",
         "Schema"},
        {R"({"type":"column","key":"a\n","props":{},"children":[]})", "Schema"},
        {R"({"type":"input","key":"a","props":{"label":"L","value":""},"children":[]})", "ok"},
        {R"({"type":"input","key":"a","props":{"label":"L","input_type":"password"},"children":[]})",
         "Schema"},
        {R"({"type":"button","key":"a","props":{"text":""},"children":[]})", "Schema"},
        {R"({"type":"heading","key":"a","props":{"text":"x"},"children":[]})", "Schema"},
        {R"({"type":"select","key":"a","props":{"label":"L","options":[{"label":"x","value":"x","extra":1}]},"children":[]})",
         "Schema"},
        {R"({"type":"table","key":"a","props":{"columns":[],"rows":[{"a":[1]}]},"children":[]})", "Schema"},
        {R"({"type":"progress","key":"a","props":{"label":"L","value":100.5},"children":[]})", "Schema"},
        {R"({"type":"svg-chart","key":"a","props":{"kind":"bar","labels":[],"series":[{"label":"S","values":[]}]},"children":[]})",
         "ok"},
        {R"({"type":"svg-chart","key":"a","props":{"kind":"bar","labels":["x"],"series":[{"label":"S","values":[1,2]}]},"children":[]})",
         "ChartMismatch"},
        {R"({"type":"svg-chart","key":"a","props":{"kind":"bar","labels":["x"],"series":[{"label":"S","values":[9007199254740992]}]},"children":[]})",
         "Schema"},
        {R"({"type":"svg-chart","key":"a","props":{"kind":"pie","labels":[],"series":[]},"children":[]})",
         "Schema"},
        {R"({"type":"tabs","key":"a","props":{"active_key":"b"},"children":[]})", "ok"},
    };
    // One checker for the whole table. Nearly all the trees have the root key "a", so an answer
    // remembered by key alone would show up as a wrong result on a later row.
    ui::UiTreeChecker checker;
    for (const auto& c : cases)
        EXPECT_EQ(checked(checker, parse(c.tree)), c.expected) << c.tree;
}

// Pins the schema text itself, from its opening lines to the final newline, then tries its event
// definition on sample events.
TEST(UiSchema, DocumentShapeAndEventDefinition) {
    const std::string_view text = ui::UI_TREE_SCHEMA;
    EXPECT_TRUE(text.starts_with("{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n  "
                                 "\"$ref\": \"#/$defs/node\",\n  \"$defs\": {"));
    EXPECT_TRUE(text.ends_with("}\n"));
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass the comparison unnoticed.
    for (char c : text)
        ASSERT_LT(static_cast<unsigned char>(c), 0x80);
    auto doc = common::parse_strict(text);
    ASSERT_TRUE(doc);
    // One alternative per node kind, matching the 17 kinds in every_kind. A new kind needs both
    // places updated.
    EXPECT_EQ((*doc)["$defs"]["node"]["oneOf"].size(), 17u);

    // A value may be null, a boolean, a number or a string, but not an array. It must be present
    // even when null, and members beyond the three are refused.
    const std::pair<const char*, bool> events[] = {
        {R"({"node_key":"b","event_type":"click","value":null})", true},
        {R"({"node_key":"b","event_type":"change","value":false})", true},
        {R"({"node_key":"b","event_type":"input","value":1.5})", true},
        {R"({"node_key":"b","event_type":"select","value":"x"})", true},
        {R"({"node_key":"b","event_type":"hover","value":null})", false},
        {R"({"node_key":"1b","event_type":"click","value":null})", false},
        {R"({"node_key":"b","event_type":"click","value":[1]})", false},
        {R"({"node_key":"b","event_type":"click"})", false},
        {R"({"node_key":"b","event_type":"click","value":null,"extra":0})", false},
    };
    for (const auto& [event, ok] : events)
        EXPECT_EQ(ui::matches_event_schema(parse(event)), ok) << event;
}

TEST(UiTreeValidation, BoundsOfPropertiesAndNestedObjects) {
    // Appends n copies of one item, so a row can sit exactly on an array's maximum length or one
    // above it.
    auto repeat = [](std::size_t n, const Json& item) {
        Json a = Json::array();
        for (std::size_t i = 0; i < n; ++i)
            a.push_back(item);
        return a;
    };
    // The names m0, m1 and so on are distinct, because a repeated name would overwrite a member
    // and leave the row smaller than asked.
    auto row_of = [](std::size_t members) {
        Json row = Json::object();
        for (std::size_t i = 0; i < members; ++i)
            row["m" + std::to_string(i)] = i;
        return row;
    };
    // Takes the character as a string, since one character may be several bytes: 256 emoji come to
    // 1024 bytes.
    auto chars = [](std::size_t n, std::string_view c) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += c;
        return s;
    };
    const Json option = {{"label", "a"}, {"value", "b"}};
    // With no labels and no values the lengths agree, so the rows for 20 and 21 series test the
    // number of series and not a mismatch.
    const Json empty_series = {{"label", "S"}, {"values", Json::array()}};
    auto chart = [](Json labels, Json series) {
        return Json{{"kind", "bar"}, {"labels", std::move(labels)}, {"series", std::move(series)}};
    };
    struct Case {
        const char* name;
        Json tree;
        const char* expected;
    };
    // Most limits appear as a pair, the last accepted value and the first refused one. An empty
    // `value` is fine on the select itself but not on one of its options. Progress accepts both
    // ends of 0 to 100, and chart values stop at 2^53-1 in either direction.
    const Case cases[] = {
        {"100 options", node("select", "s", {{"label", "L"}, {"options", repeat(100, option)}}), "ok"},
        {"101 options", node("select", "s", {{"label", "L"}, {"options", repeat(101, option)}}), "Schema"},
        {"option value empty",
         node("select", "s", {{"label", "L"}, {"options", Json::array({{{"label", "a"}, {"value", ""}}})}}),
         "Schema"},
        {"select value empty",
         node("select", "s", {{"label", "L"}, {"value", ""}, {"options", Json::array()}}), "ok"},
        {"row of 100 members",
         node("table", "t", {{"columns", Json::array()}, {"rows", Json::array({row_of(100)})}}), "ok"},
        {"row of 101 members",
         node("table", "t", {{"columns", Json::array()}, {"rows", Json::array({row_of(101)})}}), "Schema"},
        {"500 rows", node("table", "t", {{"columns", Json::array()}, {"rows", repeat(500, Json::object())}}),
         "ok"},
        {"501 rows", node("table", "t", {{"columns", Json::array()}, {"rows", repeat(501, Json::object())}}),
         "Schema"},
        {"101 columns",
         node("table", "t",
              {{"columns", repeat(101, {{"key", "a"}, {"label", "A"}})}, {"rows", Json::array()}}),
         "Schema"},
        {"column key off pattern",
         node("table", "t",
              {{"columns", Json::array({{{"key", "1a"}, {"label", "A"}}})}, {"rows", Json::array()}}),
         "Schema"},
        {"20 series", node("svg-chart", "c", chart(Json::array(), repeat(20, empty_series))), "ok"},
        {"21 series", node("svg-chart", "c", chart(Json::array(), repeat(21, empty_series))), "Schema"},
        {"500 labels", node("svg-chart", "c", chart(repeat(500, "x"), Json::array())), "ok"},
        {"501 labels", node("svg-chart", "c", chart(repeat(501, "x"), Json::array())), "Schema"},
        {"label of 101 chars", node("svg-chart", "c", chart(Json::array({chars(101, "x")}), Json::array())),
         "Schema"},
        {"value -(2^53-1)",
         node("svg-chart", "c",
              chart(Json::array({"x"}), Json::array({{{"label", "S"}, {"values", {-9007199254740991LL}}}}))),
         "ok"},
        {"value -2^53",
         node("svg-chart", "c",
              chart(Json::array({"x"}), Json::array({{{"label", "S"}, {"values", {-9007199254740992LL}}}}))),
         "Schema"},
        // lengths are code points: 256 four-byte characters are a valid title, 257 are not
        {"title of 256 emoji", node("card", "c", {{"title", chars(256, "\xF0\x9F\x98\x80")}}), "ok"},
        {"title of 257 emoji", node("card", "c", {{"title", chars(257, "\xF0\x9F\x98\x80")}}), "Schema"},
        {"heading level 7", node("heading", "h", {{"text", "T"}, {"level", 7}}), "Schema"},
        {"heading level 6.0", node("heading", "h", {{"text", "T"}, {"level", 6.0}}), "ok"},
        {"grid of 0 columns", node("grid", "g", {{"columns", 0}}), "Schema"},
        {"progress at 0 and 100",
         node("column", "c", Json::object(),
              Json::array({node("progress", "p", {{"label", "L"}, {"value", 0}}),
                           node("progress", "q", {{"label", "L"}, {"value", 100}})})),
         "ok"},
        {"progress below 0", node("progress", "p", {{"label", "L"}, {"value", -0.5}}), "Schema"},
        {"alert severity", node("alert", "a", {{"text", "x"}, {"severity", "fatal"}}), "Schema"},
        {"tabs active_key off pattern", node("tabs", "t", {{"active_key", "a b"}}), "Schema"},
        {"props null",
         Json{{"type", "column"}, {"key", "c"}, {"props", nullptr}, {"children", Json::array()}}, "Schema"},
    };
    // Shared by the rows, so each tree is also checked after unrelated ones have passed or failed.
    ui::UiTreeChecker checker;
    for (const auto& c : cases)
        EXPECT_EQ(checked(checker, c.tree), c.expected) << c.name;
}

// A tool's trees in turn, each the last with a few nodes changed: unchanged subtrees are taken from the last
// tree that passed, and what they add up to (depth, size, keys) must still give the full check's answer.
TEST(UiTreeValidation, CheckerFollowsTreesInTurn) {
    const Json base = parse(every_kind);
    // Takes the tree by value and returns the changed copy, which leaves `base` and the other
    // trees as they were.
    auto with_child = [&](Json tree, Json child) {
        tree["children"].push_back(std::move(child));
        return tree;
    };
    // A card whose chain reaches node depth 31 under the root.
    const Json deep = node("card", "deep", Json::object(), Json::array({chain(29)}));
    // Each wrapper pushes the unchanged card one level down: one puts the text at depth 32, the
    // last allowed, and two put it at 33. A remembered depth must be counted from the subtree's
    // new place.
    auto wrapped = [&](std::size_t times) {
        Json n = deep;
        for (std::size_t i = 0; i < times; ++i)
            n = node("column", "w" + std::to_string(i), Json::object(), Json::array({n}));
        return with_child(base, n);
    };
    // Two big text areas, the second sized so that the whole tree is exactly at the byte limit.
    const Json big1 = node("textarea", "big1", {{"label", "L"}, {"value", std::string(600'000, 'a')}});
    Json at_limit = with_child(base, big1);
    Json big2 = node("textarea", "big2", {{"label", "L"}, {"value", ""}});
    // Measured with the empty second text area already in place, so its own members and the
    // separating comma are counted. `room` is what remains for its value; being unsigned, it
    // relies on the rest staying below the limit.
    const std::size_t room = ui::kMaxTreeBytes - *common::compact_size(with_child(at_limit, big2));
    big2["props"]["value"] = std::string(room, 'b');
    at_limit = with_child(at_limit, big2);
    Json over_limit = at_limit;
    // back() is big2, the last child added. Only it grows, so the size of the unchanged big1 must
    // still be counted for the total to come out one byte over.
    over_limit["children"].back()["props"]["value"] = std::string(room + 1, 'b');

    Json changed_text = base;
    changed_text["children"][2]["children"][0]["props"]["text"] = "autre";
    // Four copies of `base`, each altered in one way. The chart gets a third label against its two
    // values, and the heading becomes an unknown kind while keeping its key.
    Json chart_off = base, blink = base, moved = base, copied_card = base;
    chart_off["children"][12]["props"]["labels"].push_back("c");
    blink["children"][3]["type"] = "blink";
    // The text is copied to the root before the card is emptied; the other order would lose it.
    moved["children"].push_back(moved["children"][2]["children"][0]);
    moved["children"][2]["children"] = Json::array();
    // Only the card's own key is changed. The text inside is still "t", so the repeat lies in a
    // subtree that is otherwise unchanged and must be found from its remembered keys.
    Json card_copy = base["children"][2];
    card_copy["key"] = "c2";
    copied_card["children"].push_back(card_copy);

    struct Step {
        const char* name;
        Json tree;
        const char* expected;
    };
    // The order is part of the test. After a refused tree the last one that passed is still
    // at_limit, and the next steps are compared with that. In the "moved" step the key "t" has
    // left the card, so keys remembered from the old card must not be held against its new place.
    const Step steps[] = {
        {"first tree", base, "ok"},
        {"same tree again", base, "ok"},
        {"one text changed", changed_text, "ok"},
        {"chain at node depth 31", with_child(base, deep), "ok"},
        {"same chain one level deeper", wrapped(1), "ok"},
        {"same chain two levels deeper", wrapped(2), "Limit"},
        {"big text area", with_child(base, big1), "ok"},
        {"beside a second one, at the byte limit", at_limit, "ok"},
        {"one byte over", over_limit, "Limit"},
        {"chart labels changed", chart_off, "ChartMismatch"},
        {"kind changed, same key", blink, "Schema"},
        {"unchanged card copied under a new key", copied_card, "DuplicateKey"},
        {"text moved out of its card", moved, "ok"},
        {"back to the first", base, "ok"},
    };
    // Starts with no earlier tree, so the first step has nothing to reuse.
    ui::UiTreeChecker checker;
    for (const auto& step : steps)
        EXPECT_EQ(checked(checker, step.tree), step.expected) << step.name;
}
