/*
 * Shows a node's children as tabs: a list of buttons and one panel per child, with all panels but
 * the current one hidden. tabs_markup builds the elements from a selected index and optional
 * callbacks, so it serves both a plain drawing and the Tabs component. The component keeps the
 * index and the button handles; a click or a moving key goes through select, which stores the
 * index, asks for a redraw and then reports the child's key to the event handler.
 */
#include "ui/tabs.hpp"

#include <algorithm>
#include <string>

#include "ui/node_json.hpp"
#include "ui/texts.hpp"

namespace nembra::ui {

using common::Json;
using view::Element;

namespace {

using node_json::member;

const Json* string_member(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    return v && v->is_string() ? v : nullptr;
}

std::string text_or(const Json* v, std::string fallback) {
    return v ? v->get<std::string>() : std::move(fallback);
}

const Json& children_of(const Json& node) {
    return node_json::array(node, "children");
}

// A tab shows its child's title, label or text, else the child's key.
std::string tab_text(const Json& child) {
    // The first of the three that is a string wins: a child with a numeric title and the label
    // "Costs" shows "Costs".
    if (const Json* props = member(child, "props"))
        for (const char* name : {"title", "label", "text"})
            if (const Json* v = string_member(*props, name)) return v->get<std::string>();
    return text_or(string_member(child, "key"), "");
}

} // namespace

std::size_t initial_tab(const Json& tabs_node) {
    const Json* props = member(tabs_node, "props");
    const Json* active = props ? string_member(*props, "active_key") : nullptr;
    if (!active) return 0;
    const Json& children = children_of(tabs_node);
    // When keys repeat, the first match wins. Without a match the result is 0 even if there are no
    // children, so a caller must check it against their count.
    for (std::size_t j = 0; j < children.size(); ++j)
        if (const Json* key = string_member(children[j], "key"); key && *key == *active) return j;
    return 0;
}

std::optional<std::size_t> tab_key_target(std::string_view key, std::size_t j, std::size_t n) {
    if (n == 0) return std::nullopt;
    if (key == "ArrowRight" || key == "ArrowDown") return (j + 1) % n;
    // n is added before 1 is taken away so that the unsigned index cannot drop below zero: of 3
    // tabs, left from 0 gives (0 + 3 - 1) % 3 = 2, and right from 2 gives 0.
    if (key == "ArrowLeft" || key == "ArrowUp") return (j + n - 1) % n;
    if (key == "Home") return 0;
    if (key == "End") return n - 1;
    return std::nullopt;
}

Element tabs_markup(const NodeProps& props, std::size_t selected, const TabActions& actions,
                    const NodePlacer& placer, ChildCopies* copies) {
    const Json& p = node_json::object_or_null(props.json(), "props");
    const bool disabled = node_json::flag(p, "disabled");
    const Json& children = children_of(props.json());
    const std::size_t n = children.size();
    // An index past the end becomes the last tab: 5 with 3 tabs gives 2. Zero tabs are handled
    // apart because n - 1 would wrap round.
    const std::size_t current = n == 0 ? 0 : std::min(selected, n - 1);

    Element list = Element::html("div");
    list.attr("role", "tablist")
        .attr("aria-label", text_or(string_member(p, "aria_label"),
                                    text_or(string_member(p, "label"), std::string(text::tabs_name))));
    // Each panel is made along with its button but kept aside, because the whole button list comes
    // before the first panel.
    std::vector<Element> panels;
    for (std::size_t j = 0; j < n; ++j) {
        const Json& child = children[j];
        const std::string key = text_or(string_member(child, "key"), "");
        // Button and panel refer to each other by these ids, so the children's keys must differ.
        const std::string tab_id = props.id_prefix + "-tab-" + key;
        const std::string panel_id = props.id_prefix + "-panel-" + key;
        const bool shown = j == current;

        Element button = Element::html("button");
        // Only the current tab can be reached with the Tab key; the arrow keys lead to the others.
        button.attr("type", "button")
            .attr("role", "tab")
            .attr("id", tab_id)
            .attr("aria-controls", panel_id)
            .attr("aria-selected", shown ? "true" : "false")
            .attr("tabindex", shown ? "0" : "-1");
        if (disabled) button.attr("disabled", "");
        // The page stops the default action of the moving keys itself: the host answers too late.
        else
            button.prevent_default_for("keydown",
                                       {"ArrowRight", "ArrowDown", "ArrowLeft", "ArrowUp", "Home", "End"});
        if (actions.on_select) button.on("click", actions.on_select(j));
        if (actions.on_keydown) button.on("keydown", actions.on_keydown(j));
        // The callback adds to the button, so it must run before the button is moved into the
        // list.
        if (actions.on_button) actions.on_button(j, button);
        button.add_text(tab_text(child));
        list.child(std::move(button));

        Element panel = Element::html("div");
        panel.attr("role", "tabpanel").attr("id", panel_id).attr("aria-labelledby", tab_id);
        if (!shown) panel.attr("hidden", "");
        panel.attr("tabindex", "0");
        panel.child(placer.render_node(props.at(child, copies), key));
        panels.push_back(std::move(panel));
    }
    Element outer = Element::html("div");
    outer.child(std::move(list));
    for (auto& panel : panels)
        outer.child(std::move(panel));
    return outer;
}

} // namespace nembra::ui

namespace nembra::ui {

void Tabs::on_create() {
    // The component reads active_key only here, so later redraws keep the user's choice.
    selected_ = initial_tab(props().json());
}

void Tabs::select(std::size_t t, const std::string& tabs_key, const std::string& child_key,
                  const UiEventHandler& on_event) {
    selected_ = t;
    redraw();
    on_event(UiEvent{tabs_key, UiEventType::Select, Json(child_key)});
}

view::Node Tabs::render() {
    const Json& node = props().json();
    const bool disabled = node_json::flag(node_json::object_or_null(node, "props"), "disabled");
    const std::string tabs_key = text_or(string_member(node, "key"), "");
    // The handlers capture these keys by value, so they can run after this draw has returned, and
    // their indexes still match the tabs it drew.
    std::vector<std::string> child_keys;
    for (const auto& child : children_of(node))
        child_keys.push_back(text_or(string_member(child, "key"), ""));
    const std::size_t n = child_keys.size();
    const UiEventHandler on_event = props().on_event;

    TabActions actions{
        .on_select = [=, this](std::size_t j) -> view::EventHandler {
            return [=, this](const view::DomEvent&) {
                if (disabled) return;
                select(j, tabs_key, child_keys[j], on_event);
            };
        },
        .on_keydown = [=, this](std::size_t j) -> view::EventHandler {
            return [=, this](const view::DomEvent& e) {
                if (disabled) return;
                auto t = tab_key_target(e.key, j, n);
                if (!t) return;
                select(*t, tabs_key, child_keys[*t], on_event);
                // Focus follows the selection. The slot is checked because it stays empty until
                // its button has been mounted.
                if (*t < tab_handles_.size() && tab_handles_[*t]) request_focus(*tab_handles_[*t]);
            };
        },
        .on_button =
            [this](std::size_t j, Element& button) {
                button.on_mounted([this, j](view::ElementHandle handle) {
                    // No mounting order is assumed: if the third button comes first, the list
                    // grows to 3 with two empty slots.
                    if (tab_handles_.size() < j + 1) tab_handles_.resize(j + 1);
                    tab_handles_[j] = handle;
                });
            },
    };
    Element drawn = tabs_markup(props(), selected_, actions, component_placer(), &copies_);
    copies_.end_draw();
    return drawn;
}

} // namespace nembra::ui
