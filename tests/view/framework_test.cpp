/*
 * Drives small components through a HeadlessHost and checks the document it holds, how often they
 * draw and which events are let in. A component that reads a State with get() while drawing is
 * drawn again after a write to that cell; handlers change cells and leave the drawing to the loop.
 * host.click() and host.send() return with the redraw done, while a write made by the test itself,
 * or an event given straight to host.root(), shows after loop().run_ready(). Props are compared to
 * decide whether a child can be skipped, so tallies and logs are handed in as pointers, whose
 * addresses stay equal while the things they point to change. Tasks are held back by a latch,
 * which lets a test choose whether their result comes before or after an unmount.
 */
#include <atomic>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::view {
namespace {

using common::Json;

// A counter with local state; counts its draws.
struct CounterProps {
    std::string label;
    // Compared by address, so counting a draw does not make the props differ. Null where no tally
    // is wanted.
    int* draws = nullptr;
    friend bool operator==(const CounterProps&, const CounterProps&) = default;
};

class Counter : public Component<CounterProps> {
    // Belongs to the instance, not to the props: it outlives a change of label as long as the
    // instance is kept.
    State<int> count_{0};

protected:
    Node render() override {
        if (props().draws) ++*props().draws;
        return Element::html("button")
            .attr("class", "counter")
            .on("click", [this](const DomEvent&) { count_.set(count_.peek() + 1); })
            .add_text(props().label + ":" + std::to_string(count_.get()));
    }
};

// A parent that lists counters by key in the order held by its state.
struct ListProps {
    // Copies of a State share one cell: the test writes through its own copy and the list is drawn
    // again.
    State<std::vector<std::string>> order;
    friend bool operator==(const ListProps&, const ListProps&) = default;
};

class CounterList : public Component<ListProps> {
protected:
    Node render() override {
        auto ul = Element::html("ul");
        // The name serves as key and as label, so a count can be followed by its label when the
        // order changes. The draws pointer stays null here.
        for (const auto& name : props().order.get())
            ul.child(keyed_component<Counter>(name, {.label = name}));
        return ul;
    }
};

const DomNode* counter(HeadlessHost& host, std::string_view label) {
    // The colon is part of the prefix, so "a" matches "a:0" but not "ab:0". The result is null
    // when no counter fits, and callers dereference it, so they must ask for a label that is on
    // show.
    for (const auto* n : host.find_all_by_class("counter"))
        if (n->text_content().starts_with(std::string(label) + ":")) return n;
    return nullptr;
}

std::vector<std::string> labels(const HeadlessHost& host) {
    std::vector<std::string> out;
    for (const auto* n : host.find_all_by_class("counter"))
        out.push_back(n->text_content());
    return out;
}

TEST(ViewState, SurvivesRedrawsAndMovesByKey) {
    HeadlessHost host;
    State<std::vector<std::string>> order{{"a", "b", "c"}};
    host.render<CounterList>({.order = order});
    // The node is looked up again for the second click because the first one has already redrawn
    // the counter, from "b:0" to "b:1".
    ASSERT_TRUE(host.click(*counter(host, "b")));
    ASSERT_TRUE(host.click(*counter(host, "b")));
    ASSERT_TRUE(host.click(*counter(host, "c")));
    EXPECT_EQ(labels(host), (std::vector<std::string>{"a:0", "b:2", "c:1"}));
    const auto b_id = counter(host, "b")->id;
    // Baseline for the move: of the four keys set next, a, b and c exist already and d is new,
    // which costs one button and one text node.
    const auto created = host.nodes_created();

    order.set({"c", "a", "b", "d"});
    host.loop().run_ready();
    EXPECT_EQ(labels(host), (std::vector<std::string>{"c:1", "a:0", "b:2", "d:0"}));
    EXPECT_EQ(counter(host, "b")->id, b_id) << "the DOM node is kept across the move";
    EXPECT_EQ(host.nodes_created(), created + 2) << "only d's button and text are new";

    order.set({"b", "d"});
    host.loop().run_ready();
    EXPECT_EQ(labels(host), (std::vector<std::string>{"b:2", "d:0"}));
    order.set({"a", "b", "d"});
    host.loop().run_ready();
    EXPECT_EQ(labels(host), (std::vector<std::string>{"a:0", "b:2", "d:0"})) << "a removed key starts afresh";
}

TEST(ViewState, SeveralWritesGiveOneRedraw) {
    HeadlessHost host;
    int draws = 0;
    host.render<Counter>({.label = "x", .draws = &draws});
    ASSERT_EQ(draws, 1);
    // The events go straight to the root with the raw binding number, since host.click() would run
    // the loop between them and hide whether the writes are gathered.
    auto binding = host.by_class("counter")->listeners.at("click");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(host.root().dispatch(Json{{"binding", binding}, {"type", "click"}, {"value", nullptr}}));
    EXPECT_EQ(draws, 1) << "nothing is drawn inside the handler";
    host.loop().run_ready();
    EXPECT_EQ(draws, 2);
    // The handler adds to peek(), which already sees the writes still waiting to be drawn, so
    // three events give 0, 1, 2, 3 and not three times 1.
    EXPECT_EQ(host.by_class("counter")->text_content(), "x:3");
}

// Parent with a state cell it does not read; hands counters fixed properties.
struct MemoProps {
    int* child_draws = nullptr;
    // Read by the parent's render, so a write draws the parent again whether or not the child's
    // props change.
    State<int> noise;
    friend bool operator==(const MemoProps&, const MemoProps&) = default;
};

class MemoParent : public Component<MemoProps> {
protected:
    // The label is "small" for any noise below 10 and "big" from 10 on; the draws pointer stays
    // the same. Going from 0 to 1 thus gives the child equal props, going from 1 to 10 different
    // ones.
    Node render() override {
        return Element::html("div")
            .add_text("noise " + std::to_string(props().noise.get()))
            .child(component<Counter>(
                {.label = props().noise.get() >= 10 ? "big" : "small", .draws = props().child_draws}));
    }
};

TEST(ViewMemo, EqualPropertiesSkipTheChildsRedraw) {
    HeadlessHost host;
    int child_draws = 0;
    State<int> noise{0};
    host.render<MemoParent>({.child_draws = &child_draws, .noise = noise});
    ASSERT_EQ(child_draws, 1);
    // Gives the child a count of 1, so that the later checks can tell a kept instance from a new
    // one, which would show 0.
    ASSERT_TRUE(host.click(*host.by_class("counter")));
    ASSERT_EQ(child_draws, 2);

    const auto batches = host.batches().size();
    // The parent's text goes from "noise 0" to "noise 1" while the child is skipped, which leaves
    // a single operation for the batch.
    noise.set(1);
    host.loop().run_ready();
    EXPECT_EQ(child_draws, 2) << "same label, same counter: not drawn again";
    EXPECT_EQ(host.by_class("counter")->text_content(), "small:1");
    ASSERT_EQ(host.batches().size(), batches + 1);
    EXPECT_EQ(host.batches().back().size(), 1u) << "one set_text for the parent's text";

    noise.set(10);
    host.loop().run_ready();
    EXPECT_EQ(child_draws, 3);
    EXPECT_EQ(host.by_class("counter")->text_content(), "big:1") << "the instance keeps its count";
}

// A child that reads and writes a cell its parent owns; the parent does not read it.
struct ChildProps {
    State<int> shared;
    friend bool operator==(const ChildProps&, const ChildProps&) = default;
};
// Changes the cell in place through update() and does not call get() while drawing, so its own
// write gives it no reason to redraw.
class Writer : public Component<ChildProps> {
protected:
    Node render() override {
        return Element::html("button").attr("class", "writer").on("click", [this](const DomEvent&) {
            props().shared.update([](int& v) { v += 5; });
        });
    }
};
class Reader : public Component<ChildProps> {
protected:
    Node render() override {
        return Element::html("span").attr("class", "reader").add_text(std::to_string(props().shared.get()));
    }
};
// Passes the cell on without calling get(), which keeps the owner out of the redraw when a child
// writes: the click takes the cell from 1 to 6 and only the reader has to follow.
class Owner : public Component<> {
    State<int> shared_{1};

protected:
    Node render() override {
        ++draws;
        return Element::html("div")
            .child(component<Writer>({.shared = shared_}))
            .child(component<Reader>({.shared = shared_}));
    }

public:
    // Static because the test has no access to the instance the host makes. It outlasts a single
    // test, so it must be reset before rendering.
    static inline int draws = 0;
};

TEST(ViewState, ChildWritesACellItsParentHandedIt) {
    HeadlessHost host;
    Owner::draws = 0;
    host.render<Owner>();
    EXPECT_EQ(host.by_class("reader")->text_content(), "1");
    ASSERT_TRUE(host.click(*host.by_class("writer")));
    EXPECT_EQ(host.by_class("reader")->text_content(), "6") << "the reader is drawn again, its props equal";
    EXPECT_EQ(Owner::draws, 1) << "the owner did not read the cell";
}

// A component whose task result arrives later.
struct TaskProps {
    // Points at an object of the test, which must stay alive until the work has stopped waiting on
    // it.
    std::latch* release = nullptr;
    int* completed = nullptr;
    friend bool operator==(const TaskProps&, const TaskProps&) = default;
};
class Loader : public Component<TaskProps> {
    State<std::string> text_{"loading"};

protected:
    void on_create() override {
        // The work copies the latch pointer instead of capturing this, because it may still be
        // running when the component is gone. The continuation does use this, and may do so
        // because it is dropped once the component is unmounted.
        spawn(
            [release = props().release] {
                release->wait();
                return std::string("loaded");
            },
            [this](std::string result) {
                ++*props().completed;
                text_.set(std::move(result));
            });
    }
    Node render() override { return Element::html("p").add_text(text_.get()); }
};

class Switch : public Component<TaskProps> {
    State<bool> on_{true};

protected:
    Node render() override {
        auto div = Element::html("div");
        div.child(Element::html("button").attr("class", "toggle").on("click", [this](const DomEvent&) {
            on_.set(!on_.peek());
        }));
        // Turning on_ off leaves the loader out of the next tree, which unmounts it even if its
        // work is still blocked on the latch.
        if (on_.get()) div.child(component<Loader>(props()));
        return div;
    }
};

TEST(ViewTask, ResultArrivesOnTheLoop) {
    HeadlessHost host;
    std::latch release(1);
    int completed = 0;
    host.render<Loader>({.release = &release, .completed = &completed});
    // The latch is still closed, so the result cannot have arrived and "loading" is certain to be
    // seen, however the threads are scheduled.
    EXPECT_EQ(host.by_tag("p")->text_content(), "loading");
    release.count_down();
    // Waits for the work and runs its continuation, so the checks below need no sleeping or
    // polling.
    host.settle();
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(host.by_tag("p")->text_content(), "loaded");
}

TEST(ViewTask, ResultAfterUnmountIsDropped) {
    HeadlessHost host;
    std::latch release(1);
    int completed = 0;
    host.render<Switch>({.release = &release, .completed = &completed});
    ASSERT_NE(host.by_tag("p"), nullptr);
    ASSERT_TRUE(host.click(*host.by_class("toggle")));
    EXPECT_EQ(host.by_tag("p"), nullptr);
    // Opened after the unmount on purpose: the work now finishes with its component already gone.
    release.count_down();
    host.settle();
    EXPECT_EQ(completed, 0) << "the continuation of an unmounted component never runs";
}

TEST(ViewTask, ResultAfterTheRootIsUnmountedIsDropped) {
    // Declared outside the block, as is the tally, so that both outlive the host and the last
    // check also covers what happens while the host is destroyed.
    std::latch release(1);
    int completed = 0;
    {
        HeadlessHost host;
        host.render<Loader>({.release = &release, .completed = &completed});
        host.unmount();
        release.count_down();
        host.settle();
        EXPECT_EQ(host.document(), nullptr);
    }
    EXPECT_EQ(completed, 0);
}

// Hooks, timers, element handles and focus.
struct HookLog {
    std::vector<std::string> events;
    friend bool operator==(const HookLog&, const HookLog&) { return true; }
};
struct HookProps {
    HookLog* log = nullptr;
    friend bool operator==(const HookProps&, const HookProps&) = default;
};
class Ticker : public Component<HookProps> {
    State<int> ticks_{0};
    // Filled when the element is mounted, which comes before on_mount(); the focus request there
    // relies on that order.
    ElementHandle handle_;

protected:
    void on_create() override {
        props().log->events.push_back("create");
        // The last argument makes the timer repeat. It captures this, which holds because the
        // timer is removed together with its component.
        start_timer(
            std::chrono::milliseconds(150), [this] { ticks_.set(ticks_.peek() + 1); }, true);
    }
    void on_mount() override {
        props().log->events.push_back("mount");
        request_focus(handle_);
    }
    void on_unmount() override { props().log->events.push_back("unmount"); }
    Node render() override {
        return Element::html("output")
            .on_mounted([this](ElementHandle h) {
                handle_ = h;
                props().log->events.push_back("element");
            })
            .add_text(std::to_string(ticks_.get()));
    }
};
class Host : public Component<HookProps> {
    State<bool> shown_{true};

protected:
    Node render() override {
        auto div = Element::html("div");
        div.child(Element::html("button").attr("class", "hide").on("click", [this](const DomEvent&) {
            shown_.set(false);
        }));
        if (shown_.get()) div.child(component<Ticker>(props()));
        return div;
    }
};

TEST(ViewLifecycle, HooksTimersAndFocus) {
    HeadlessHost host;
    HookLog log;
    host.render<Host>({.log = &log});
    EXPECT_EQ(log.events, (std::vector<std::string>{"create", "element", "mount"}));
    host.loop().run_ready();
    EXPECT_EQ(host.focused(), host.by_tag("output")->id);

    // The edges of the 150 ms interval: nothing at 149, one tick at 150, and 300 more make 450,
    // which is three ticks.
    host.loop().advance(std::chrono::milliseconds(149));
    EXPECT_EQ(host.by_tag("output")->text_content(), "0");
    host.loop().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(host.by_tag("output")->text_content(), "1");
    host.loop().advance(std::chrono::milliseconds(300));
    EXPECT_EQ(host.by_tag("output")->text_content(), "3");

    ASSERT_TRUE(host.click(*host.by_class("hide")));
    EXPECT_EQ(log.events.back(), "unmount");
    EXPECT_EQ(host.loop().pending_timers(), 0u) << "the interval went with its component";
    // Long enough for six more ticks, had the timer survived the unmount.
    host.loop().advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(host.by_tag("output"), nullptr);
}

// Events from the page are checked before any handler runs.
TEST(ViewEvents, RefusesUnknownBindingsAndOddMessages) {
    HeadlessHost host;
    int draws = 0;
    host.render<Counter>({.label = "x", .draws = &draws});
    const auto binding = host.by_class("counter")->listeners.at("click");
    const auto b = std::to_string(binding);
    struct Case {
        std::string message;
        EventRefusal refusal;
    };
    // The first two numbers belong to no binding, the third case names an event the binding does
    // not listen for, and the next two carry an object and an array as value. The rest fail on
    // shape: an extra member, a binding sent as a string, a numeric key, a repeated member, an
    // array at the top, text that is not JSON, and nesting so deep that a parser recursing without
    // a limit could exhaust the stack.
    const std::vector<Case> cases = {
        {R"({"binding":999,"type":"click","value":null})", EventRefusal::UnknownBinding},
        {R"({"binding":-1,"type":"click","value":null})", EventRefusal::UnknownBinding},
        {R"({"binding":)" + b + R"(,"type":"input","value":"x"})", EventRefusal::WrongType},
        {R"({"binding":)" + b + R"(,"type":"click","value":{"a":1}})", EventRefusal::ValueNotPlain},
        {R"({"binding":)" + b + R"(,"type":"click","value":[1]})", EventRefusal::ValueNotPlain},
        {R"({"binding":)" + b + R"(,"type":"click","value":null,"extra":1})", EventRefusal::Malformed},
        {R"({"binding":")" + b + R"(","type":"click"})", EventRefusal::Malformed},
        {R"({"binding":)" + b + R"(,"type":"click","key":5})", EventRefusal::Malformed},
        {R"({"binding":)" + b + R"(,"binding":)" + b + R"(,"type":"click"})", EventRefusal::Malformed},
        {R"([1,2])", EventRefusal::Malformed},
        {"not json", EventRefusal::Malformed},
        {std::string(100000, '['), EventRefusal::Malformed},
    };
    for (const auto& c : cases) {
        auto result = host.send(c.message);
        // The message is cut to 80 characters because the last case is 100000 long.
        ASSERT_FALSE(result) << c.message.substr(0, 80);
        EXPECT_EQ(result.error(), c.refusal) << c.message.substr(0, 80);
    }
    // Still 0, so none of the refused messages reached the click handler.
    EXPECT_EQ(host.by_class("counter")->text_content(), "x:0");
    // A number as value and a string as key are both plain, so the event is accepted although the
    // handler uses neither.
    ASSERT_TRUE(host.send(R"({"binding":)" + b + R"(,"type":"click","value":1.5,"key":"Enter"})"));
    EXPECT_EQ(host.by_class("counter")->text_content(), "x:1");
}

TEST(ViewEvents, BindingOfARemovedElementIsRefused) {
    HeadlessHost host;
    std::latch release(1);
    int completed = 0;
    host.render<Switch>({.release = &release, .completed = &completed});
    const auto toggle = host.by_class("toggle")->listeners.at("click");
    const auto before = host.root().binding_count();
    ASSERT_TRUE(host.click(*host.by_class("toggle")));
    // The switch was drawn again with a new click handler, yet the count is unchanged: the handler
    // takes the place of the old one instead of adding to it. The loader that went away had no
    // bindings.
    EXPECT_EQ(host.root().binding_count(), before);
    host.unmount();
    EXPECT_EQ(host.root().binding_count(), 0u);
    // Well formed, though it has no value member, so the refusal is about the binding and not
    // about the shape.
    auto result = host.send(R"({"binding":)" + std::to_string(toggle) + R"(,"type":"click"})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EventRefusal::UnknownBinding);
    release.count_down();
}

// At namespace scope because the component takes no props and its handlers capture nothing; the
// test clears it before use.
std::vector<std::string> seen_keys;
struct Keys : Component<> {
    Node render() override {
        return Element::html("input")
            .on("keydown", [](const DomEvent& e) { seen_keys.push_back(e.key); })
            .on("input", [](const DomEvent& e) { seen_keys.push_back(e.value.get<std::string>()); })
            .prevent_default_for("keydown", {"ArrowLeft", "Home"});
    }
};

TEST(ViewEvents, KeyAndValueReachTheHandler) {
    seen_keys.clear();
    HeadlessHost host;
    host.render<Keys>();
    const auto& listen = host.batches().front();
    bool prevent_sent = false;
    // The keys whose default is to be prevented travel inside the listen operation, so the page
    // knows them before the first keydown.
    for (const auto& o : listen)
        if (o["op"] == "listen" && o["event"] == "keydown")
            prevent_sent = o["prevent"] == Json::array({"ArrowLeft", "Home"});
    EXPECT_TRUE(prevent_sent);
    const auto* input = host.by_tag("input");
    ASSERT_TRUE(host.fire(*input, "keydown", nullptr, "Home"));
    ASSERT_TRUE(host.fire(*input, "input", "abc"));
    // The render sets no value; it is firing the input event that stores "abc" on the node, as
    // typing would.
    EXPECT_EQ(input->properties.at("value"), "abc");
    EXPECT_EQ(seen_keys, (std::vector<std::string>{"Home", "abc"}));
    EXPECT_FALSE(host.fire(*input, "click")) << "no listener, nothing sent";
}

} // namespace
} // namespace nembra::view

namespace nembra::view {
namespace {

// Work started at unmount (a tool's shutdown) still runs when the host goes away; only its
// continuation is dropped.
std::atomic<int> shutdowns{0};
// Both tallies live outside the component and the host because they are read after both are gone.
std::atomic<int> continuations{0};
class Session : public Component<> {
protected:
    void on_unmount() override {
        // Neither function captures anything, so the work can run after the component has been
        // destroyed.
        spawn([] { ++shutdowns; }, [] { ++continuations; });
    }
    Node render() override { return Element::html("div"); }
};

TEST(ViewTask, WorkStartedAtUnmountIsFinishedByTheHost) {
    shutdowns = 0;
    continuations = 0;
    {
        // Nothing is settled or unmounted by hand: leaving the block has to unmount the component,
        // which starts the work, and then see that work through before the tallies are read.
        HeadlessHost host;
        host.render<Session>();
    }
    EXPECT_EQ(shutdowns.load(), 1);
    EXPECT_EQ(continuations.load(), 0);
}

} // namespace
} // namespace nembra::view
