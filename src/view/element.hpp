// The element tree that components render: plain data, no toolkit types. The page script mirrors it
// into the DOM; text is only ever set as text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace nembra::view {

namespace detail {
struct EventReceipt;
} // namespace detail

// Keeps the value the host draws for a control from counting as up to date with the user's edits until
// the model has taken in the event it came from (a task the event starts, such as a tool's call). Copies
// share one hold; the last one released (dropped or reset) lets the value through. Loop thread only.
class EventHold {
public:
    EventHold() = default;
    explicit EventHold(std::shared_ptr<detail::EventReceipt> receipt) : receipt_(std::move(receipt)) {}
    void reset() { receipt_.reset(); }
    explicit operator bool() const { return receipt_ != nullptr; }

private:
    std::shared_ptr<detail::EventReceipt> receipt_;
};

// The event a handler is handling, as far as holding it goes: a handler that takes the event in later
// calls hold() during its call and keeps the result. Copies kept without holding hold nothing.
class EventTicket {
public:
    EventTicket() = default;
    explicit EventTicket(std::weak_ptr<detail::EventReceipt> receipt) : receipt_(std::move(receipt)) {}
    EventHold hold() const { return EventHold(receipt_.lock()); }

private:
    std::weak_ptr<detail::EventReceipt> receipt_;
};

// What the page reports for a DOM event: its type ("click", "input", "change", "keydown", ...), the
// element's current value (string, number, boolean or null), for keyboard events the key name and
// whether Shift was held, and for a file input the chosen files.
struct DomEvent {
    std::string type;
    common::Json value;
    std::string key;
    // For an input of type "file": the full paths of the files chosen, known only to the host.
    std::vector<std::filesystem::path> files;
    bool shift = false;
    // How many edits of the element the page had seen when it sent the event.
    std::uint64_t seq = 0;
    // The value the host draws for the element is taken as reflecting this event once the handler has
    // returned, unless the handler holds the event: then once every hold is released.
    EventHold hold() const { return ticket.hold(); }
    EventTicket ticket;
};

using EventHandler = std::function<void(const DomEvent&)>;

// The DOM node an element became. Valid while that element stays in the document; a request through a
// stale handle is ignored.
struct ElementHandle {
    std::uint64_t id = 0;
    friend bool operator==(const ElementHandle&, const ElementHandle&) = default;
};

// Called once on the main loop when the element has reached the document.
using MountHandler = std::function<void(ElementHandle)>;

// A DOM property set by script rather than as an attribute (`value`, `checked`, `disabled`, ...).
using PropertyValue = std::variant<std::string, bool, double>;

struct Element;

// A child component placeholder; the framework instantiates and reconciles it.
struct ComponentSlot;

using Node = std::variant<Element, std::shared_ptr<ComponentSlot>>;

struct Element {
    enum class Namespace { Html, Svg };

    std::string tag; // empty: a text node holding `text`, or a fragment
    std::string text;
    // A fragment: its children stand in its place among its parent's children, with no element of their
    // own around them (a component that draws several siblings). Keys and moves work as for elements.
    bool is_fragment = false;
    Namespace ns = Namespace::Html;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::pair<std::string, PropertyValue>> properties;
    std::vector<std::pair<std::string, EventHandler>> events; // DOM event type -> handler
    std::vector<Node> children;
    // Properties above are written on every draw of the element; these only when they differ from the
    // previous draw. A control's `value` and `checked` reach the page with the count of its edits the
    // host's model reflects: the page keeps what the user typed since, and takes the model's value once
    // the host has caught up (so a field the model clears or rewrites still changes).
    std::vector<std::pair<std::string, PropertyValue>> changed_properties;
    // DOM event type -> key names whose default action the page stops (empty list: every event of that
    // type; "!Shift+Enter": Enter without Shift). Decided in the page because the default runs before the
    // handler can answer.
    std::vector<std::pair<std::string, std::vector<std::string>>> prevent_default;
    MountHandler mounted;
    // Set: the page scrolls the element into view when it appears and whenever this differs from the
    // previous draw's (a status that must not change out of sight).
    std::optional<std::string> reveal;

    // Builders for terse render() code.
    static Element html(std::string tag) { return Element{.tag = std::move(tag)}; }
    static Element svg(std::string tag) { return Element{.tag = std::move(tag), .ns = Namespace::Svg}; }
    static Element text_node(std::string text) { return Element{.text = std::move(text)}; }
    static Element fragment() { return Element{.is_fragment = true}; }

    Element& attr(std::string name, std::string value) {
        attributes.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Element& prop(std::string name, PropertyValue value) {
        properties.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Element& on(std::string event, EventHandler handler) {
        events.emplace_back(std::move(event), std::move(handler));
        return *this;
    }
    Element& prop_on_change(std::string name, PropertyValue value) {
        changed_properties.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Element& prevent_default_for(std::string event, std::vector<std::string> keys = {}) {
        prevent_default.emplace_back(std::move(event), std::move(keys));
        return *this;
    }
    Element& on_mounted(MountHandler handler) {
        mounted = std::move(handler);
        return *this;
    }
    Element& reveal_on_change(std::string shown) {
        reveal = std::move(shown);
        return *this;
    }
    // A modal dialog. While one is in the document the page makes the rest of the window inert (focus,
    // keys and pointer), keeps Tab and Shift+Tab inside the last one, focuses it when the focus is
    // elsewhere, and once none is left gives the focus back to the control that had it before the first
    // one opened. Escape, from anywhere inside, calls `dismiss`.
    Element& modal(std::function<void()> dismiss) {
        attr("aria-modal", "true").attr("tabindex", "-1");
        return on("keydown", [dismiss = std::move(dismiss)](const DomEvent& e) {
            if (e.key == "Escape") dismiss();
        });
    }
    Element& with_key(std::string k) {
        key = std::move(k);
        return *this;
    }
    Element& child(Node node) {
        children.push_back(std::move(node));
        return *this;
    }
    Element& add_text(std::string t) {
        children.emplace_back(text_node(std::move(t)));
        return *this;
    }

    bool is_text() const { return tag.empty() && !is_fragment; }
    const std::string* attribute(std::string_view name) const {
        for (const auto& [n, v] : attributes)
            if (n == name) return &v;
        return nullptr;
    }
};

} // namespace nembra::view
