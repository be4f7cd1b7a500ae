// Checking each node against the kind its `type` names must give the whole schema's verdict: both run
// over every kind and over mutations of every value of those trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "ui/ui_schema.hpp"
#include "ui/validate.hpp"

using namespace nembra;
using common::Json;

namespace {

// A parse failure is recorded but doesn't stop the test: the caller goes on with a null value.
Json parse(std::string_view text) {
    auto v = common::parse_strict(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// Builds a node without checking it, so it also serves for kinds that don't exist. By default it
// has empty props and no children.
Json node(std::string type, std::string key, Json props = Json::object(), Json children = Json::array()) {
    return Json{{"type", std::move(type)},
                {"key", std::move(key)},
                {"props", std::move(props)},
                {"children", std::move(children)}};
}

// Used both as replacement values and as the kinds nested in the corpus. A kind missing here is
// not tried as a `type` in the mutated trees.
const char* const kinds[] = {"column",   "row",   "grid",      "card",    "text",     "heading",
                             "button",   "input", "textarea",  "select",  "checkbox", "table",
                             "progress", "alert", "svg-chart", "toolbar", "tabs"};

// Mutations start from the values present in this tree, so a prop that doesn't occur here never
// has its own value replaced or removed. A new kind or prop should be added here as well.
const char* const every_kind = R"({"type":"column","key":"root","props":{"gap":8},"children":[
  {"type":"row","key":"r","props":{"gap":0},"children":[]},
  {"type":"grid","key":"g","props":{"columns":12},"children":[{"type":"toolbar","key":"tb2","props":{"label":"Outils"},"children":[]}]},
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
  {"type":"svg-chart","key":"ch","props":{"kind":"line","labels":["a","b"],"series":[{"label":"S","values":[-1,2.5]}]},"children":[]},
  {"type":"toolbar","key":"tool","props":{},"children":[{"type":"button","key":"b2","props":{"text":"x"},"children":[]}]},
  {"type":"tabs","key":"tabs","props":{"active_key":"x"},"children":[{"type":"text","key":"x","props":{"text":"x"},"children":[]}]}
]})";

// Values put in place of each value of a tree: every JSON type, bounds of the schema's strings and
// numbers, a valid node and nodes of a wrong or missing `type`.
std::vector<Json> replacements() {
    std::vector<Json> out = {
        nullptr,
        true,
        false,
        0,
        -1,
        1,
        1.5,
        6.0,
        12,
        13,
        33,
        100,
        100.5,
        9007199254740992.0,
        "",
        "x",
        "1a",
        "a b",
        "blink",
        "warning",
        "bar",
        "number",
        std::string(101, 'x'),
        std::string(257, 'x'),
        Json::array(),
        Json::array({1}),
        Json::array({"x"}),
        Json::object(),
        Json{{"x", 1}},
        Json{{"label", "L"}, {"value", "v"}},
        Json{{"key", "k"}, {"label", "K"}},
        node("text", "n", {{"text", "x"}}),
        node("blink", "n"),
        Json{{"key", "n"}, {"props", Json::object()}, {"children", Json::array()}},
    };
    // As plain strings these also land on `type` members, which gives a node of one kind the props
    // of another. That is where checking by kind could most easily differ from the whole schema.
    for (const char* kind : kinds)
        out.push_back(kind);
    return out;
}

// Every value's pointer, the root first.
void pointers(const Json& v, const Json::json_pointer& at, std::vector<Json::json_pointer>& out) {
    // Pointers are collected and not references, because each mutation is applied to its own copy
    // of the seed and needs a position that is valid in all of them.
    out.push_back(at);
    if (v.is_object())
        for (const auto& [name, member] : v.items())
            pointers(member, at / name, out);
    else if (v.is_array())
        for (std::size_t i = 0; i < v.size(); ++i)
            pointers(v[i], at / i, out);
}

// The seed, each value replaced in turn by each replacement, each object member removed, an unknown
// member added to each object, and each node's `type` set to every kind, to non-strings and removed.
std::vector<Json> mutations(const Json& seed) {
    // The unchanged seed comes first, so the corpus also holds the tree all the mutations are
    // derived from.
    std::vector<Json> out{seed};
    std::vector<Json::json_pointer> at;
    pointers(seed, Json::json_pointer(), at);
    const auto values = replacements();
    for (const auto& p : at) {
        for (const auto& r : values) {
            // A new copy each time, so a tree differs from the seed in one place and a mismatch
            // points at one cause. For the empty root pointer the assignment replaces the whole
            // tree.
            Json t = seed;
            t[p] = r;
            out.push_back(std::move(t));
        }
        if (seed[p].is_object()) {
            Json extra = seed;
            // In an object that already has a member "x", such as the table row, this changes its
            // value instead of adding one: null becomes 1.
            extra[p]["x"] = 1;
            out.push_back(std::move(extra));
            // The loop runs over the seed while the member is erased from a copy, so the iteration
            // stays valid.
            for (const auto& [name, member] : seed[p].items()) {
                Json removed = seed;
                removed[p].erase(name);
                out.push_back(std::move(removed));
            }
        }
    }
    return out;
}

// Used in failure messages. A tree that can't be written still gives a message.
std::string text(const Json& tree) {
    auto written = common::write_compact(tree);
    return written ? *written : "(unwritable)";
}

} // namespace

TEST(UiKindSchema, SameVerdictAsTheWholeSchemaOverMutatedTrees) {
    std::vector<Json> corpus = mutations(parse(every_kind));
    // Nested kinds, each kind alone and roots that are not objects.
    for (const char* kind : kinds) {
        // Empty props are enough for some kinds and not for others, so these trees start out with
        // different verdicts. The card around the node makes the check pass from one kind to
        // another.
        const Json lone = node(kind, "k", Json::object());
        // The loop variable is a non-const reference, so the trees can be moved into the corpus
        // and not copied.
        for (auto& t : mutations(node("card", "c", {{"title", "T"}}, Json::array({lone}))))
            corpus.push_back(std::move(t));
    }
    // Built from the inside out: the text n32 is wrapped by n31, then n30, up to the root n0. That
    // makes 33 nested nodes, to see that both checks treat depth alike.
    Json chain = node("text", "n32", {{"text", "x"}});
    for (int d = 31; d >= 0; --d)
        chain = node("column", "n" + std::to_string(d), Json::object(), Json::array({chain}));
    corpus.push_back(chain);
    // With the root this is a tree of 2000 nodes.
    Json wide = Json::array();
    for (int i = 0; i < 1999; ++i)
        wide.push_back(node("text", "t" + std::to_string(i), {{"text", "x"}}));
    // The children are copied here because the same list is used again below with one bad node.
    corpus.push_back(node("column", "root", Json::object(), wide));
    // One wrong `type` far into the list: a check that stopped early or skipped children would
    // still call the tree valid.
    wide[1500]["type"] = 7;
    corpus.push_back(node("column", "root", Json::object(), std::move(wide)));
    // Roots of every JSON type, including bare strings and numbers.
    for (const Json& v : replacements())
        corpus.push_back(v);

    std::size_t valid = 0;
    for (const Json& tree : corpus) {
        // The whole schema is the reference. The first difference ends the test, since one faulty
        // rule would otherwise be reported for a great many trees.
        const bool whole = ui::compiled_ui_schema().is_valid(tree);
        ASSERT_EQ(ui::matches_node_schema(tree), whole) << text(tree);
        valid += whole ? 1 : 0;
    }
    // The corpus holds both verdicts in numbers, so agreement is not agreement on "invalid" alone.
    EXPECT_GT(valid, 500u);
    // Valid trees are a part of the corpus, so the unsigned subtraction can't wrap.
    EXPECT_GT(corpus.size() - valid, 2000u);
}

TEST(UiKindSchema, TypeDecidesTheKind) {
    struct Case {
        const char* tree;
        bool valid;
    };
    // `type` must be a string that equals a kind exactly: neither case nor trailing spaces are
    // evened out. The last cases put the error in a child, or give children as an object, so the
    // root's own `type` is good and the verdict depends on going further down.
    const Case cases[] = {
        {R"({"type":"text","key":"a","props":{"text":"x"},"children":[]})", true},
        {R"({"key":"a","props":{"text":"x"},"children":[]})", false},
        {R"({"type":null,"key":"a","props":{},"children":[]})", false},
        {R"({"type":3,"key":"a","props":{},"children":[]})", false},
        {R"({"type":["column"],"key":"a","props":{},"children":[]})", false},
        {R"({"type":{"const":"column"},"key":"a","props":{},"children":[]})", false},
        {R"({"type":"Column","key":"a","props":{},"children":[]})", false},
        {R"({"type":"column ","key":"a","props":{},"children":[]})", false},
        {R"({"type":"blink","key":"a","props":{},"children":[]})", false},
        // A node of one kind with the props of another.
        {R"({"type":"text","key":"a","props":{"gap":1},"children":[]})", false},
        {R"({"type":"column","key":"a","props":{},"children":[{"type":"row","key":"b","props":{"text":"x"},"children":[]}]})",
         false},
        {R"({"type":"column","key":"a","props":{},"children":[{"key":"b","props":{},"children":[]}]})",
         false},
        {R"({"type":"column","key":"a","props":{},"children":{"type":"row","key":"b","props":{},"children":[]}})",
         false},
    };
    for (const auto& c : cases) {
        const Json tree = parse(c.tree);
        EXPECT_EQ(ui::matches_node_schema(tree), c.valid) << c.tree;
        EXPECT_EQ(ui::compiled_ui_schema().is_valid(tree), c.valid) << c.tree;
        // The full check has to agree too. A valid case must pass whatever else it checks, and an
        // invalid one must be reported as a schema error and not as another kind.
        auto checked = ui::check_ui_tree(tree);
        EXPECT_EQ(checked.has_value(), c.valid) << c.tree;
        if (!checked) {
            EXPECT_EQ(checked.error(), ui::UiTreeError::Schema) << c.tree;
        }
    }
}
