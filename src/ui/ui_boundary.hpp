// The one component through which a tool's screen is shown: validates each new tree and draws it, or a
// fixed message when it does not pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "ui/render_node.hpp"
#include "ui/ui_event.hpp"
#include "ui/validate.hpp"
#include "view/component.hpp"

namespace nembra::ui {

// Equal when the trees are equal by kind-aware JSON equality and the handler is the same one: an equal
// tree passed again is neither validated nor drawn again. The tree is held shared and read in place, so
// handing the properties on, checking and drawing the tree copy no JSON.
struct UiBoundaryProps {
    std::shared_ptr<const common::Json> tree = shared_null_json();
    UiEventHandler on_event;

    UiBoundaryProps() = default;
    UiBoundaryProps(std::shared_ptr<const common::Json> shared, UiEventHandler handler)
        : tree(shared ? std::move(shared) : shared_null_json()), on_event(std::move(handler)) {}
    UiBoundaryProps(common::Json value, UiEventHandler handler)
        : tree(std::make_shared<const common::Json>(std::move(value))), on_event(std::move(handler)) {}

    friend bool operator==(const UiBoundaryProps& a, const UiBoundaryProps& b) {
        return a.on_event == b.on_event && (a.tree == b.tree || common::json_equal(*a.tree, *b.tree));
    }
};

class UiBoundary : public view::Component<UiBoundaryProps> {
protected:
    view::Node render() override;

private:
    UiTreeChecker checker_;
};

// Properties of UiRenderer: the validated tree and the same handler. The tree is the boundary's, shared
// with the root RenderNode, so drawing it copies no JSON. Equality is identity: the boundary draws again
// only for another tree or handler, and an equal tree in a new copy is still caught by the root
// RenderNode's own comparison, so comparing the trees here would only repeat it.
struct UiRendererProps {
    std::shared_ptr<const common::Json> tree = shared_null_json();
    UiEventHandler on_event;

    friend bool operator==(const UiRendererProps& a, const UiRendererProps& b) {
        return a.on_event == b.on_event && a.tree == b.tree;
    }
};

// Draws a validated tree under an id prefix of its own ("nembra-<n>", n from a process-wide counter
// starting at 1), made at its first draw and kept while valid trees keep arriving.
class UiRenderer : public view::Component<UiRendererProps> {
public:
    const std::string& id_prefix() const { return id_prefix_; }

protected:
    void on_create() override;
    view::Node render() override;

private:
    std::string id_prefix_;
};

} // namespace nembra::ui
