/*
 * Drives small components through a headless host and checks both the JSON batches of operations
 * sent to the page and the document those batches produce. A test changes a State, runs the host's
 * loop, then inspects the newest batch or the resulting tree. Many tests share one component whose
 * drawing function is chosen per test and fed a step number, so one function describes a whole
 * sequence of trees. Node ids are the main evidence: an id that survives a redraw means the node
 * was kept, a new id means it was rebuilt. Reloads are tested as well, since a rebuilt page must
 * match the last drawn tree and still accept later patches.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::view {
namespace {

using common::Json;

// Draws whatever `draw` returns for the current step; tests move the step to get the next batch.
struct StepProps {
    // The props hold a copy of the test's State, yet setting the test's own one redraws the
    // component, so both refer to the same value.
    State<int> step;
    // Called without a null check in render, so a test has to supply it.
    Node (*draw)(int) = nullptr;
    friend bool operator==(const StepProps&, const StepProps&) = default;
};
class Steps : public Component<StepProps> {
protected:
    Node render() override { return props().draw(props().step.get()); }
};

// Mounts Steps at step 0 on construction, so the first batch already exists when a test body
// starts.
struct Fixture {
    HeadlessHost host;
    State<int> step{0};
    // The parameter is a plain function pointer, so lambdas passed here can capture nothing;
    // whatever varies between draws must come from the step.
    explicit Fixture(Node (*draw)(int)) { host.render<Steps>({.step = step, .draw = draw}); }
    // The batch the next step sends.
    Json next(int s) {
        // The count taken before the step tells a new batch from an old one: if the redraw sends
        // nothing, the result is an empty array, not the previous batch again. If several are
        // sent, the last is returned.
        auto before = host.batches().size();
        // Setting the state does not draw by itself here; the redraw happens when the loop runs,
        // so these two calls go together and in this order.
        step.set(s);
        host.loop().run_ready();
        return host.batches().size() > before ? host.batches().back() : Json::array();
    }
    // Gives the id of the element holding the text, for example the li rather than its text node,
    // which is why tests can compare it with the ids in insert and remove operations. The text
    // must be present, as the lookup is dereferenced unchecked.
    std::uint64_t id_of_text(std::string_view text) const { return host.by_text(text)->id; }
};

// Each item uses the same string as key and as text, so the order of texts in the page can be read
// directly as the order of keys.
Node keyed_list(const std::vector<std::string>& keys) {
    auto ul = Element::html("ul");
    for (const auto& k : keys)
        ul.child(Element::html("li").with_key(k).add_text(k));
    return ul;
}

// Each step is meant to be compared with the one before it: 0 to 1 moves c to the front, 1 to 2
// drops a, and 2 to 3 swaps b and c with a new x between them.
Node lists(int step) {
    switch (step) {
    case 0:
        return keyed_list({"a", "b", "c"});
    case 1:
        return keyed_list({"c", "a", "b"});
    case 2:
        return keyed_list({"c", "b"});
    default:
        return keyed_list({"b", "x", "c"});
    }
}

// Reads the page's tree, not the batch, so it shows what the operations really led to.
std::vector<std::string> items(const HeadlessHost& host) {
    std::vector<std::string> out;
    for (const auto* li : host.find_all_by_tag("li"))
        out.push_back(li->text_content());
    return out;
}

TEST(ViewPatch, FirstBatchCreatesThenPlaces) {
    Fixture f(+[](int) -> Node {
        return Element::html("p").attr("class", "note").prop("hidden", false).add_text("hi");
    });
    // Ids follow creation order from 1, so the p is 1 and its text 2. A null "before" places the
    // text at the end of its parent, and the root is attached last, once its content is complete.
    const Json expected = Json::parse(R"([
        {"op":"element","id":1,"tag":"p"},
        {"op":"attr","id":1,"name":"class","value":"note"},
        {"op":"text","id":2,"text":"hi"},
        {"op":"insert","id":2,"parent":1,"before":null},
        {"op":"root","id":1}])");
    EXPECT_EQ(f.host.batches().front(), expected) << "the property outside the allowed list is not sent";
}

TEST(ViewPatch, MoveCreateAndRemoveByKey) {
    Fixture f(&lists);
    // The ids are taken before any move, so the later checks can tell kept nodes from rebuilt
    // ones.
    const auto ul = f.host.by_tag("ul")->id;
    const auto a = f.id_of_text("a"), b = f.id_of_text("b"), c = f.id_of_text("c");

    // From a, b, c to c, a, b the items a and b keep their relative order, so a single insert is
    // enough. Insert on an id that is already placed moves that node.
    EXPECT_EQ(f.next(1), Json::parse(R"([{"op":"insert","id":)" + std::to_string(c) + R"(,"parent":)" +
                                     std::to_string(ul) + R"(,"before":)" + std::to_string(a) + "}]"))
        << "one move: c before a";
    EXPECT_EQ(items(f.host), (std::vector<std::string>{"c", "a", "b"}));

    EXPECT_EQ(f.next(2), Json::parse(R"([{"op":"remove","id":)" + std::to_string(a) + "}]"));
    EXPECT_EQ(items(f.host), (std::vector<std::string>{"c", "b"}));

    // Going from c, b to b, x, c takes three inserts: the text into the new li, the new li into
    // the list, and one of the two old items. The test leaves open which of b and c moves, and so
    // checks kinds rather than whole operations.
    const Json batch = f.next(3);
    EXPECT_EQ(items(f.host), (std::vector<std::string>{"b", "x", "c"}));
    EXPECT_EQ(f.host.by_text("b")->id, b);
    EXPECT_EQ(f.host.by_text("c")->id, c);
    std::vector<std::string> kinds;
    for (const auto& o : batch)
        kinds.push_back(o["op"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"element", "text", "insert", "insert", "insert"}))
        << "x built detached, filled, then placed; one of b and c moved";
}

TEST(ViewPatch, ReversedListIsRebuiltInOrderWithoutNewNodes) {
    Fixture f(+[](int step) -> Node {
        std::vector<std::string> keys;
        for (int i = 0; i < 50; ++i)
            keys.push_back(std::to_string(step ? 49 - i : i));
        return keyed_list(keys);
    });
    // The count after the first draw is the baseline; a reversal may move nodes but must leave
    // this number unchanged.
    const auto created = f.host.nodes_created();
    f.next(1);
    auto got = items(f.host);
    // Stops the test on a wrong size, because the loop below indexes up to 49.
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(got[i], std::to_string(49 - i));
    EXPECT_EQ(f.host.nodes_created(), created);
}

TEST(ViewPatch, TextIsNeverMarkup) {
    // The same literal is repeated inside the drawing function, which cannot capture this
    // variable.
    const std::string hostile = "<script>alert(1)</script><img src=x onerror=alert(2)>";
    Fixture f(+[](int step) -> Node {
        return Element::html("div").add_text(step ? "<b>bold</b>"
                                                  : "<script>alert(1)</script><img src=x onerror=alert(2)>");
    });
    const auto& first = f.host.batches().front();
    // Operation 0 creates the div and operation 1 its text, with the characters unescaped: the
    // string travels as data, and escaping appears only when the tree is written out as HTML
    // below.
    EXPECT_EQ(first[1], (Json{{"op", "text"}, {"id", 2}, {"text", hostile}}));
    EXPECT_TRUE(f.host.find_all_by_tag("script").empty());
    EXPECT_TRUE(f.host.find_all_by_tag("img").empty());
    EXPECT_EQ(f.host.document()->text_content(), hostile);
    EXPECT_EQ(f.host.document()->outer_html(),
              "<div>&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(2)&gt;</div>");
    // The text node keeps id 2 and only its content is replaced, with tags still carried as plain
    // characters.
    EXPECT_EQ(f.next(1), Json::parse(R"([{"op":"set_text","id":2,"text":"<b>bold</b>"}])"));
}

TEST(ViewPatch, AttributesPropertiesListenersAndSvg) {
    Fixture f(+[](int step) -> Node {
        // Mixes names that reach the page with two that are dropped, the onclick attribute and the
        // innerHTML property. The "checked" expression is false at steps 0 and 1 and true at 2, so
        // only the last step changes it.
        auto input = Element::html("input")
                         .attr("type", "text")
                         .attr("onclick", "alert(1)")
                         .prop("innerHTML", std::string("<b>x</b>"))
                         .prop("value", std::string("tool"))
                         .prop_on_change("checked", step >= 2);
        // Present at step 0 only, so step 1 has to send one attribute removal and one unlisten.
        if (step == 0) input.attr("placeholder", "p").on("input", [](const DomEvent&) {});
        auto svg =
            Element::svg("svg").attr("viewBox", "0 0 10 10").child(Element::svg("circle").attr("r", "4"));
        return Element::html("div").child(std::move(input)).child(std::move(svg));
    });
    const auto input = f.host.by_tag("input");
    EXPECT_EQ(input->attribute("onclick"), nullptr);
    EXPECT_FALSE(input->properties.contains("innerHTML"));
    // The circle must carry the flag as well as its svg parent, while the input beside them must
    // not.
    EXPECT_TRUE(f.host.by_tag("circle")->svg);
    EXPECT_TRUE(f.host.by_tag("svg")->svg);
    EXPECT_FALSE(input->svg);

    // Copied before the next step, so the expected text is built from the id the input had at
    // first.
    const auto id = input->id;
    const Json step1 = f.next(1);
    // The "seq" is 0 because no input event has come from the page in this test. The svg subtree
    // is unchanged and adds no operation.
    EXPECT_EQ(step1, Json::parse(R"([
        {"op":"remove_attr","id":)" +
                                 std::to_string(id) + R"(,"name":"placeholder"},
        {"op":"unlisten","id":)" +
                                 std::to_string(id) + R"(,"event":"input"},
        {"op":"prop","id":)" + std::to_string(id) +
                                 R"(,"name":"value","value":"tool","seq":0}])"))
        << "value is written on every draw, an unchanged checked is not";
    // The checked property now differs from the last draw, false to true, so it joins the value
    // that is sent again.
    EXPECT_EQ(f.next(2), Json::parse(R"([
        {"op":"prop","id":)" + std::to_string(id) +
                                     R"(,"name":"value","value":"tool","seq":0},
        {"op":"prop","id":)" + std::to_string(id) +
                                     R"(,"name":"checked","value":true,"seq":0}])"));
}

// Operations are written straight to text: each batch must be exactly what the JSON writer gives for the
// same operations (sorted members, its escapes, its numbers, replacement characters for text that is not
// UTF-8), whatever the strings hold.
TEST(ViewPatch, BatchTextIsTheJsonWritersText) {
    Fixture f(+[](int step) -> Node {
        // Covers quotes, backslashes, control characters, multi-byte characters and the short
        // escapes in one string. A hex escape takes in all hex digits that follow it, so a
        // character added after one must not be such a digit. The trailing "x" makes the string
        // differ after step 0.
        const std::string odd = std::string("q\"b\\s\x01\x1f\x7f/é→😀\b\f\n\r\t") + (step ? "x" : "");
        // The "data-bad" bytes are not valid UTF-8: 0xff cannot occur in it, and 0xc3 needs a
        // continuation byte but is followed by a parenthesis.
        auto input = Element::html("input")
                         .attr("title", odd)
                         .attr("data-bad", std::string("a\xff\xc3(\xed\xa0\x80"))
                         .prop("value", odd)
                         .prop("indeterminate", step == 1)
                         .prop_on_change("checked", step >= 1)
                         .on("keydown", [](const DomEvent&) {})
                         .prevent_default_for("keydown", {"Enter", "\"Tab\""});
        if (step == 0) input.attr("placeholder", "p").on("input", [](const DomEvent&) {});
        // Switches between a whole and a fractional double, so both ways of writing a number are
        // compared.
        auto svg = Element::svg("svg").prop("value", step ? 0.1 : 50.0).child(Element::svg("circle"));
        // From a, b, c to c, a gives a removal and a move, and the changed text of the kept items
        // adds text updates.
        auto list = Element::html("ul");
        for (const char* k :
             step ? std::vector<const char*>{"c", "a"} : std::vector<const char*>{"a", "b", "c"})
            list.child(Element::html("li").with_key(k).add_text(odd + k));
        // Another root element at step 2 brings a root change into the compared batches.
        if (step == 2) return Element::html("section").add_text("autre");
        return Element::html("div").child(std::move(input)).child(std::move(svg)).child(std::move(list));
    });
    f.next(1);
    f.next(2);
    f.host.reload();
    // The first draw, the two steps and the reload each have to contribute a batch; the minimum
    // keeps the loop below from passing on too little.
    ASSERT_GE(f.host.batch_texts().size(), 4u);
    // Parsing and writing back must return the same bytes, in compact form with non-ASCII
    // characters left as they are. Parsing also rejects invalid UTF-8, so the replacement must
    // have been done before the text was sent.
    for (const auto& text : f.host.batch_texts())
        EXPECT_EQ(text, Json::parse(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A browser's select can only take a value that one of its options has, so the value must come
// after the options are in place.
TEST(ViewPatch, SelectValueIsSetOnceItsOptionsArePlaced) {
    Fixture f(+[](int step) -> Node {
        auto select = Element::html("select").prop("value", std::string(step ? "b" : "a"));
        for (const char* v : {"a", "b"})
            select.child(Element::html("option").attr("value", v).add_text(v));
        return select;
    });
    const auto& first = f.host.batches().front();
    // Both indexes start at 0, so a batch without any prop operation fails the comparison instead
    // of passing by accident. The loop keeps the last index of each kind.
    std::size_t last_insert = 0, value_at = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i]["op"] == "insert") last_insert = i;
        if (first[i]["op"] == "prop") value_at = i;
    }
    EXPECT_GT(value_at, last_insert);
    // The select is the root and was created first, hence id 1. Setting its value again closes the
    // batch at the redraw too.
    EXPECT_EQ(f.next(1).back(),
              (Json{{"op", "prop"}, {"id", 1}, {"name", "value"}, {"value", "b"}, {"seq", 0}}));
}

// A component whose own root changes kind is replaced in place, inside its parent.
struct FlipProps {
    State<bool> as_paragraph;
    friend bool operator==(const FlipProps&, const FlipProps&) = default;
};
class Flip : public Component<FlipProps> {
protected:
    // The root goes from span to p, so the old element cannot be patched and another must take its
    // place.
    Node render() override {
        if (props().as_paragraph.get()) return Element::html("p").add_text("para");
        return Element::html("span").add_text("span");
    }
};

TEST(ViewPatch, ChangedRootIsReplacedInPlace) {
    HeadlessHost host;
    State<bool> flag{false};
    host.mount(Element::html("main")
                   .child(Element::html("h1").add_text("title"))
                   .child(component<Flip>({.as_paragraph = flag}))
                   .child(Element::html("footer")));
    flag.set(true);
    host.loop().run_ready();
    const auto& ops = host.batches().back();
    // The replacement comes last in the batch, after the operations that build the new paragraph.
    EXPECT_EQ(ops.back()["op"], "replace");
    const auto* main = host.document();
    // The component's element sits between two siblings, so the count and the index together show
    // that it was neither appended at the end nor left beside its successor.
    ASSERT_EQ(main->children.size(), 3u);
    EXPECT_EQ(main->children[1]->tag, "p");
    EXPECT_EQ(main->outer_html(), "<main><h1>title</h1><p>para</p><footer></footer></main>");
}

} // namespace
} // namespace nembra::view

namespace nembra::view {
namespace {

struct ReloadProps {
    State<int> count;
    friend bool operator==(const ReloadProps&, const ReloadProps&) = default;
};
// Shows the count in two places, a property of the input and the text of the button, and its click
// handler raises that same count, so one click exercises listener, state and redraw together.
class Form : public Component<ReloadProps> {
protected:
    Node render() override {
        return Element::html("form")
            .child(
                Element::html("input").prop("value", std::string("v") + std::to_string(props().count.get())))
            .child(Element::svg("svg").child(Element::svg("rect").attr("width", "3")))
            .child(
                Element::html("button")
                    .attr("class", "more")
                    .add_text(std::to_string(props().count.get()))
                    .on("click", [this](const DomEvent&) { props().count.set(props().count.peek() + 1); }));
    }
};

TEST(ViewPatch, ReloadedPageGetsTheSameTreeAndBindings) {
    HeadlessHost host;
    State<int> count{0};
    host.mount(
        Element::html("main").child(component<Form>({.count = count})).child(Element::text_node("end")));
    // Raises the count from 0 to 1, and the new tree is what gets recorded next.
    ASSERT_TRUE(host.click(*host.by_class("more")));
    const auto html = host.document()->outer_html();
    const auto binding = host.by_class("more")->listeners.at("click");
    count.set(7); // a redraw pending when the page goes away
    host.reload();
    // The reload restores the tree as last drawn, with 1, although the count is already 7; the
    // waiting redraw has not run yet.
    EXPECT_EQ(host.document()->outer_html(), html);
    EXPECT_EQ(host.by_tag("input")->properties.at("value"), "v1");
    // Runs the redraw that was waiting since before the reload; its patch must fit the rebuilt
    // page.
    host.loop().run_ready();
    EXPECT_EQ(host.document()->outer_html(), "<main><form><input></input><svg><rect width=\"3\"></rect></svg>"
                                             "<button class=\"more\">7</button></form>end</main>");
    // Checked separately because the HTML text above shows attributes but not properties.
    EXPECT_EQ(host.by_tag("input")->properties.at("value"), "v7");
    EXPECT_TRUE(host.by_tag("rect")->svg);
    // The listener keeps its binding through the reload and the redraw, so the click below reaches
    // the same handler and takes 7 to 8.
    EXPECT_EQ(host.by_class("more")->listeners.at("click"), binding);
    ASSERT_TRUE(host.click(*host.by_class("more")));
    EXPECT_EQ(host.by_class("more")->text_content(), "8");
}

} // namespace
} // namespace nembra::view

namespace nembra::view {
namespace {

// A component that draws several siblings with no element around them.
Node paragraphs(std::vector<std::string> keys) {
    // A fragment adds no element of its own; its children land directly in the parent, as the
    // expected strings of the test below show.
    auto group = Element::fragment();
    for (const auto& k : keys)
        group.child(Element::html("p").with_key(k).add_text(k));
    return group;
}

Node group_steps(int step) {
    switch (step) {
    case 0:
        return paragraphs({"a", "b"});
    case 1:
        return paragraphs({"b", "c", "a"}); // moved, new and kept nodes
    case 2:
        return Element::html("section").add_text("s"); // a fragment becomes one element
    case 3: {
        // A fragment inside a fragment: x and y must come out as siblings of z, in that order,
        // with no trace of the nesting.
        auto inner = Element::fragment();
        inner.child(Element::html("i").add_text("x")).child(Element::html("i").add_text("y"));
        return std::move(Element::fragment().child(std::move(inner)).child(Element::html("b").add_text("z")));
    }
    case 4:
        return Element::fragment(); // nothing at all, and something again after it
    default:
        return paragraphs({"c"});
    }
}

TEST(ViewPatch, FragmentsDrawTheirChildrenInTheirParentAndKeepThemAcrossRedraws) {
    HeadlessHost host;
    State<int> step{0};
    host.mount(Element::html("main")
                   .child(Element::html("h1").add_text("t"))
                   .child(component<Steps>({.step = step, .draw = group_steps}))
                   .child(Element::html("footer")));
    // Indexed by step, so an added step needs its string here, a case in the drawing function and
    // a higher loop bound. The h1 and footer around the component reveal content placed outside
    // its range.
    const std::string expected[] = {
        "<main><h1>t</h1><p>a</p><p>b</p><footer></footer></main>",
        "<main><h1>t</h1><p>b</p><p>c</p><p>a</p><footer></footer></main>",
        "<main><h1>t</h1><section>s</section><footer></footer></main>",
        "<main><h1>t</h1><i>x</i><i>y</i><b>z</b><footer></footer></main>",
        "<main><h1>t</h1><footer></footer></main>",
        "<main><h1>t</h1><p>c</p><footer></footer></main>",
    };
    EXPECT_EQ(host.document()->outer_html(), expected[0]);
    const auto a = host.by_text("a")->id;
    for (int s = 1; s < 6; ++s) {
        step.set(s);
        host.loop().run_ready();
        EXPECT_EQ(host.document()->outer_html(), expected[s]) << "step " << s;
        // Only this step can compare the id, since the paragraph "a" is gone from step 2 on.
        if (s == 1) {
            EXPECT_EQ(host.by_text("a")->id, a) << "a kept node moves, it is not drawn again";
        }
        // Each later step therefore patches a reloaded page, not the one the earlier patches
        // built. After step 4 there is no node left to mark the component's place, yet step 5 must
        // put its paragraph before the footer.
        host.reload();
        EXPECT_EQ(host.document()->outer_html(), expected[s]) << "step " << s << " after a reload";
    }
}

// Keyed components that draw fragments change places with all their nodes.
struct PairProps {
    State<bool> swapped;
    friend bool operator==(const PairProps&, const PairProps&) = default;
};
struct NamedProps {
    std::string name;
    friend bool operator==(const NamedProps&, const NamedProps&) = default;
};
class Named : public Component<NamedProps> {
protected:
    // Draws two siblings without a wrapper, so moving this component means moving both nodes
    // together.
    Node render() override {
        return std::move(Element::fragment()
                             .child(Element::html("h2").add_text(props().name))
                             .child(Element::html("p").add_text(props().name + "!")));
    }
};
class Pair : public Component<PairProps> {
protected:
    // The name serves as key and as content. After a swap the components are matched by key, so
    // their nodes move instead of having their texts rewritten in place.
    Node render() override {
        auto main = Element::html("main");
        std::vector<std::string> order = {"one", "two"};
        if (props().swapped.get()) std::swap(order[0], order[1]);
        for (const auto& n : order)
            main.child(keyed_component<Named>(n, {.name = n}));
        return main;
    }
};

TEST(ViewPatch, KeyedFragmentsMoveWhole) {
    HeadlessHost host;
    State<bool> swapped{false};
    host.render<Pair>({.swapped = swapped});
    EXPECT_EQ(host.document()->outer_html(), "<main><h2>one</h2><p>one!</p><h2>two</h2><p>two!</p></main>");
    // Recorded while "two" is second; the same id in first position shows that the heading was
    // moved, not drawn anew.
    const auto heading = host.by_text("two")->id;
    swapped.set(true);
    host.loop().run_ready();
    EXPECT_EQ(host.document()->outer_html(), "<main><h2>two</h2><p>two!</p><h2>one</h2><p>one!</p></main>");
    EXPECT_EQ(host.by_text("two")->id, heading);
    // Swapping back starts from nodes that have already moved once, so it also checks that their
    // places were tracked correctly.
    swapped.set(false);
    host.loop().run_ready();
    EXPECT_EQ(host.document()->outer_html(), "<main><h2>one</h2><p>one!</p><h2>two</h2><p>two!</p></main>");
}

} // namespace
} // namespace nembra::view

namespace nembra::view {
namespace {

// A keyed sibling that comes and goes in the middle moves no unkeyed node: they match by their rank among
// the unkeyed ones, so they keep their DOM nodes (and whatever the page holds on them).
Node with_notice(int step) {
    auto main = Element::html("main");
    main.child(Element::html("h1").add_text("t"));
    // The aside shifts the p from child index 1 to 2, but among unkeyed children h1, p and ul stay
    // at ranks 0, 1 and 2, with or without it.
    if (step == 1) main.child(Element::html("aside").with_key("notice").add_text("!"));
    main.child(Element::html("p").add_text("status")).child(Element::html("ul"));
    return main;
}

TEST(ViewPatch, AKeyedSiblingInTheMiddleKeepsTheUnkeyedNodes) {
    Fixture f(with_notice);
    const auto status = f.id_of_text("status");
    f.next(1);
    EXPECT_EQ(f.host.document()->outer_html(),
              "<main><h1>t</h1><aside>!</aside><p>status</p><ul></ul></main>");
    EXPECT_EQ(f.id_of_text("status"), status);
    // Removing the notice must spare the p in the same way as adding it did.
    f.next(0);
    EXPECT_EQ(f.host.document()->outer_html(), "<main><h1>t</h1><p>status</p><ul></ul></main>");
    EXPECT_EQ(f.id_of_text("status"), status);
}

// A status line that must stay in sight: scrolled into view, at the end of the batch that places it, when
// it appears and whenever what it shows changes; a redraw that shows the same leaves the scroll alone.
Node status(int step) {
    // Indexed by step, so steps run from 0 to 6. A null at step 3 draws the line without asking
    // for a reveal; the null at step 5 goes unread because no line is drawn then.
    static constexpr const char* shown[] = {"a", "a", "b", nullptr, "b", nullptr, "b"};
    auto main = Element::html("main");
    if (step == 5) return main;
    // The attribute changes with each step, so a redraw that shows the same thing still has
    // something to send, and a missing reveal is not just the result of an empty batch.
    auto line = Element::html("p").attr("data-step", std::to_string(step)).add_text("status");
    if (shown[step]) line.reveal_on_change(shown[step]);
    return main.child(std::move(line.with_key("line")));
}

// Collects the ids in batch order, so a second or misplaced reveal makes the comparison fail as
// well.
std::vector<std::uint64_t> revealed_in(const Json& batch) {
    std::vector<std::uint64_t> ids;
    for (const auto& op : batch)
        if (op["op"] == "reveal") ids.push_back(op["id"].get<std::uint64_t>());
    return ids;
}

TEST(ViewPatch, AnElementIsRevealedWhenItAppearsAndWhenWhatItShowsChanges) {
    Fixture f(status);
    const auto first_line = f.host.by_tag("p")->id;
    const Json& first = f.host.batches().front();
    EXPECT_EQ(revealed_in(first), std::vector<std::uint64_t>{first_line});
    EXPECT_EQ(first.back()["op"], "reveal") << "only once the line is in the document";
    // Step 1 repeats "a" and stays quiet, while step 2 changes it to "b". Step 4 shows "b" again,
    // but after a step without any value, which counts as a change. Step 6 reveals because the
    // line was absent at step 5 and has just appeared.
    const struct {
        int step;
        bool revealed;
    } steps[] = {{1, false}, {2, true}, {3, false}, {4, true}, {5, false}, {6, true}};
    for (const auto& [step, revealed] : steps) {
        const Json batch = f.next(step);
        // Null at step 5, where the line is absent; it is read only in rows that expect a reveal,
        // so a row for a step without the line must stay false.
        const auto* line = f.host.by_tag("p");
        EXPECT_EQ(revealed_in(batch),
                  revealed ? std::vector<std::uint64_t>{line->id} : std::vector<std::uint64_t>{})
            << "step " << step;
    }
    // Step 5 removed the line, so the same key at step 6 gets a fresh node instead of the old one.
    EXPECT_NE(f.host.by_tag("p")->id, first_line) << "the line came back as a new element";
    EXPECT_EQ(f.host.revealed(), f.host.by_tag("p")->id);
}

} // namespace
} // namespace nembra::view
