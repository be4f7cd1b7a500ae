// Test helpers: an element tree as compact markup text, and lookups by attribute or tag.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/html.hpp"
#include "view/element.hpp"

namespace nembra::ui::test {

// <tag a="v" .prop=value ~changed_prop=value on:event>children</tag>; text nodes escaped; list keys as #key.
inline void write_markup(std::string& out, const view::Element& e) {
    // A text node is its escaped text alone, with no tag around it.
    if (e.is_text()) {
        common::append_html_escaped(out, e.text);
        return;
    }
    out += '<';
    out += e.tag;
    // The list key is not an attribute, so it gets its own mark and can't be mistaken for one in
    // an expected text.
    if (e.key) {
        out += " #";
        out += *e.key;
    }
    for (const auto& [name, value] : e.attributes) {
        out += ' ' + name + "=\"";
        common::append_html_escaped(out, value);
        out += '"';
    }
    // Generic because it serves both property lists. A value is a string, a bool or a double, and
    // only strings are quoted, so "true" and true stay distinct.
    auto write_props = [&](const auto& list, const char* sigil) {
        for (const auto& [name, value] : list) {
            out += std::string(" ") + sigil + name + '=';
            if (auto s = std::get_if<std::string>(&value)) {
                out += '"';
                common::append_html_escaped(out, *s);
                out += '"';
            } else if (auto b = std::get_if<bool>(&value)) {
                out += *b ? "true" : "false";
            } else {
                // The shortest form of a double takes at most 24 characters, so the buffer
                // suffices and the error code needs no look. A whole number is written without a
                // fraction: 1.0 gives 1.
                char buf[64];
                auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(value));
                out.append(buf, r.ptr);
            }
        }
    };
    write_props(e.properties, ".");         // written on every draw
    write_props(e.changed_properties, "~"); // written when changed
    for (const auto& [name, handler] : e.events)
        out += " on:" + name;
    out += '>';
    // Child components are not expanded, only marked, so the text covers the element tree itself.
    for (const auto& child : e.children)
        if (auto element = std::get_if<view::Element>(&child))
            write_markup(out, *element);
        else
            out += "<component/>";
    // Every element gets an end tag, also those that have none in HTML, such as input.
    out += "</" + e.tag + '>';
}

inline std::string markup(const view::Element& e) {
    std::string out;
    write_markup(out, e);
    return out;
}

// Visits an element before its children, so results come in document order.
template <class Pred>
void collect(const view::Element& e, Pred pred, std::vector<const view::Element*>& found) {
    if (pred(e)) found.push_back(&e);
    for (const auto& child : e.children)
        if (auto element = std::get_if<view::Element>(&child)) collect(*element, pred, found);
}

// The pointers refer into the tree, so root must outlive them. Don't pass a temporary and keep the
// result.
template <class Pred> std::vector<const view::Element*> find_all(const view::Element& root, Pred pred) {
    std::vector<const view::Element*> found;
    collect(root, pred, found);
    return found;
}

inline std::vector<const view::Element*> by_tag(const view::Element& root, std::string_view tag) {
    return find_all(root, [tag](const view::Element& e) { return e.tag == tag; });
}

inline std::vector<const view::Element*> by_attr(const view::Element& root, std::string_view name,
                                                 std::string_view value) {
    return find_all(root, [&](const view::Element& e) {
        // Null when the attribute is absent, which counts as no match, even for an empty value.
        const std::string* v = e.attribute(name);
        return v && *v == value;
    });
}

// Returns the first handler of that type, or null. The pointer is valid as long as the element.
inline const view::EventHandler* handler(const view::Element& e, std::string_view type) {
    for (const auto& [name, h] : e.events)
        if (name == type) return &h;
    return nullptr;
}

} // namespace nembra::ui::test
