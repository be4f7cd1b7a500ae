// Drawing one node of a validated UI tree: the wrapper, the markup of its kind and its children.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.hpp"
#include "ui/ui_event.hpp"
#include "view/component.hpp"
#include "view/element.hpp"

namespace nembra::ui {

// Properties of a RenderNode and of a Tabs: equal when the node is equal by kind-aware JSON equality,
// the prefix by text and the handler by identity. Each holds its own copy of its subtree, shared only
// with the instances drawn from the same copy (a RenderNode and its Tabs, a renderer and its root): an
// instance whose properties stay equal keeps its old ones, so pointing into the tree it came from would
// keep every superseded tree alive for as long as one of its nodes is left unchanged. Sharing the copy
// makes handing properties to an instance a pointer copy, and lets equality stop at identity.
// The null value every default properties share: instances start with default properties, so this
// spares an allocation per instance.
inline const std::shared_ptr<const common::Json>& shared_null_json() {
    static const auto value = std::make_shared<const common::Json>();
    return value;
}

// The copies of a node's children that its last draw handed out, by key. A child whose JSON is unchanged
// gets the same copy again: nothing is copied, and its properties compare by identity.
class ChildCopies {
public:
    std::shared_ptr<const common::Json> copy_of(const common::Json& child);
    // Keeps the copies handed out since the last call and drops the others.
    void end_draw();

private:
    std::unordered_map<std::string, std::shared_ptr<const common::Json>> previous_, current_;
};

struct NodeProps {
    std::string id_prefix;
    std::shared_ptr<const common::Json> node = shared_null_json();
    UiEventHandler on_event;

    const common::Json& json() const { return *node; }
    // The properties of `child`, a member of this node's `children`: a copy of its own, or the one `copies`
    // kept from the last draw when the child is unchanged.
    NodeProps at(const common::Json& child, ChildCopies* copies = nullptr) const {
        return {id_prefix, copies ? copies->copy_of(child) : std::make_shared<const common::Json>(child),
                on_event};
    }

    friend bool operator==(const NodeProps& a, const NodeProps& b) {
        return a.id_prefix == b.id_prefix && a.on_event == b.on_event &&
               (a.node == b.node || common::json_equal(*a.node, *b.node));
    }
};

struct ChartProps {
    common::Json props;
    friend bool operator==(const ChartProps& a, const ChartProps& b) {
        return common::json_equal(a.props, b.props);
    }
};

// How markup places what lies below a node: the component build places child components (so unchanged
// subtrees are not drawn again); the static build draws them inline.
class NodePlacer {
public:
    virtual ~NodePlacer() = default;
    // One child in the children list, keyed by the child's key.
    virtual view::Node render_node(NodeProps props, std::string list_key) const = 0;
    // The Tabs of a "tabs" node, keyed by tabs_list_key().
    virtual view::Node tabs(NodeProps props, std::string list_key) const = 0;
    virtual view::Node chart(ChartProps props) const = 0;
};

// The wrapper div with the markup of the node's kind; the children's properties come from `copies` when
// given.
view::Element node_markup(const NodeProps& props, const NodePlacer& placer, ChildCopies* copies = nullptr);

// "<id_prefix>-control-<key>".
std::string control_id(std::string_view id_prefix, std::string_view key);

// The key of the list entry around Tabs: the JSON text of `active_key` (null when absent), a colon, then
// the children's keys joined with ",". A change of either gives a new Tabs and a fresh selection.
std::string tabs_list_key(const common::Json& tabs_node);

// A property read as a non-negative integer: only an integer written without fraction or exponent counts.
std::optional<std::uint64_t> non_negative_integer(const common::Json& props, std::string_view name);

// Places RenderNode, Tabs and Chart components, so a subtree whose JSON is unchanged is not drawn again.
const NodePlacer& component_placer();

// One node of a validated tree and, through its keyed children list, the subtree below it.
class RenderNode : public view::Component<NodeProps> {
protected:
    view::Node render() override;

private:
    ChildCopies copies_;
};

// Draws the whole tree inline, without components: for markup tests, benchmarks and static snapshots.
// Tabs show the tab their `active_key` names and their buttons carry no handlers.
view::Element render_tree_static(const std::string& id_prefix, const common::Json& tree,
                                 const UiEventHandler& on_event);

} // namespace nembra::ui
