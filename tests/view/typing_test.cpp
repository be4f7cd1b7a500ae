// Typed text against redraws still on their way to the page: a draw never takes back keys the host has
// not seen, a model that changes the text itself is shown once it has seen every key, and a handler that
// takes an event in later (a tool's call) keeps the page's text until it has.
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::view {
namespace {

using common::Json;

enum class Model {
    Echo,   // takes the text as typed
    Upper,  // rewrites it in capitals
    Refuse, // keeps its own text whatever is typed
    Later,  // takes each event in when the test says so
};

struct FieldProps {
    Model model = Model::Echo;
    std::vector<std::string>* sent = nullptr;
    // Later: the events not yet taken in, with their holds.
    std::deque<std::pair<std::string, EventHold>>* waiting = nullptr;
    friend bool operator==(const FieldProps&, const FieldProps&) = default;
};

// A text field; Enter sends its text and clears it. `ticks` redraws it without any change of the text.
class Field : public Component<FieldProps> {
public:
    static inline State<std::string>* text = nullptr;
    static inline State<int>* ticks = nullptr;

protected:
    void on_create() override {
        text = &text_;
        ticks = &ticks_;
    }
    Node render() override {
        return Element::html("input")
            .attr("data-ticks", std::to_string(ticks_.get()))
            .prop("value", text_.get())
            .on("input",
                [this](const DomEvent& e) {
                    std::string typed = e.value.is_string() ? e.value.get<std::string>() : std::string();
                    switch (props().model) {
                    case Model::Echo:
                        text_.set(typed);
                        break;
                    case Model::Upper:
                        for (char& c : typed)
                            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                        text_.set(typed);
                        break;
                    case Model::Refuse:
                        text_.set(text_.peek());
                        break;
                    case Model::Later:
                        props().waiting->emplace_back(typed, e.hold());
                        break;
                    }
                })
            .on("keydown", [this](const DomEvent& e) {
                if (e.key != "Enter") return;
                props().sent->push_back(text_.peek());
                text_.set(std::string());
            });
    }

private:
    State<std::string> text_{std::string()};
    State<int> ticks_{0};
};

std::string shown(const HeadlessHost& host) {
    const DomNode* input = host.by_tag("input");
    if (!input || !input->properties.contains("value")) return "<none>";
    return input->properties.at("value").get<std::string>();
}

// Types `text` one key at a time, as the page reports it.
void type(HeadlessHost& host, std::string_view text, std::string already = {}) {
    for (char c : text) {
        already += c;
        ASSERT_TRUE(host.fire(*host.by_tag("input"), "input", already));
    }
}

TEST(ViewTyping, DrawsOnTheirWayNeverTakeBackLaterKeys) {
    std::vector<std::string> sent;
    HeadlessHost host;
    host.render<Field>({.model = Model::Echo, .sent = &sent});
    host.hold_patches();
    type(host, "not");
    // The draw for "n" arrives after the user has typed "not": the field keeps "not", and keys typed
    // now add to it.
    ASSERT_TRUE(host.deliver_patch());
    EXPECT_EQ(shown(host), "not");
    type(host, "es", "not");
    host.release_patches();
    EXPECT_EQ(shown(host), "notes");
    ASSERT_TRUE(host.fire(*host.by_tag("input"), "keydown", "notes", "Enter"));
    EXPECT_EQ(sent, std::vector<std::string>{"notes"});
    EXPECT_EQ(shown(host), "") << "the model cleared the field after every key it had seen";
}

TEST(ViewTyping, AModelThatChangesTheTextIsShownOnceItHasSeenEveryKey) {
    struct Case {
        Model model;
        std::string typed;
        std::string expected;
    };
    for (const Case& c : {Case{Model::Echo, "abc", "abc"}, Case{Model::Upper, "abc", "ABC"},
                          Case{Model::Refuse, "abc", ""}}) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> sent;
        HeadlessHost host;
        host.render<Field>({.model = c.model, .sent = &sent});
        host.hold_patches();
        type(host, c.typed);
        // A redraw for another reason, on its way with the others, writes the model's text too.
        Field::ticks->set(1);
        host.settle();
        while (host.deliver_patch())
            EXPECT_TRUE(shown(host) == c.typed || shown(host) == c.expected) << shown(host);
        host.release_patches();
        EXPECT_EQ(shown(host), c.expected);
    }
}

TEST(ViewTyping, AHeldEventKeepsThePageTextUntilTheModelHasTakenItIn) {
    std::vector<std::string> sent;
    std::deque<std::pair<std::string, EventHold>> waiting;
    HeadlessHost host;
    host.render<Field>({.model = Model::Later, .sent = &sent, .waiting = &waiting});
    type(host, "abc");
    ASSERT_EQ(waiting.size(), 3u);
    // The model takes the first two in and is drawn, its text behind what the page shows.
    for (int i = 0; i < 2; ++i) {
        Field::text->set(waiting.front().first);
        waiting.pop_front();
        host.settle();
        EXPECT_EQ(shown(host), "abc");
    }
    // The last one, rewritten by the model: once nothing is held, the model's text is shown.
    Field::text->set("abc!");
    waiting.clear();
    host.settle();
    EXPECT_EQ(shown(host), "abc!");

    // A model that never draws the field again leaves the user's text, as a tool that does not echo it.
    type(host, "x", "abc!");
    waiting.clear();
    host.settle();
    EXPECT_EQ(shown(host), "abc!x");
    // A model that draws its own text while behind (the page ignores it) and keeps it: that text is
    // shown once the event is taken in, though nothing is drawn then.
    type(host, "y", "abc!x");
    Field::text->set("forced");
    host.settle();
    EXPECT_EQ(shown(host), "abc!xy");
    waiting.clear();
    host.settle();
    EXPECT_EQ(shown(host), "forced");
}

TEST(ViewTyping, AReloadedPageCountsItsEditsAfresh) {
    std::vector<std::string> sent;
    HeadlessHost host;
    host.render<Field>({.model = Model::Echo, .sent = &sent});
    type(host, "abc");
    host.reload();
    EXPECT_EQ(shown(host), "abc");
    EXPECT_EQ(host.by_tag("input")->seq, 0u);
    type(host, "d", "abc");
    EXPECT_EQ(shown(host), "abcd");
    ASSERT_TRUE(host.fire(*host.by_tag("input"), "keydown", "abcd", "Enter"));
    EXPECT_EQ(shown(host), "") << "the host's count follows the new page's";
}

TEST(ViewTyping, EventsCarryTheirCountAndAnOddOneIsRefused) {
    std::vector<std::string> sent;
    HeadlessHost host;
    host.render<Field>({.model = Model::Echo, .sent = &sent});
    const DomNode* input = host.by_tag("input");
    const auto binding = input->listeners.at("input");
    for (const Json& seq : {Json(-1), Json(1.5), Json("2")})
        EXPECT_EQ(
            host.send(Json{{"binding", binding}, {"type", "input"}, {"value", "a"}, {"seq", seq}}.dump()),
            std::unexpected(EventRefusal::Malformed))
            << seq.dump();
    ASSERT_TRUE(host.send(Json{{"binding", binding}, {"type", "input"}, {"value", "a"}, {"seq", 7}}.dump()));
    host.settle();
    bool stamped = false;
    for (const auto& o : host.batches().back())
        if (o["op"] == "prop" && o["name"] == "value") stamped = o["seq"] == 7 && o["value"] == "a";
    EXPECT_TRUE(stamped) << host.batches().back().dump();
}

} // namespace
} // namespace nembra::view
