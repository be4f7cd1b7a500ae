/*
 * Draws one node of a UI tree as a wrapper div around the markup of its type, and reaches the
 * nodes below through a placer. node_markup reads the node, has the placer make each child, looks
 * the type up in a table and calls the function found there, which takes the children in or leaves
 * them to follow it. One placer draws children at once, so one call yields the whole tree; the
 * other returns components that draw themselves and reuse their children's JSON copies from the
 * draw before.
 */
#include "ui/render_node.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "ui/chart.hpp"
#include "ui/node_json.hpp"
#include "ui/tabs.hpp"
#include "ui/texts.hpp"

namespace nembra::ui {

using common::Json;
using view::Element;

namespace {

using node_json::json_text;
using node_json::member;

// What a draw reads of a node; a member of another type than expected counts as absent.
struct NodeValues {
    std::string kind;
    std::string key;
    const Json* children = nullptr;         // an array, possibly empty
    const Json* props = &node_json::null(); // null when absent
    std::optional<std::string> label;
    std::string text;
    std::string accessible_name;
    bool disabled = false;
    std::string value;

    // children and props point into the given JSON, which must outlive this object; the texts are
    // copies. props is set before the reads that go through it. If it is not an object, those
    // reads find nothing, as when it is absent.
    explicit NodeValues(const Json& node) {
        kind = node_json::text(node, "type").value_or("");
        key = node_json::text(node, "key").value_or("");
        children = &node_json::array(node, "children");
        if (const Json* p = member(node, "props")) props = p;
        label = node_json::text(*props, "label");
        text = node_json::text(*props, "text").value_or("");
        // The first of aria_label, label and text that is a string wins, even an empty one: label
        // "Name" with text "Go" gives the accessible name "Name".
        if (auto aria = node_json::text(*props, "aria_label"))
            accessible_name = *aria;
        else
            accessible_name = label ? *label : text;
        disabled = node_json::flag(*props, "disabled");
        value = node_json::text(*props, "value").value_or("");
    }
};

Element& set_disabled(Element& e, bool disabled) {
    // HTML takes a control as disabled whenever the attribute is present, whatever its value, so
    // an enabled one must not carry it at all.
    if (disabled) e.attr("disabled", "");
    return e;
}

// The label finds its control by id, so for_id must be the id set on the control. Without a label
// text the label element is still there, but empty.
Element field(const std::string& for_id, const std::optional<std::string>& label, Element control) {
    Element label_element = Element::html("label");
    label_element.attr("for", for_id).add_text(label.value_or(""));
    Element div = Element::html("div");
    div.attr("class", "nembra-field");
    div.child(std::move(label_element)).child(std::move(control));
    return div;
}

// Levels 1 to 5 give h1 to h5; 0 and anything from 6 up give h6. A level that is absent, negative
// or written as 2.0 does not count as one and gives h2.
std::string heading_tag(const Json& props) {
    auto level = non_negative_integer(props, "level");
    if (!level) return "h2";
    if (*level >= 1 && *level <= 5) return "h" + std::to_string(*level);
    return "h6";
}

// The column's key picks the member of the row. A string is shown without quotes, another value as
// its JSON text, and null or a missing member as an empty cell.
std::string cell_text(const Json& row, const Json& column) {
    const std::string name = node_json::text(column, "key").value_or("");
    const Json* cell = member(row, name);
    if (!cell || cell->is_null()) return {};
    if (cell->is_string()) return cell->get<std::string>();
    return json_text(*cell);
}

Element table_markup(const Json& props) {
    const Json& columns = node_json::array(props, "columns");
    const Json& rows = node_json::array(props, "rows");

    Element head_row = Element::html("tr");
    for (const auto& column : columns)
        head_row.child(std::move(Element::html("th")
                                     .attr("scope", "col")
                                     .add_text(node_json::text(column, "label").value_or(""))));
    Element body = Element::html("tbody");
    for (const auto& row : rows) {
        Element tr = Element::html("tr");
        for (const auto& column : columns)
            tr.child(std::move(Element::html("td").add_text(cell_text(row, column))));
        body.child(std::move(tr));
    }
    Element table = Element::html("table");
    table.child(std::move(Element::html("caption").add_text(std::string(text::table_caption))));
    table.child(std::move(Element::html("thead").child(std::move(head_row))));
    table.child(std::move(body));
    return table;
}

Element select_markup(const std::string& id, const NodeValues& v, const NodeProps& props) {
    Element select = Element::html("select");
    select.attr("id", id).attr("aria-label", v.accessible_name);
    set_disabled(select, v.disabled).prop("value", v.value);
    select.on("change", select_onchange(v.key, v.disabled, props.on_event));
    for (const auto& option : node_json::array(*v.props, "options")) {
        const std::string value = node_json::text(option, "value").value_or("");
        Element o = Element::html("option");
        o.attr("value", value)
            .prop("selected", value == v.value)
            .add_text(node_json::text(option, "label").value_or(""));
        select.child(std::move(o));
    }
    return select;
}

class StaticPlacer final : public NodePlacer {
public:
    // Calls back into node_markup with this same placer, so the recursion reaches the leaves
    // before the element is returned.
    view::Node render_node(NodeProps props, std::string list_key) const override {
        Element e = node_markup(props, *this);
        e.key = std::move(list_key);
        return e;
    }
    view::Node tabs(NodeProps props, std::string list_key) const override {
        Element e = tabs_markup(props, initial_tab(props.json()), TabActions{}, *this);
        e.key = std::move(list_key);
        return e;
    }
    view::Node chart(ChartProps props) const override { return chart_markup(props.props); }
};

class ComponentPlacer final : public NodePlacer {
public:
    view::Node render_node(NodeProps props, std::string list_key) const override {
        return view::keyed_component<RenderNode>(std::move(list_key), std::move(props));
    }
    view::Node tabs(NodeProps props, std::string list_key) const override {
        return view::keyed_component<Tabs>(std::move(list_key), std::move(props));
    }
    view::Node chart(ChartProps props) const override { return view::component<Chart>(std::move(props)); }
};

} // namespace

const NodePlacer& component_placer() {
    static const ComponentPlacer placer;
    return placer;
}

view::Node RenderNode::render() {
    // The draw looks up old copies while it collects new ones, so end_draw must come after it.
    // Without that call no copy would be found again.
    Element drawn = node_markup(props(), component_placer(), &copies_);
    copies_.end_draw();
    return drawn;
}

std::shared_ptr<const Json> ChildCopies::copy_of(const Json& child) {
    const Json* key = member(child, "key");
    // A child without a string key cannot be recognised in the next draw, so it gets a fresh copy
    // that is not remembered.
    if (!key || !key->is_string()) return std::make_shared<const Json>(child);
    const std::string& name = key->get_ref<const std::string&>();
    auto kept = previous_.find(name);
    auto copy = kept != previous_.end() && common::json_equal(*kept->second, child)
                    ? kept->second
                    : std::make_shared<const Json>(child);
    // emplace leaves an existing entry alone, so of two children with the same key the first is
    // remembered.
    current_.emplace(name, copy);
    return copy;
}

void ChildCopies::end_draw() {
    // A copy not handed out in this draw loses its owner here; an instance still holding it keeps
    // it alive. The clear is needed because a moved-from map has unspecified contents.
    previous_ = std::move(current_);
    current_.clear();
}

std::string control_id(std::string_view id_prefix, std::string_view key) {
    std::string id(id_prefix);
    id += "-control-";
    id += key;
    return id;
}

std::optional<std::uint64_t> non_negative_integer(const Json& props, std::string_view name) {
    const Json* v = member(props, name);
    if (!v) return std::nullopt;
    // The unsigned test comes first so that values above the signed 64-bit range are not read as
    // signed. 3 gives 3; -1, 3.0 and "3" give nothing.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// With active_key "b" and children a and b the result is "b":a,b with the quotes kept, so the
// string "null" differs from an absent key. Among several children, one without a key still takes
// its place between the commas.
std::string tabs_list_key(const Json& tabs_node) {
    std::string out;
    const Json* props = member(tabs_node, "props");
    const Json* active = props ? member(*props, "active_key") : nullptr;
    out += active ? json_text(*active) : "null";
    out += ':';
    bool first = true;
    for (const auto& child : node_json::array(tabs_node, "children")) {
        if (!first) out += ',';
        first = false;
        out += node_json::text(child, "key").value_or("");
    }
    return out;
}

namespace {

// What the markup of one kind sees: the node's values, its rendered children and its control id.
struct KindInput {
    const NodeValues& v;
    const NodeProps& props;
    const NodePlacer& placer;
    std::vector<view::Node>& children;
    const std::string& id;

    // The element with the node's children inside it.
    Element inside(Element e) const {
        // Moves the children out of node_markup's vector, so a markup function may call this only
        // once.
        for (auto& c : children)
            e.child(std::move(c));
        return e;
    }
};

// Where the node's children go: inside the kind's element (containers, whose markup calls inside()), or
// after it in the wrapper.
enum class Children : std::uint8_t { Inside, After };

struct KindMarkup {
    std::string_view kind;
    Children children;
    view::Node (*markup)(const KindInput&);
};

// Serves both column and row; the type itself completes the class name. A gap of 8 gives gap:8px,
// and one that is absent, negative or fractional gives 12px.
view::Node stack_markup(const KindInput& in) {
    Element div = Element::html("div");
    div.attr("class", "nembra-" + in.v.kind)
        .attr("style", "gap:" + std::to_string(non_negative_integer(*in.v.props, "gap").value_or(12)) + "px");
    return in.inside(std::move(div));
}

view::Node grid_markup(const KindInput& in) {
    Element div = Element::html("div");
    // minmax(0,1fr) lets the equal columns shrink below the width of their content, which a plain
    // 1fr would not. Without a usable count there is one column.
    div.attr("class", "nembra-grid")
        .attr("style", "grid-template-columns:repeat(" +
                           std::to_string(non_negative_integer(*in.v.props, "columns").value_or(1)) +
                           ",minmax(0,1fr))");
    return in.inside(std::move(div));
}

view::Node card_markup(const KindInput& in) {
    Element section = Element::html("section");
    section.attr("class", "nembra-card");
    if (auto title = node_json::text(*in.v.props, "title"))
        section.child(std::move(Element::html("h2").add_text(*title)));
    return in.inside(std::move(section));
}

view::Node text_markup(const KindInput& in) {
    return std::move(Element::html("p").add_text(in.v.text));
}

view::Node heading_markup(const KindInput& in) {
    return std::move(Element::html(heading_tag(*in.v.props)).add_text(in.v.text));
}

view::Node button_markup(const KindInput& in) {
    Element button = Element::html("button");
    button.attr("type", "button").attr("aria-label", in.v.accessible_name);
    set_disabled(button, in.v.disabled)
        .on("click", button_onclick(in.v.key, in.v.disabled, in.props.on_event));
    return std::move(button.add_text(in.v.text));
}

view::Node input_markup(const KindInput& in) {
    Element input = Element::html("input");
    input.attr("id", in.id)
        .attr("type", node_json::text(*in.v.props, "input_type").value_or("text"))
        .attr("aria-label", in.v.accessible_name);
    // The value is set as a property because the attribute gives an input only its initial text,
    // not what it currently holds.
    set_disabled(input, in.v.disabled)
        .prop("value", in.v.value)
        .attr("placeholder", node_json::text(*in.v.props, "placeholder").value_or(""))
        .on("input", input_oninput(in.v.key, in.v.disabled, in.props.on_event));
    return field(in.id, in.v.label, std::move(input));
}

view::Node textarea_markup(const KindInput& in) {
    Element textarea = Element::html("textarea");
    textarea.attr("id", in.id).attr("aria-label", in.v.accessible_name);
    // A textarea has no value attribute: in written HTML the text inside it carries the value, in
    // a live page the property does.
    set_disabled(textarea, in.v.disabled)
        .prop("value", in.v.value)
        .on("input", textarea_oninput(in.v.key, in.v.disabled, in.props.on_event))
        .add_text(in.v.value);
    return field(in.id, in.v.label, std::move(textarea));
}

view::Node select_field_markup(const KindInput& in) {
    return field(in.id, in.v.label, select_markup(in.id, in.v, in.props));
}

view::Node checkbox_markup(const KindInput& in) {
    // Only JSON true checks the box; the string "true" or the number 1 leaves it unchecked.
    const Json* checked = member(*in.v.props, "checked");
    Element input = Element::html("input");
    input.attr("id", in.id).attr("type", "checkbox").attr("aria-label", in.v.accessible_name);
    set_disabled(input, in.v.disabled)
        .prop_on_change("checked", checked && checked->is_boolean() && checked->get<bool>())
        .on("change", checkbox_onchange(in.v.key, in.v.disabled, in.props.on_event));
    return field(in.id, in.v.label, std::move(input));
}

view::Node table_kind_markup(const KindInput& in) {
    return table_markup(*in.v.props);
}

view::Node progress_markup(const KindInput& in) {
    // The number is read from the props here because NodeValues keeps value only when it is a
    // string. 42.5 gives the value 42.5 and the text "42.5%"; anything but a number counts as 0.
    const Json* number = member(*in.v.props, "value");
    const Json shown = number && number->is_number() ? *number : Json(0);
    Element progress = Element::html("progress");
    progress.attr("id", in.id)
        .attr("aria-label", in.v.accessible_name)
        .attr("max", "100")
        .attr("value", shortest_plain(shown.get<double>()))
        .add_text(json_text(shown) + "%");
    return field(in.id, in.v.label, std::move(progress));
}

view::Node alert_markup(const KindInput& in) {
    const std::string severity = node_json::text(*in.v.props, "severity").value_or("");
    Element div = Element::html("div");
    div.attr("class", "nembra-alert " + severity)
        .attr("role", severity == "warning" || severity == "error" ? "alert" : "status")
        .add_text(in.v.text);
    return div;
}

view::Node chart_markup(const KindInput& in) {
    // ChartProps holds its JSON by value, so the props are copied here.
    return in.placer.chart(ChartProps{node_json::object_or_null(in.props.json(), "props")});
}

view::Node toolbar_markup(const KindInput& in) {
    Element div = Element::html("div");
    div.attr("class", "nembra-row")
        .attr("role", "group")
        .attr("aria-label", in.v.label.value_or(std::string(text::toolbar_name)));
    return in.inside(std::move(div));
}

// Tabs lay out the children themselves.
view::Node tabs_markup(const KindInput& in) {
    return in.placer.tabs(in.props, tabs_list_key(in.props.json()));
}

// Searched by name, so the order of rows is free. The size must equal their number: a larger one
// would leave entries with an empty name and a null function. tabs is marked Inside although its
// markup never calls inside(), so that the children are not added again after it.
constexpr std::array<KindMarkup, 17> kKinds = {{
    {"column", Children::Inside, stack_markup},
    {"row", Children::Inside, stack_markup},
    {"grid", Children::Inside, grid_markup},
    {"card", Children::Inside, card_markup},
    {"text", Children::After, text_markup},
    {"heading", Children::After, heading_markup},
    {"button", Children::After, button_markup},
    {"input", Children::After, input_markup},
    {"textarea", Children::After, textarea_markup},
    {"select", Children::After, select_field_markup},
    {"checkbox", Children::After, checkbox_markup},
    {"table", Children::After, table_kind_markup},
    {"progress", Children::After, progress_markup},
    {"alert", Children::After, alert_markup},
    {"svg-chart", Children::After, chart_markup},
    {"toolbar", Children::Inside, toolbar_markup},
    {"tabs", Children::Inside, tabs_markup},
}};

} // namespace

Element node_markup(const NodeProps& props, const NodePlacer& placer, ChildCopies* copies) {
    const NodeValues v(props.json());

    std::vector<view::Node> children;
    for (const auto& child : *v.children)
        children.push_back(
            placer.render_node(props.at(child, copies), node_json::text(child, "key").value_or("")));

    Element wrapper = Element::html("div");
    wrapper.attr("data-node", v.key).attr("data-kind", v.kind);
    const std::string id = control_id(props.id_prefix, v.key);

    const auto* kind = std::ranges::find(kKinds, std::string_view(v.kind), &KindMarkup::kind);
    // A node of unknown type still gets its wrapper, but a notice stands in for its markup and its
    // children are not shown.
    if (kind == kKinds.end()) {
        Element p = Element::html("p");
        p.attr("role", "alert").add_text(std::string(text::unsupported_kind));
        wrapper.child(std::move(p));
        return wrapper;
    }
    wrapper.child(kind->markup(KindInput{v, props, placer, children, id}));
    // The nodes are still in the vector here, as these kinds do not take them: a text node's
    // paragraph comes first, then its children.
    if (kind->children == Children::After)
        for (auto& c : children)
            wrapper.child(std::move(c));
    return wrapper;
}

Element render_tree_static(const std::string& id_prefix, const Json& tree, const UiEventHandler& on_event) {
    StaticPlacer placer;
    // The tree is copied for the root, and each child again on the way down, as no ChildCopies is
    // passed. The placer can be a local because all drawing ends before this returns.
    Element root = node_markup(NodeProps{id_prefix, std::make_shared<const Json>(tree), on_event}, placer);
    Element tool = Element::html("div");
    tool.attr("class", "nembra-tool").child(std::move(root));
    return tool;
}

} // namespace nembra::ui
