// The "tabs" node: a tab list and one panel per child, with a selection of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "ui/render_node.hpp"
#include "view/component.hpp"
#include "view/element.hpp"

namespace nembra::ui {

// Position of the first child whose key equals `active_key`; 0 without one.
std::size_t initial_tab(const common::Json& tabs_node);

// Where a key moves the selection from tab j of n: arrows wrap, Home and End go to the ends; any other
// key moves nothing (and keeps its default action).
std::optional<std::size_t> tab_key_target(std::string_view key, std::size_t j, std::size_t n);

// What the tab buttons do: the Tabs component binds them to its state; `j` is the tab's position.
struct TabActions {
    std::function<view::EventHandler(std::size_t j)> on_select;
    std::function<view::EventHandler(std::size_t j)> on_keydown;
    // Optional: decorates tab button j (for example to learn its element handle once mounted).
    std::function<void(std::size_t j, view::Element& button)> on_button;
};

// Markup of a "tabs" node with tab `selected` shown (clamped to the last tab).
view::Element tabs_markup(const NodeProps& props, std::size_t selected, const TabActions& actions,
                          const NodePlacer& placer, ChildCopies* copies = nullptr);

// The component: keeps the selected tab and the tab buttons' handles for its whole life. A new tree
// with another active_key or other child keys places a new instance (see tabs_list_key).
class Tabs : public view::Component<NodeProps> {
protected:
    void on_create() override;
    view::Node render() override;

private:
    void select(std::size_t t, const std::string& tabs_key, const std::string& child_key,
                const UiEventHandler& on_event);

    std::size_t selected_ = 0;
    ChildCopies copies_;
    std::vector<std::optional<view::ElementHandle>> tab_handles_;
};

} // namespace nembra::ui
