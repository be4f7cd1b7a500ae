/*
 * Turns DOM events from a tool's controls into UiEvent records and passes them to the tool's
 * handler. The factories choose an event type and a way to make the value; emit binds these to the
 * node's key and disabled flag in a closure that builds the record when the event fires. The value
 * is null for a button, text for fields and selects, and a boolean for a checkbox.
 */
#include "ui/ui_event.hpp"

namespace nembra::ui {

std::string_view event_type_name(UiEventType type) {
    switch (type) {
    case UiEventType::Click:
        return "click";
    case UiEventType::Input:
        return "input";
    case UiEventType::Change:
        return "change";
    case UiEventType::Select:
        return "select";
    }
    // Reached only by a value outside the four enumerators, such as a cast integer; running off
    // the end would be undefined.
    return "click";
}

common::Json ui_event_to_json(const UiEvent& event) {
    common::Json out = common::Json::object();
    out["node_key"] = event.node_key;
    out["event_type"] = std::string(event_type_name(event.event_type));
    out["value"] = event.value;
    return out;
}

namespace {

// The page sends a control's current text; anything else is turned into text rather than trusted.
std::string form_text(const common::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    // The number 12 becomes "12"; a value that cannot be written gives an empty string.
    auto text = common::write_compact(value);
    return text ? *text : std::string();
}

template <class MakeValue>
view::EventHandler emit(std::string key, bool disabled, UiEventHandler on_event, UiEventType type,
                        MakeValue make) {
    return [key = std::move(key), disabled, on_event = std::move(on_event), type,
            make](const view::DomEvent& dom) {
        if (disabled) return;
        // The key is copied, not moved, because one closure can fire many times.
        on_event(UiEvent{key, type, make(dom), dom.ticket});
    };
}

} // namespace

view::EventHandler button_onclick(std::string key, bool disabled, UiEventHandler on_event) {
    return emit(std::move(key), disabled, std::move(on_event), UiEventType::Click,
                [](const view::DomEvent&) { return common::Json(nullptr); });
}

view::EventHandler input_oninput(std::string key, bool disabled, UiEventHandler on_event) {
    return emit(std::move(key), disabled, std::move(on_event), UiEventType::Input,
                [](const view::DomEvent& e) { return common::Json(form_text(e.value)); });
}

view::EventHandler textarea_oninput(std::string key, bool disabled, UiEventHandler on_event) {
    return input_oninput(std::move(key), disabled, std::move(on_event));
}

view::EventHandler select_onchange(std::string key, bool disabled, UiEventHandler on_event) {
    // Reports Change; UiEventType::Select is not emitted by these factories.
    return emit(std::move(key), disabled, std::move(on_event), UiEventType::Change,
                [](const view::DomEvent& e) { return common::Json(form_text(e.value)); });
}

view::EventHandler checkbox_onchange(std::string key, bool disabled, UiEventHandler on_event) {
    // The page reports a checkbox's state as its checked flag; the text "true" counts the same.
    return emit(std::move(key), disabled, std::move(on_event), UiEventType::Change,
                [](const view::DomEvent& e) {
                    // Each kind is tested before its get, which throws on a mismatch; null, 1 or
                    // "on" all give false.
                    return common::Json((e.value.is_boolean() && e.value.get<bool>()) ||
                                        (e.value.is_string() && e.value.get<std::string>() == "true"));
                });
}

} // namespace nembra::ui
