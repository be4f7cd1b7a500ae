/*
 * Drives UiBoundary through a headless host and checks what it draws and reports: the message for
 * invalid trees, id prefixes, what survives a redraw, tab selection and focus, and the events
 * handed to the tool. Session keeps the tree in a state cell, so Fixture::show replaces the tree
 * under a mounted boundary and settles the loop before anything is checked. Events come back
 * through the fixture's handler into its events vector, which tests compare whole, clearing it
 * first where earlier events would get in the way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/headless_host.hpp"
#include "ui/ui_boundary.hpp"
#include "view/state.hpp"

using namespace nembra;
using common::Json;
using view::DomNode;
using view::HeadlessHost;

namespace {

// Stands where the tool session places the boundary: the latest tree in a state cell.
struct SessionProps {
    view::State<Json> tree;
    ui::UiEventHandler on_event;
    friend bool operator==(const SessionProps&, const SessionProps&) = default;
};

class Session : public view::Component<SessionProps> {
protected:
    // Reading the cell during render is what makes a later set() on it draw the boundary again
    // with the new tree.
    view::Node render() override {
        return view::component<ui::UiBoundary>({props().tree.get(), props().on_event});
    }
};

struct Fixture {
    HeadlessHost host;
    view::State<Json> tree;
    std::vector<ui::UiEvent> events;
    // Records events in arrival order, so a comparison with the vector checks order and number as
    // well as content.
    ui::UiEventHandler handler{[this](const ui::UiEvent& e) { events.push_back(e); }};

    // The text must parse, since the result is dereferenced directly. Session receives a copy of
    // the cell, and show() relies on both copies sharing one value.
    explicit Fixture(std::string_view first) : tree(*common::parse_strict(first)) {
        host.render<Session>({tree, handler});
    }
    // A failed ASSERT leaves only this function: the old tree stays and the calling test goes on.
    void show(std::string_view text) {
        auto parsed = common::parse_strict(text);
        ASSERT_TRUE(parsed) << text;
        tree.set(*parsed);
        host.settle();
    }
    // Returns a reference in every case: an empty node when nothing was found, the first match
    // when there are several, with a test failure recorded for both.
    const DomNode& only(const std::vector<const DomNode*>& found) {
        EXPECT_EQ(found.size(), 1u);
        static const DomNode none;
        return found.empty() ? none : *found.front();
    }
    // Looks a tab up by its visible text, not its key: "Premier" finds the tab whose key is one.
    const DomNode& tab(std::string_view text) {
        std::vector<const DomNode*> found;
        for (const auto* t : host.find_all_by_role("tab"))
            if (t->text_content() == text) found.push_back(t);
        return only(found);
    }
    // Gives one "true" or "false" per tab in document order, so {"false", "false", "true"} means
    // the third is selected.
    std::vector<std::string> selected() {
        std::vector<std::string> out;
        for (const auto* t : host.find_all_by_role("tab"))
            out.push_back(*t->attribute("aria-selected"));
        return out;
    }
    // The renderer number in the ids below the boundary.
    std::string prefix() {
        // Any tree used with this needs an input node. An id of "nembra-7-control-q" gives
        // "nembra-7", and without an input the result is empty.
        const auto* input = host.by_tag("input");
        if (!input) return {};
        const std::string id = *input->attribute("id");
        return id.substr(0, id.find("-control-"));
    }
};

// Both arguments are pasted in as raw JSON: active is the inside of the props object (empty, or a
// member such as "active_key":"one"), and extra_text must need no escaping. The three children
// cover three sources for a tab's text: a card's title, the key when there is nothing else
// ("two"), and a text node's own text.
std::string tabs_tree(std::string_view active, std::string_view extra_text = "x") {
    return std::string(R"({"type":"column","key":"root","props":{},"children":[
        {"type":"input","key":"q","props":{"label":"Q"},"children":[]},
        {"type":"text","key":"note","props":{"text":")") +
           std::string(extra_text) + R"("},"children":[]},
        {"type":"tabs","key":"tabs","props":{)" +
           std::string(active) + R"(},"children":[
          {"type":"card","key":"one","props":{"title":"Premier"},"children":[]},
          {"type":"column","key":"two","props":{},"children":[]},
          {"type":"text","key":"three","props":{"text":"Troisième"},"children":[]}]}]})";
}

ui::UiEvent select_event(const char* key) {
    return {"tabs", ui::UiEventType::Select, key};
}

// "nembra-12" gives 12. The prefix must start with "nembra-", and an empty one makes substr throw.
std::uint64_t number_of(const std::string& prefix) {
    return std::stoull(prefix.substr(std::string("nembra-").size()));
}

} // namespace

TEST(UiBoundary, InvalidTreesShowOneMessageAndANewPrefixFollows) {
    Fixture f(tabs_tree(""));
    const std::string first = f.prefix();
    ASSERT_TRUE(first.starts_with("nembra-"));
    EXPECT_EQ(f.host.document()->attribute("class") ? *f.host.document()->attribute("class") : "",
              "nembra-tool");

    // The second tree has one label for two values, and the third gives a node and its child the
    // same key. All three are well-formed JSON, so they pass the parse in show() and it is the
    // boundary that turns them down.
    const char* invalid[] = {
        R"({"type":"blink","key":"a","props":{},"children":[]})", // schema
        R"({"type":"svg-chart","key":"a","props":{"kind":"bar","labels":["x"],"series":[{"label":"S","values":[1,2]}]},"children":[]})",
        R"({"type":"column","key":"a","props":{},"children":[{"type":"column","key":"a","props":{},"children":[]}]})",
    };
    for (const char* tree : invalid) {
        f.show(tree);
        const DomNode* error = f.host.document();
        ASSERT_NE(error, nullptr);
        // Comparing the whole markup also proves that nothing of the earlier tree is left beside
        // the message, and that the message is the same for every kind of error.
        EXPECT_EQ(error->outer_html(),
                  "<p class=\"nembra-error\" role=\"alert\">Interface de l\u2019outil invalide.</p>")
            << tree;
    }
    f.show(tabs_tree(""));
    // Exactly one more, although three errors were shown in between: an invalid tree uses up no
    // number.
    EXPECT_EQ(number_of(f.prefix()), number_of(first) + 1) << "a renderer after an error is a new instance";
}

TEST(UiBoundary, ValidTreesKeepThePrefixTheSelectionAndTypedText) {
    Fixture f(tabs_tree(""));
    const std::string prefix = f.prefix();
    ASSERT_TRUE(f.host.click(f.tab("Troisième")));
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"false", "false", "true"}));
    // This puts "typed" into the control while the tree still gives the input no value, so a
    // needless redraw of that node could be noticed below.
    ASSERT_TRUE(f.host.fire(*f.host.by_tag("input"), "input", "typed"));

    // Only a sibling changes: the same renderer, Tabs and input are drawn again where needed.
    f.show(tabs_tree("", "y"));
    EXPECT_EQ(f.prefix(), prefix);
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"false", "false", "true"}));
    EXPECT_EQ(f.host.by_tag("input")->properties.at("value"), "typed")
        << "an unchanged node is not drawn again";

    // Same active_key and child keys: the user's choice survives even if active_key named another tab.
    f.show(tabs_tree(R"("active_key":"one")"));
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"true", "false", "false"}))
        << "another active_key: new Tabs";
    ASSERT_TRUE(f.host.click(f.tab("two")));
    // Only the note changes, from "x" to "z", while active_key still says "one". The second tab
    // can therefore stay selected only through the state kept from the click.
    f.show(tabs_tree(R"("active_key":"one")", "z"));
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"false", "true", "false"}));

    // A change in the input node puts the tool's value back into the control.
    ASSERT_TRUE(f.host.fire(*f.host.by_tag("input"), "input", "typed again"));
    f.show(
        R"({"type":"column","key":"root","props":{},"children":[{"type":"input","key":"q","props":{"label":"Q2","value":"tool"},"children":[]}]})");
    EXPECT_EQ(f.host.by_tag("input")->properties.at("value"), "tool");
    // The tabs and the note are gone from this tree, but it is valid, so the renderer and its
    // number stay.
    EXPECT_EQ(f.prefix(), prefix);
}

// The prefix counter starts at 1 for the process: run in a fresh process of this binary.
TEST(UiBoundary, FirstRenderersOfAProcessAreNumberedFromOne) {
    // The threadsafe style starts the binary again for the child, where only this test runs. A
    // plain fork would inherit the counter as earlier tests left it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const char* tree = R"({"type":"input","key":"q","props":{"label":"Q"},"children":[]})";
            std::vector<std::string> ids;
            for (int i = 0; i < 2; ++i) {
                // The host is destroyed at the end of each pass, yet the second id has number 2:
                // the count belongs to the process, not to a host.
                HeadlessHost host;
                host.render<ui::UiBoundary>({*common::parse_strict(tree), {}});
                ids.push_back(*host.by_tag("input")->attribute("id"));
            }
            std::exit(ids == std::vector<std::string>{"nembra-1-control-q", "nembra-2-control-q"} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UiBoundary, EqualTreesCompareByKindAndHandlerIdentity) {
    // The two handlers have identical bodies but are built separately, and that alone must make
    // the props differ.
    const ui::UiEventHandler h{[](const ui::UiEvent&) {}};
    const ui::UiEventHandler other{[](const ui::UiEvent&) {}};
    const Json a = *common::parse_strict(R"({"type":"column","key":"a","props":{"gap":1},"children":[]})");
    // 1 and 1.0 are equal as numbers but parse to different JSON kinds, integer and floating
    // point, so the trees count as different.
    const Json b = *common::parse_strict(R"({"type":"column","key":"a","props":{"gap":1.0},"children":[]})");
    EXPECT_EQ((ui::UiBoundaryProps{a, h}), (ui::UiBoundaryProps{a, h}));
    EXPECT_NE((ui::UiBoundaryProps{a, h}), (ui::UiBoundaryProps{b, h}));
    EXPECT_NE((ui::UiBoundaryProps{a, h}), (ui::UiBoundaryProps{a, other}));
}

TEST(Tabs, MarkupAndFirstSelection) {
    Fixture f(tabs_tree(R"("active_key":"three")"));
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"false", "false", "true"}));
    const auto tabs = f.host.find_all_by_role("tab");
    const auto panels = f.host.find_all_by_role("tabpanel");
    ASSERT_EQ(tabs.size(), 3u);
    ASSERT_EQ(panels.size(), 3u);
    const std::string p = f.prefix();
    const char* keys[] = {"one", "two", "three"};
    const char* texts[] = {"Premier", "two", "Troisième"};
    // The third tab (j == 2) is the selected one. It alone can be reached with the Tab key, and
    // its panel alone lacks the hidden attribute. The ids of tab and panel must refer to each
    // other.
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(tabs[j]->text_content(), texts[j]);
        EXPECT_EQ(*tabs[j]->attribute("id"), p + "-tab-" + keys[j]);
        EXPECT_EQ(*tabs[j]->attribute("aria-controls"), p + "-panel-" + keys[j]);
        EXPECT_EQ(*tabs[j]->attribute("tabindex"), j == 2 ? "0" : "-1");
        EXPECT_EQ(*panels[j]->attribute("id"), p + "-panel-" + keys[j]);
        EXPECT_EQ(*panels[j]->attribute("aria-labelledby"), p + "-tab-" + keys[j]);
        EXPECT_EQ(panels[j]->attribute("hidden") != nullptr, j != 2);
        EXPECT_EQ(*panels[j]->attribute("tabindex"), "0");
        EXPECT_EQ(panels[j]->children.size(), 1u) << "every panel is drawn";
    }
    EXPECT_EQ(*f.host.by_role("tablist")->attribute("aria-label"), "Onglets");

    // An active_key that matches no child falls back to the first tab, and label replaces the
    // default name "Onglets".
    f.show(R"({"type":"tabs","key":"t","props":{"label":"Vues","active_key":"nowhere"},"children":[
        {"type":"text","key":"a","props":{"text":"A"},"children":[]},{"type":"text","key":"b","props":{"text":"B"},"children":[]}]})");
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(*f.host.by_role("tablist")->attribute("aria-label"), "Vues");

    // With both names present, aria_label wins over label. A tabs node without children still
    // draws its tablist.
    f.show(R"({"type":"tabs","key":"t","props":{"aria_label":"Nom","label":"Vues"},"children":[]})");
    EXPECT_TRUE(f.host.find_all_by_role("tab").empty());
    EXPECT_TRUE(f.host.find_all_by_role("tabpanel").empty());
    EXPECT_EQ(*f.host.by_role("tablist")->attribute("aria-label"), "Nom");
}

TEST(Tabs, KeysMoveSelectionAndFocus) {
    Fixture f(tabs_tree(R"("active_key":"three")"));
    // These pointers are used across all the steps below, which works because a change of
    // selection keeps the tabs' nodes.
    const auto tabs = f.host.find_all_by_role("tab");
    ASSERT_EQ(tabs.size(), 3u);
    struct Step {
        std::size_t from;
        const char* key;
        const char* selects; // nullptr: nothing happens
        std::size_t focus;
    };
    // Selection wraps at both ends: ArrowRight from index 2 goes to 0, and ArrowUp from 0 goes to
    // 2. Up acts like Left and Down like Right. Home on the first tab changes nothing but is still
    // reported. Each row starts from the tab the previous one selected.
    const Step steps[] = {
        {2, "ArrowRight", "one", 0},  {0, "ArrowUp", "three", 2}, {2, "ArrowLeft", "two", 1},
        {1, "ArrowDown", "three", 2}, {2, "Home", "one", 0},      {0, "Home", "one", 0},
        {0, "End", "three", 2},       {2, "a", nullptr, 0},       {2, "Tab", nullptr, 0},
    };
    for (const auto& s : steps) {
        f.events.clear();
        // Kept for the keys that do nothing, which must leave the focus where the previous step
        // put it.
        const auto focused_before = f.host.focused();
        ASSERT_TRUE(f.host.fire(*tabs[s.from], "keydown", nullptr, s.key)) << s.key;
        f.host.settle();
        if (!s.selects) {
            EXPECT_TRUE(f.events.empty()) << s.key;
            EXPECT_EQ(f.host.focused(), focused_before) << s.key;
            continue;
        }
        EXPECT_EQ(f.events, std::vector<ui::UiEvent>{select_event(s.selects)}) << s.key;
        EXPECT_EQ(f.host.focused(), tabs[s.focus]->id) << s.key;
        EXPECT_EQ(*tabs[s.focus]->attribute("aria-selected"), "true") << s.key;
    }
    // A click on the selected tab reports it again.
    f.events.clear();
    // The End step left "three" selected, so even the first of these clicks changes no selection.
    ASSERT_TRUE(f.host.click(*tabs[2]));
    ASSERT_TRUE(f.host.click(*tabs[2]));
    EXPECT_EQ(f.events, (std::vector<ui::UiEvent>{select_event("three"), select_event("three")}));
}

TEST(Tabs, DisabledTabsDoNothing) {
    Fixture f(tabs_tree(R"("disabled":true)"));
    const auto tabs = f.host.find_all_by_role("tab");
    ASSERT_EQ(tabs.size(), 3u);
    for (const auto* t : tabs)
        EXPECT_NE(t->attribute("disabled"), nullptr);
    // The host refuses events on a node without a listener, so these assertions show that disabled
    // tabs still listen. Ignoring the event is up to the component.
    ASSERT_TRUE(f.host.click(*tabs[1]));
    ASSERT_TRUE(f.host.fire(*tabs[0], "keydown", nullptr, "End"));
    f.host.settle();
    EXPECT_TRUE(f.events.empty());
    // Without an active_key the first tab starts selected, and neither the click on the second nor
    // End has moved that.
    EXPECT_EQ(f.selected(), (std::vector<std::string>{"true", "false", "false"}));
}

TEST(UiBoundary, EventsAndTextThroughTheHost) {
    Fixture f(R"({"type":"column","key":"root","props":{},"children":[
        {"type":"text","key":"s","props":{"text":"<script>alert(1)</script><b>x</b>"},"children":[]},
        {"type":"input","key":"q","props":{"label":"Q","input_type":"number"},"children":[]},
        {"type":"select","key":"sel","props":{"label":"S","options":[{"label":"Un","value":"1"},{"label":"Deux","value":"2"}]},"children":[]},
        {"type":"checkbox","key":"c","props":{"label":"C","checked":true},"children":[]},
        {"type":"button","key":"b","props":{"text":"Go"},"children":[]},
        {"type":"button","key":"off","props":{"text":"Off","disabled":true},"children":[]}]})");
    // Markup in a text prop must end up as literal text: no script or b element exists, and the
    // complete string is found as the content of one element.
    EXPECT_TRUE(f.host.find_all_by_tag("script").empty());
    EXPECT_TRUE(f.host.find_all_by_tag("b").empty());
    EXPECT_NE(f.host.by_text("<script>alert(1)</script><b>x</b>"), nullptr);

    // Both edits must be reported separately, and the values stay strings although the input type
    // is number.
    for (const char* text : {"4", "42"})
        ASSERT_TRUE(f.host.fire(*f.host.by_tag("input"), "input", text));
    ASSERT_TRUE(f.host.fire(*f.host.by_tag("select"), "change", "2"));
    // The checkbox starts checked, so this unchecks it. Its event carries a JSON boolean, unlike
    // the strings of the input and the select.
    ASSERT_TRUE(f.host.fire(*f.host.by_role("checkbox"), "change", false));
    ASSERT_TRUE(f.host.click(*f.host.by_text("Go")));
    // The click on the disabled button is accepted by the host, but the expected list has no entry
    // for it.
    ASSERT_TRUE(f.host.click(*f.host.by_text("Off")));
    const std::vector<ui::UiEvent> expected{
        {"q", ui::UiEventType::Input, "4"},     {"q", ui::UiEventType::Input, "42"},
        {"sel", ui::UiEventType::Change, "2"},  {"c", ui::UiEventType::Change, false},
        {"b", ui::UiEventType::Click, nullptr},
    };
    EXPECT_EQ(f.events, expected);
}

TEST(UiBoundary, ReorderedChildrenKeepTheirInstances) {
    const char* abc = R"({"type":"column","key":"root","props":{},"children":[
        {"type":"text","key":"a","props":{"text":"A"},"children":[]},{"type":"text","key":"b","props":{"text":"B"},"children":[]},
        {"type":"text","key":"c","props":{"text":"C"},"children":[]}]})";
    const char* bac = R"({"type":"column","key":"root","props":{},"children":[
        {"type":"text","key":"b","props":{"text":"B"},"children":[]},{"type":"text","key":"a","props":{"text":"A"},"children":[]},
        {"type":"text","key":"c","props":{"text":"C"},"children":[]}]})";
    Fixture f(abc);
    const auto a_id = f.host.by_text("A")->id;
    const auto created = f.host.nodes_created();
    f.show(bac);
    // The same id and an unchanged count together show that the nodes were moved, not built again.
    EXPECT_EQ(f.host.by_text("A")->id, a_id);
    EXPECT_EQ(f.host.nodes_created(), created);
    // Confirms that the document really changed order; the two checks above would also pass if
    // nothing had moved.
    std::vector<std::string> order;
    for (const auto* p : f.host.find_all_by_tag("p"))
        order.push_back(p->text_content());
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C"}));
}
