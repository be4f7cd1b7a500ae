/*
 * Draws single nodes to static markup and compares them with exact text, one table of cases for
 * layout kinds, headings and controls each. The local helpers draw a node, take its wrapper out of
 * the tool element and build the expected wrapper around the inner markup. Invalid props and
 * unknown kinds are included on purpose: rendering here runs without validation, so its fallbacks
 * show. The last tests look at the tree itself for list keys, tab keys and prevented keys.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "ui/markup.hpp"
#include "ui/render_node.hpp"

using namespace nembra;
using common::Json;
using ui::test::markup;

namespace {

// A parse failure is recorded and a null value is drawn in its place, so the test still runs on.
Json parse(std::string_view text) {
    auto v = common::parse_strict(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// The root node's wrapper (the only child of the "nembra-tool" element).
std::string draw(std::string_view node) {
    // The empty handler is enough here, as these tests fire no events.
    auto tool = ui::render_tree_static("nembra-1", parse(node), {});
    EXPECT_EQ(*tool.attribute("class"), "nembra-tool");
    EXPECT_EQ(tool.children.size(), 1u);
    // One root node gives one wrapper, and that child must be an element: a component would make
    // std::get throw.
    return markup(std::get<view::Element>(tool.children.at(0)));
}

// Nothing is escaped, so key and kind must be plain text. The root's wrapper has no list key,
// while nested wrappers are written with one, as in #t below.
std::string wrap(const char* key, const char* kind, const std::string& inner) {
    return std::string("<div data-node=\"") + key + "\" data-kind=\"" + kind + "\">" + inner + "</div>";
}

} // namespace

TEST(NodeRendering, LayoutKindsAndDefaults) {
    struct Case {
        const char* node;
        std::string expected;
    };
    // A gap counts only if it is an integer of at least 0. 8.0 and 8e0 are floating-point numbers
    // in JSON, so they fall back to 12 like -4 does, while 0 is kept and gives 0px. A grid without
    // columns gets 1. The toolbar's name comes from label alone. A warning has the role alert, a
    // success the quieter role status. The grid texts need the raw string delimiter x because they
    // contain a parenthesis followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        {R"({"type":"column","key":"c","props":{},"children":[]})",
         wrap("c", "column", R"(<div class="nembra-column" style="gap:12px"></div>)")},
        {R"({"type":"column","key":"c","props":{"gap":0},"children":[]})",
         wrap("c", "column", R"(<div class="nembra-column" style="gap:0px"></div>)")},
        {R"({"type":"row","key":"c","props":{"gap":8.0},"children":[]})",
         wrap("c", "row", R"(<div class="nembra-row" style="gap:12px"></div>)")},
        {R"({"type":"row","key":"c","props":{"gap":8e0},"children":[]})",
         wrap("c", "row", R"(<div class="nembra-row" style="gap:12px"></div>)")},
        {R"({"type":"row","key":"c","props":{"gap":-4},"children":[]})",
         wrap("c", "row", R"(<div class="nembra-row" style="gap:12px"></div>)")},
        {R"({"type":"row","key":"c","props":{"gap":40},"children":[]})", // not clamped
         wrap("c", "row", R"(<div class="nembra-row" style="gap:40px"></div>)")},
        {R"({"type":"grid","key":"g","props":{"columns":3},"children":[]})",
         wrap("g", "grid",
              R"x(<div class="nembra-grid" style="grid-template-columns:repeat(3,minmax(0,1fr))"></div>)x")},
        {R"({"type":"grid","key":"g","props":{},"children":[]})",
         wrap("g", "grid",
              R"x(<div class="nembra-grid" style="grid-template-columns:repeat(1,minmax(0,1fr))"></div>)x")},
        {R"({"type":"card","key":"k","props":{},"children":[{"type":"text","key":"t","props":{"text":"x"},"children":[]}]})",
         wrap(
             "k", "card",
             R"(<section class="nembra-card"><div #t data-node="t" data-kind="text"><p>x</p></div></section>)")},
        {R"({"type":"card","key":"k","props":{"title":"T"},"children":[]})",
         wrap("k", "card", R"(<section class="nembra-card"><h2>T</h2></section>)")},
        // text and heading draw their children after themselves, as siblings inside the wrapper
        {R"({"type":"text","key":"t","props":{"text":"a"},"children":[{"type":"text","key":"u","props":{"text":"b"},"children":[]}]})",
         wrap("t", "text", R"(<p>a</p><div #u data-node="u" data-kind="text"><p>b</p></div>)")},
        {R"({"type":"toolbar","key":"b","props":{"aria_label":"ignored"},"children":[]})",
         wrap("b", "toolbar", R"(<div class="nembra-row" role="group" aria-label="Outils"></div>)")},
        {R"({"type":"toolbar","key":"b","props":{"label":"Actions"},"children":[]})",
         wrap("b", "toolbar", R"(<div class="nembra-row" role="group" aria-label="Actions"></div>)")},
        {R"({"type":"alert","key":"a","props":{"text":"ok","severity":"success"},"children":[]})",
         wrap("a", "alert", R"(<div class="nembra-alert success" role="status">ok</div>)")},
        {R"({"type":"alert","key":"a","props":{"text":"ko","severity":"warning"},"children":[]})",
         wrap("a", "alert", R"(<div class="nembra-alert warning" role="alert">ko</div>)")},
        // an unknown kind (only possible without validation) draws the notice and not its children
        {R"({"type":"blink","key":"z","props":{},"children":[{"type":"text","key":"u","props":{"text":"b"},"children":[]}]})",
         wrap("z", "blink", R"(<p role="alert">Composant non pris en charge.</p>)")},
        {R"([1,2])", wrap("", "", R"(<p role="alert">Composant non pris en charge.</p>)")},
    };
    // The node text is printed on failure, since the table has no case names.
    for (const auto& c : cases)
        EXPECT_EQ(draw(c.node), c.expected) << c.node;
}

TEST(NodeRendering, HeadingLevels) {
    // A missing level and one that is not an integer both give h2, so 4.0 is h2 and not h4.
    // Integers outside 1 to 6 give h6 on either side: 0 as well as 9.
    const std::pair<const char*, const char*> cases[] = {
        {R"("level":1)", "h1"}, {R"("level":2)", "h2"}, {R"("level":5)", "h5"},   {R"("level":6)", "h6"},
        {R"("level":0)", "h6"}, {R"("level":9)", "h6"}, {R"("level":4.0)", "h2"}, {R"("x":0)", "h2"},
    };
    for (const auto& [level, tag] : cases) {
        // The fragment is spliced in after a comma, so each one must be a complete member. The
        // case without a level therefore uses the unrelated member x.
        auto node = std::string(R"({"type":"heading","key":"h","props":{"text":"T",)") + level +
                    R"(},"children":[]})";
        EXPECT_EQ(draw(node), wrap("h", "heading", std::string("<") + tag + ">T</" + tag + ">")) << level;
    }
}

TEST(NodeRendering, Controls) {
    struct Case {
        const char* node;
        std::string expected;
    };
    // The accessible name is aria_label, then label, then the button's text. A control's id is the
    // tool's id, "-control-" and the node key, and the label's for has to repeat it: key email
    // gives nembra-1-control-email. Values are marked with a dot, as they are written on every
    // draw, but checked has a tilde and is written when it changes. A select keeps the value 9
    // although no option has it, and then no option is selected. The textarea holds its value as
    // text too. Progress ignores disabled.
    const Case cases[] = {
        {R"({"type":"button","key":"b","props":{"aria_label":"A","label":"L","text":"T"},"children":[]})",
         wrap("b", "button", R"(<button type="button" aria-label="A" on:click>T</button>)")},
        {R"({"type":"button","key":"b","props":{"label":"L","text":"T","disabled":true},"children":[]})",
         wrap("b", "button", R"(<button type="button" aria-label="L" disabled="" on:click>T</button>)")},
        {R"({"type":"button","key":"b","props":{"text":"T","disabled":false},"children":[]})",
         wrap("b", "button", R"(<button type="button" aria-label="T" on:click>T</button>)")},
        {R"({"type":"input","key":"email","props":{"label":"E-mail"},"children":[]})",
         wrap(
             "email", "input",
             R"(<div class="nembra-field"><label for="nembra-1-control-email">E-mail</label>)"
             R"(<input id="nembra-1-control-email" type="text" aria-label="E-mail" placeholder="" .value="" on:input></input></div>)")},
        {R"({"type":"input","key":"n","props":{"label":"N","aria_label":"Nombre","input_type":"number","placeholder":"0","value":"","disabled":true},"children":[]})",
         wrap(
             "n", "input",
             R"(<div class="nembra-field"><label for="nembra-1-control-n">N</label>)"
             R"(<input id="nembra-1-control-n" type="number" aria-label="Nombre" disabled="" placeholder="0" .value="" on:input></input></div>)")},
        {R"({"type":"textarea","key":"t","props":{"label":"L","value":"V"},"children":[]})",
         wrap("t", "textarea",
              R"(<div class="nembra-field"><label for="nembra-1-control-t">L</label>)"
              R"(<textarea id="nembra-1-control-t" aria-label="L" .value="V" on:input>V</textarea></div>)")},
        {R"({"type":"select","key":"s","props":{"label":"Pick","value":"2","options":[{"label":"One","value":"1"},{"label":"Two","value":"2"}]},"children":[]})",
         wrap(
             "s", "select",
             R"(<div class="nembra-field"><label for="nembra-1-control-s">Pick</label>)"
             R"(<select id="nembra-1-control-s" aria-label="Pick" .value="2" on:change>)"
             R"(<option value="1" .selected=false>One</option><option value="2" .selected=true>Two</option></select></div>)")},
        {R"({"type":"select","key":"s","props":{"label":"Pick","value":"9","options":[{"label":"One","value":"1"}]},"children":[]})",
         wrap("s", "select",
              R"(<div class="nembra-field"><label for="nembra-1-control-s">Pick</label>)"
              R"(<select id="nembra-1-control-s" aria-label="Pick" .value="9" on:change>)"
              R"(<option value="1" .selected=false>One</option></select></div>)")},
        {R"({"type":"checkbox","key":"c","props":{"label":"Agree","checked":true},"children":[]})",
         wrap(
             "c", "checkbox",
             R"(<div class="nembra-field"><label for="nembra-1-control-c">Agree</label>)"
             R"(<input id="nembra-1-control-c" type="checkbox" aria-label="Agree" ~checked=true on:change></input></div>)")},
        {R"({"type":"progress","key":"p","props":{"label":"Done","value":40,"disabled":true},"children":[]})",
         wrap(
             "p", "progress",
             R"(<div class="nembra-field"><label for="nembra-1-control-p">Done</label>)"
             R"(<progress id="nembra-1-control-p" aria-label="Done" max="100" value="40">40%</progress></div>)")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(draw(c.node), c.expected) << c.node;
}

// The percentage is the JSON number's own text: 50.0 stays 50.0% and isn't shortened to 50%.
TEST(NodeRendering, ProgressTextKeepsTheNumbersForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"40", "40%"}, {"12.5", "12.5%"}, {"50.0", "50.0%"}, {"0", "0%"}};
    for (const auto& [value, text] : cases) {
        auto node = std::string(R"({"type":"progress","key":"p","props":{"label":"L","value":)") + value +
                    R"(},"children":[]})";
        // The leading > ties the match to the start of the text. Without it, 0% would also be
        // found at the end of 40%.
        EXPECT_NE(draw(node).find(std::string(">") + text + "</progress>"), std::string::npos) << value;
    }
}

// Columns decide which cells exist and in what order; a row only supplies values. The third row
// lacks a, which gives an empty cell just like null, and its member t belongs to no column and is
// not drawn.
TEST(NodeRendering, TableCells) {
    EXPECT_EQ(
        draw(
            R"({"type":"table","key":"t","props":{"columns":[{"key":"a","label":"A"},{"key":"b","label":"B"}],)"
            R"("rows":[{"a":"x","b":3.5},{"a":null,"b":true},{"b":42,"t":"other"}]},"children":[]})"),
        wrap(
            "t", "table",
            R"(<table><caption>Tableau de données</caption><thead><tr><th scope="col">A</th><th scope="col">B</th></tr></thead>)"
            R"(<tbody><tr><td>x</td><td>3.5</td></tr><tr><td></td><td>true</td></tr><tr><td></td><td>42</td></tr></tbody></table>)"));
    // Without columns a row still gives a tr, but an empty one.
    EXPECT_EQ(
        draw(R"({"type":"table","key":"t","props":{"columns":[],"rows":[{"a":1}]},"children":[]})"),
        wrap(
            "t", "table",
            R"(<table><caption>Tableau de données</caption><thead><tr></tr></thead><tbody><tr></tr></tbody></table>)"));
}

// Markup in a text prop must come out as characters, not as elements. The escaped output alone
// would not show this fully, so the tree is also searched for a script element.
TEST(NodeRendering, ChildrenAreKeyedAndTextStaysText) {
    auto tool =
        ui::render_tree_static("nembra-7", parse(R"({"type":"column","key":"root","props":{},"children":[
            {"type":"text","key":"s","props":{"text":"<script>alert(1)</script>"},"children":[]},
            {"type":"svg-chart","key":"ch","props":{"kind":"bar","labels":[],"series":[]},"children":[]}]})"),
                               {});
    auto texts = ui::test::by_attr(tool, "data-node", "s");
    ASSERT_EQ(texts.size(), 1u);
    // The list key is the node's own key.
    EXPECT_EQ(texts[0]->key, "s");
    EXPECT_EQ(markup(*texts[0]),
              R"(<div #s data-node="s" data-kind="text"><p>&lt;script&gt;alert(1)&lt;/script&gt;</p></div>)");
    EXPECT_TRUE(ui::test::by_tag(tool, "script").empty());
    // A chart with no labels and no series is still drawn as a figure.
    EXPECT_EQ(ui::test::by_tag(tool, "figure").size(), 1u);
}

TEST(NodeRendering, TabsKey) {
    // The result is the active key as JSON, a colon and the child keys joined by commas. So it
    // changes when the active tab changes and also when tabs are added, removed or reordered.
    EXPECT_EQ(ui::tabs_list_key(parse(R"({"type":"tabs","key":"t","props":{"active_key":"b"},"children":[
        {"type":"text","key":"a","props":{"text":"x"},"children":[]},{"type":"text","key":"b","props":{"text":"y"},"children":[]}]})")),
              R"("b":a,b)");
    // Without an active key the first part is a bare null. A tab whose key is the word null would
    // be quoted, so the two can't be confused.
    EXPECT_EQ(ui::tabs_list_key(parse(R"({"type":"tabs","key":"t","props":{},"children":[]})")), "null:");
}

TEST(NodeRendering, TabButtonsStopTheMovingKeysUnlessDisabled) {
    // The same tabs are drawn twice, with only disabled changed, so a difference in the prevented
    // keys comes from that prop.
    for (const bool disabled : {false, true}) {
        auto tool = ui::render_tree_static(
            "nembra-1",
            parse(std::string(R"({"type":"tabs","key":"t","props":{"disabled":)") +
                  (disabled ? "true" : "false") +
                  R"(},"children":[{"type":"text","key":"a","props":{"text":"A"},"children":[]}]})"),
            {});
        auto buttons = ui::test::by_attr(tool, "role", "tab");
        // Fatal, because the checks below index the first button.
        ASSERT_EQ(buttons.size(), 1u);
        if (disabled) {
            // A disabled tab doesn't react to the moving keys, so the browser keeps its default
            // action for them.
            EXPECT_TRUE(buttons[0]->prevent_default.empty());
            EXPECT_NE(buttons[0]->attribute("disabled"), nullptr);
        } else {
            ASSERT_EQ(buttons[0]->prevent_default.size(), 1u);
            EXPECT_EQ(buttons[0]->prevent_default[0].first, "keydown");
            // By default these keys can scroll the page while the focus moves between tabs.
            // Others, such as Tab and Enter, must not be in the list, or the browser's own
            // handling of them would be lost. The vectors are compared in order, so a mere
            // reordering of the keys fails too.
            EXPECT_EQ(
                buttons[0]->prevent_default[0].second,
                (std::vector<std::string>{"ArrowRight", "ArrowDown", "ArrowLeft", "ArrowUp", "Home", "End"}));
        }
    }
}
