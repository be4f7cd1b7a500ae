/*
 * Checks what a user action on a drawn control reports to the tool's event handler. A node is
 * drawn with a recording handler, a DOM event is fired at the one element that listens for its
 * type, and the recorded events are compared in order. The JSON form of an event is tested
 * separately, without any drawing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/json.hpp"
#include "ui/markup.hpp"
#include "ui/render_node.hpp"
#include "ui/ui_event.hpp"

using namespace nembra;
using common::Json;

namespace {

// The handler captures this, so a Recorder has to stay where it was created while a tree drawn
// with it can still fire. A copy's handler would go on appending to the original.
struct Recorder {
    std::vector<ui::UiEvent> events;
    ui::UiEventHandler handler{[this](const ui::UiEvent& e) { events.push_back(e); }};
};

// Fires `type` at the element of the static drawing that carries a handler for it.
void fire(const view::Element& tool, std::string_view type, Json value, std::string key = {}) {
    // Exactly one element may listen for the type, so a tree with two buttons can't be used with a
    // click. The check returns from this function alone: the test goes on and then also fails on
    // its missing event.
    auto targets = ui::test::find_all(
        tool, [&](const view::Element& e) { return ui::test::handler(e, type) != nullptr; });
    ASSERT_EQ(targets.size(), 1u) << type;
    (*ui::test::handler(*targets[0], type))(
        view::DomEvent{std::string(type), std::move(value), std::move(key)});
}

view::Element draw(std::string_view node, const Recorder& r) {
    // The node text must be valid JSON, as the parse result is dereferenced unchecked.
    return ui::render_tree_static("nembra-1", *common::parse_strict(node), r.handler);
}

} // namespace

TEST(UiEvents, JsonFormIsSortedAndCompact) {
    // A click has no value, yet the member is written as null and not left out.
    const ui::UiEvent click{"save", ui::UiEventType::Click, nullptr};
    EXPECT_EQ(*common::write_compact(ui::ui_event_to_json(click)),
              R"({"event_type":"click","node_key":"save","value":null})");
    const ui::UiEvent change{"c", ui::UiEventType::Change, false};
    EXPECT_EQ(*common::write_compact(ui::ui_event_to_json(change)),
              R"({"event_type":"change","node_key":"c","value":false})");
    const ui::UiEvent select{"t", ui::UiEventType::Select, "b"};
    EXPECT_EQ(*common::write_compact(ui::ui_event_to_json(select)),
              R"({"event_type":"select","node_key":"t","value":"b"})");
    // The quote is escaped, while é and < are written as they are: this is JSON text, not HTML.
    const ui::UiEvent input{"i", ui::UiEventType::Input, "é\"<"};
    EXPECT_EQ(*common::write_compact(ui::ui_event_to_json(input)),
              "{\"event_type\":\"input\",\"node_key\":\"i\",\"value\":\"é\\\"<\"}");
}

TEST(UiEvents, ControlsEmitTheirRecords) {
    struct Case {
        const char* node;
        const char* dom_type;
        Json dom_value;
        std::vector<ui::UiEvent> expected;
    };
    // Disabled controls expect no event, but they do carry a DOM handler, or the lookup in fire
    // would fail. So the handler itself has to drop the event. The checkbox cases show that the
    // reported value comes from the DOM event and not from the node's checked prop, and that the
    // text "true" becomes the boolean true.
    const Case cases[] = {
        {R"({"type":"button","key":"b","props":{"text":"Go"},"children":[]})",
         "click",
         nullptr,
         {{"b", ui::UiEventType::Click, nullptr}}},
        {R"({"type":"button","key":"b","props":{"text":"Go","disabled":false},"children":[]})",
         "click",
         nullptr,
         {{"b", ui::UiEventType::Click, nullptr}}},
        {R"({"type":"button","key":"b","props":{"text":"Go","disabled":true},"children":[]})",
         "click",
         nullptr,
         {}},
        // a number input still reports the text typed
        {R"({"type":"input","key":"n","props":{"label":"N","input_type":"number"},"children":[]})",
         "input",
         "42",
         {{"n", ui::UiEventType::Input, "42"}}},
        {R"({"type":"input","key":"n","props":{"label":"N","disabled":true},"children":[]})",
         "input",
         "42",
         {}},
        {R"({"type":"textarea","key":"t","props":{"label":"T"},"children":[]})",
         "input",
         "a\nb",
         {{"t", ui::UiEventType::Input, "a\nb"}}},
        // the option's value, not its label
        {R"({"type":"select","key":"s","props":{"label":"S","options":[{"label":"One","value":"1"}]},"children":[]})",
         "change",
         "1",
         {{"s", ui::UiEventType::Change, "1"}}},
        {R"({"type":"checkbox","key":"c","props":{"label":"C","checked":true},"children":[]})",
         "change",
         false,
         {{"c", ui::UiEventType::Change, false}}},
        {R"({"type":"checkbox","key":"c","props":{"label":"C","checked":false},"children":[]})",
         "change",
         "true",
         {{"c", ui::UiEventType::Change, true}}},
    };
    for (const auto& c : cases) {
        // A new recorder for each case, so that an empty expectation really means this control
        // reported nothing.
        Recorder r;
        auto tool = draw(c.node, r);
        fire(tool, c.dom_type, c.dom_value);
        EXPECT_EQ(r.events, c.expected) << c.node;
    }
}

// Nothing is merged or dropped: three inputs give three events with the full text each time, and
// two equal clicks give two equal events. The tree is drawn once, so the handlers have to work
// repeatedly without a redraw.
TEST(UiEvents, EveryKeystrokeAndRepeatIsReported) {
    Recorder r;
    auto tool = draw(R"({"type":"column","key":"r","props":{},"children":[
        {"type":"input","key":"q","props":{"label":"Q"},"children":[]},
        {"type":"button","key":"b","props":{"text":"Go"},"children":[]}]})",
                     r);
    for (const char* text : {"a", "ab", "abc"})
        fire(tool, "input", text);
    fire(tool, "click", nullptr);
    fire(tool, "click", nullptr);
    const std::vector<ui::UiEvent> expected{{"q", ui::UiEventType::Input, "a"},
                                            {"q", ui::UiEventType::Input, "ab"},
                                            {"q", ui::UiEventType::Input, "abc"},
                                            {"b", ui::UiEventType::Click, nullptr},
                                            {"b", ui::UiEventType::Click, nullptr}};
    EXPECT_EQ(r.events, expected);
}
