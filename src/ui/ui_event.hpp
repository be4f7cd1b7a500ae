// UI events: what the controls of a tool's screen report back to the tool.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "view/component.hpp"
#include "view/element.hpp"

namespace nembra::ui {

enum class UiEventType { Click, Input, Change, Select };

// "click", "input", "change" or "select".
std::string_view event_type_name(UiEventType type);

struct UiEvent {
    std::string node_key;
    UiEventType event_type = UiEventType::Click;
    common::Json value; // null, a string or a boolean (a number is admitted by the format)
    // The control's event, for a handler that takes it in later (a tool's call) to hold it: the control
    // then keeps the user's text until the tool's tree reflects it. Not part of the record's value.
    view::EventTicket ticket{};

    friend bool operator==(const UiEvent& a, const UiEvent& b) {
        return a.node_key == b.node_key && a.event_type == b.event_type &&
               common::json_equal(a.value, b.value);
    }
};

// {"event_type", "node_key", "value"}; written compactly its members come out in that (sorted) order.
common::Json ui_event_to_json(const UiEvent& event);

// The handler a tool session gives the renderer. Compared by identity: properties holding the same
// handler are equal, so redraws below are skipped when nothing else changed.
using UiEventHandler = view::Callback<const UiEvent&>;

// The control handlers. Each holds the node's key, its disabled flag and the tool's handler; a disabled
// node emits nothing.
view::EventHandler button_onclick(std::string key, bool disabled, UiEventHandler on_event);
view::EventHandler input_oninput(std::string key, bool disabled, UiEventHandler on_event);
view::EventHandler textarea_oninput(std::string key, bool disabled, UiEventHandler on_event);
view::EventHandler select_onchange(std::string key, bool disabled, UiEventHandler on_event);
view::EventHandler checkbox_onchange(std::string key, bool disabled, UiEventHandler on_event);

} // namespace nembra::ui
