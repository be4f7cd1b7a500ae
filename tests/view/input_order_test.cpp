// Keys and clicks reach the page in the order they were made, though the web view hands each kind on by
// its own queue: a click waits for the keys typed before it, a key for the press before it, and what
// follows a waiting event waits behind it. An input method turns presses into other counts of keys.
#include "view/input_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace nembra::view {
namespace {

using namespace std::chrono_literals;
using Kind = InputOrder::Kind;

// One step of a scenario: an event offered (its name: lower case a key, upper case a press, a digit any
// other event), what the page reports it has seen, a page loaded, or time passing.
struct Offer {
    char name;
};
struct Saw {
    InputCounts seen;
};
struct Loaded {};
struct Wait {
    std::chrono::milliseconds by;
};
// The input method's signals, while it filters the last key offered unless `later`.
struct PreeditStart {
    bool later = false;
};
struct Preedit {
    const char* text;
    bool later = false;
};
struct PreeditEnd {
    bool later = false;
};
struct Commit {
    const char* text;
    bool later = false;
};
struct CompositionEnded {}; // a button press or a focus change
// A key press an input method took before the view saw it (IBus's key snooper), and the same press
// handed back to the view.
struct Taken {
    char name;
};
struct HandedBack {
    char name;
};
using Step = std::variant<Offer, Saw, Loaded, Wait, PreeditStart, Preedit, PreeditEnd, Commit,
                          CompositionEnded, Taken, HandedBack>;

Kind kind_of(char name) {
    if (name >= 'a' && name <= 'z') return Kind::Key;
    if (name >= 'A' && name <= 'Z') return Kind::Button;
    return Kind::Other;
}

// The names in the order the page is handed them, and a '|' after each step.
std::string run(const std::vector<Step>& steps) {
    ManualLoop loop;
    InputOrder order(loop, 2000ms);
    InputMethodKeys im;
    std::string handed;
    for (const Step& step : steps) {
        if (const auto* o = std::get_if<Offer>(&step)) {
            if (order.offer(kind_of(o->name), [&handed, name = o->name] { handed += name; }))
                handed += o->name;
            im.press(kind_of(o->name) == Kind::Key);
        } else if (const auto* t = std::get_if<Taken>(&step)) {
            order.await_key(static_cast<std::uint64_t>(t->name));
        } else if (const auto* b = std::get_if<HandedBack>(&step)) {
            if (order.offer(
                    kind_of(b->name), [&handed, name = b->name] { handed += name; },
                    static_cast<std::uint64_t>(b->name)))
                handed += b->name;
            im.press(kind_of(b->name) == Kind::Key);
        } else if (const auto* p = std::get_if<PreeditStart>(&step)) {
            order.input_method_keys(im.preedit_started(!p->later), p->later);
        } else if (const auto* p = std::get_if<Preedit>(&step)) {
            order.input_method_keys(im.preedit_changed(p->text, !p->later), p->later);
        } else if (const auto* p = std::get_if<PreeditEnd>(&step)) {
            order.input_method_keys(im.preedit_finished(!p->later), p->later);
        } else if (const auto* c = std::get_if<Commit>(&step)) {
            order.input_method_keys(im.committed(c->text, !c->later), c->later);
        } else if (std::holds_alternative<CompositionEnded>(step)) {
            im.composition_ended();
        } else if (const auto* s = std::get_if<Saw>(&step)) {
            order.page_saw(s->seen);
        } else if (std::holds_alternative<Loaded>(step)) {
            order.page_loaded();
        } else {
            loop.advance(std::get<Wait>(step).by);
        }
        handed += '|';
    }
    return handed;
}

TEST(InputOrder, KeysAndClicksReachThePageInTheOrderTheyWereMade) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string handed;
    };
    const Case cases[] = {
        {"a page that keeps up gets everything at once",
         {Offer{'a'}, Saw{{1, 0}}, Offer{'B'}, Offer{'1'}, Saw{{1, 1}}, Offer{'c'}},
         "a||B|1||c|"},
        {"a click waits for the keys typed before it, and the keys after it wait behind it",
         {Offer{'a'}, Offer{'b'}, Offer{'C'}, Offer{'1'}, Offer{'d'}, Saw{{1, 0}}, Saw{{2, 0}}, Saw{{2, 1}}},
         "a|b|||||C1|d|"},
        {"a key waits for the press before it (the press that focuses the field)",
         {Offer{'A'}, Offer{'1'}, Offer{'b'}, Offer{'c'}, Saw{{0, 1}}},
         "A|1|||bc|"},
        {"a release or a motion behind nothing goes at once", {Offer{'a'}, Offer{'1'}, Offer{'2'}}, "a|1|2|"},
        {"a count that never catches up holds the click two seconds at most, then the page's counts are "
         "taken",
         {Offer{'a'}, Offer{'B'}, Wait{1999ms}, Wait{1ms}, Saw{{0, 1}}, Offer{'c'}},
         "a|||B||c|"},
        {"each new wait gets its own two seconds",
         {Offer{'a'}, Offer{'B'}, Offer{'c'}, Wait{1500ms}, Saw{{1, 0}}, Wait{1500ms}, Wait{500ms}},
         "a||||B||c|"},
        {"keys the page saw that were never offered count as passed (a reloaded page counts afresh)",
         {Saw{{3, 0}}, Offer{'A'}, Offer{'b'}, Loaded{}, Offer{'C'}, Saw{{1, 0}}},
         "|A||b||C|"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.steps), c.handed) << c.what;
}

// WebKit hands the page a keydown for each press the input method leaves alone and one for each change
// of the composition it passes on; the page counts them all. A click waits for every one of them.
TEST(InputOrder, AClickWaitsForEveryKeyTheInputMethodMadeOfThePresses) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string handed;
    };
    const Case cases[] = {
        {"a plain key the input method turns into its own character is one keydown",
         {Offer{'a'}, Commit{"e"}, Offer{'B'}, Saw{{1, 0}}},
         "a|||B|"},
        {"a dead key shows \"^\" (one keydown); the letter clears it and commits \"ê\" (two keydowns)",
         {Offer{'a'}, PreeditStart{}, Preedit{"^"}, Offer{'b'}, Preedit{""}, PreeditEnd{}, Commit{"ê"},
          Offer{'C'}, Saw{{2, 0}}, Saw{{3, 0}}},
         "a|||b||||||C|"},
        {"a dead key then a letter it does not combine with commits both",
         {Offer{'a'}, PreeditStart{}, Preedit{"^"}, Offer{'b'}, Preedit{""}, PreeditEnd{}, Commit{"^p"},
          Offer{'C'}, Saw{{2, 0}}, Saw{{3, 0}}},
         "a|||b||||||C|"},
        {"a compose sequence: Shift pressed in its middle is counted by neither side",
         {Offer{'a'}, PreeditStart{}, Preedit{"·"}, Offer{'1'}, Offer{'b'}, Preedit{"^"}, Offer{'c'},
          Preedit{""}, PreeditEnd{}, Commit{"ê"}, Offer{'D'}, Saw{{3, 0}}, Saw{{4, 0}}},
         "a|||1|b||c||||||D|"},
        {"an input method holding a preedit: one keydown a change, one for the text committed",
         {Offer{'a'}, PreeditStart{}, Preedit{"n"}, Offer{'b'}, Preedit{"ni"}, Offer{'c'}, Commit{"你"},
          PreeditEnd{}, Offer{'D'}, Saw{{2, 0}}, Saw{{3, 0}}},
         "a|||b||c|||||D|"},
        {"a text committed after its press (an input method that answers later) is one keydown",
         {Offer{'a'}, Commit{"ü", true}, Offer{'B'}, Saw{{1, 0}}, Saw{{2, 0}}},
         "a||||B|"},
        {"a press during a dead key ends the composition without a keydown; the next key waits for it",
         {Offer{'a'}, PreeditStart{}, Preedit{"^"}, Offer{'B'}, CompositionEnded{}, Preedit{"", true},
          PreeditEnd{true}, Offer{'c'}, Saw{{1, 0}}, Saw{{1, 1}}},
         "a||||||||B|c|"},
        {"a pen or a touch press is counted on both sides as a mouse press is",
         {Offer{'A'}, Offer{'b'}, Saw{{0, 1}}},
         "A||b|"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.steps), c.handed) << c.what;
}

// IBus takes each key press before the view sees it and answers later, in the order of the presses: it
// hands back a press it leaves alone as a new event, and makes the keys of one it composes with on its
// own (a dead key: "^" shown; the letter: "ê" committed, the preedit cleared). A click made meanwhile
// waits for every press made before it.
TEST(InputOrder, AClickWaitsForThePressesAnInputMethodTookBeforeTheView) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string handed;
    };
    const Case cases[] = {
        {"plain keys handed back after the click was made go before it",
         {Taken{'a'}, Taken{'b'}, Offer{'C'}, HandedBack{'a'}, HandedBack{'b'}, Saw{{1, 0}}, Saw{{2, 0}}},
         "|||a|b||C|"},
        {"a dead key and a letter, both still taken when the click is made: it waits for \"^\" and \"ê\"",
         {Taken{'a'}, Taken{'b'}, Offer{'C'}, PreeditStart{true}, Preedit{"^", true}, Commit{"ê", true},
          Preedit{"", true}, PreeditEnd{true}, Saw{{1, 0}}, Saw{{2, 0}}},
         "|||||||||C|"},
        {"a dead key and a letter it does not combine with, committed together",
         {Taken{'a'}, Taken{'b'}, Offer{'C'}, PreeditStart{true}, Preedit{"^", true}, Saw{{1, 0}},
          Commit{"^p", true}, Preedit{"", true}, PreeditEnd{true}, Saw{{2, 0}}},
         "|||||||||C|"},
        {"a modifier handed back keeps its place behind a press still taken",
         {Taken{'a'}, HandedBack{'1'}, HandedBack{'a'}},
         "||a1|"},
        {"a press answered with nothing to see is let go with the next one handed back",
         {Taken{'a'}, Taken{'b'}, Offer{'C'}, HandedBack{'b'}, Saw{{1, 0}}},
         "|||b|C|"},
        {"a press taken again while awaited keeps one place",
         {Taken{'a'}, Taken{'a'}, HandedBack{'a'}, Offer{'B'}, Saw{{1, 0}}},
         "||a||B|"},
        {"a press never answered holds the click two seconds at most; handed back later, it is a key like "
         "any other",
         {Taken{'a'}, Offer{'B'}, Wait{1999ms}, Wait{1ms}, HandedBack{'a'}, Saw{{0, 1}}},
         "|||B||a|"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.steps), c.handed) << c.what;
}

// The catch-up bound is a last resort: every time it is reached is told.
TEST(InputOrder, AWaitThatRunsOutIsTold) {
    ManualLoop loop;
    InputOrder order(loop, 2000ms);
    std::vector<std::pair<InputCounts, InputCounts>> told;
    order.on_wait_ran_out([&](InputCounts passed, InputCounts seen) { told.emplace_back(passed, seen); });
    EXPECT_TRUE(order.offer(Kind::Key, [] {}));
    EXPECT_FALSE(order.offer(Kind::Button, [] {}));
    loop.advance(1999ms);
    EXPECT_EQ(order.waits_ran_out(), 0u);
    loop.advance(1ms);
    EXPECT_EQ(order.waits_ran_out(), 1u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, (InputCounts{.keys = 1, .buttons = 0}));
    EXPECT_EQ(told[0].second, InputCounts{});
}

TEST(InputOrder, OnlyThePagesCountMessageIsTakenAsOne) {
    struct Case {
        const char* message;
        std::optional<InputCounts> counts;
    };
    const Case cases[] = {
        {R"({"buttons":1,"keys":27})", InputCounts{.keys = 27, .buttons = 1}},
        {R"({"buttons":0,"keys":0})", InputCounts{}},
        {R"({"buttons":1})", std::nullopt},
        {R"({"buttons":1,"keys":-2})", std::nullopt},
        {R"({"buttons":1,"keys":2.5})", std::nullopt},
        {R"({"buttons":1,"keys":2,"binding":3})", std::nullopt},
        {R"({"buttons":1,"keys":2)", std::nullopt},
        {R"({"binding":3,"type":"input","value":"a"})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_input_counts(c.message), c.counts) << c.message;
}

} // namespace
} // namespace nembra::view
