// Writing patch operations for the page: single operations, a full description of the drawn tree, and
// sending a batch. Operations go straight to the batch's text; building each as a JSON value first took
// half of a first draw.
#include "view/root_tree.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace nembra::view {

namespace detail {
namespace {

// A string as the JSON writer dumps it without forcing ASCII (the escapes of append_json_string); text
// that is not UTF-8 gets the writer's replacement characters.
void append_string(std::string& out, std::string_view text) {
    // Valid text is appended in place; the other branch pays for a temporary Json and its dumped
    // copy.
    if (common::is_valid_utf8(text))
        common::append_json_string(out, text);
    else
        out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_number(std::string& out, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code is not checked.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

// Writes one member's value as JSON. Property values and key lists come by pointer and are read
// before emit returns, so a caller may pass the address of a loop variable.
struct AppendValue {
    std::string& out;
    void operator()(std::string_view s) const { append_string(out, s); }
    void operator()(std::uint64_t n) const { append_number(out, n); }
    void operator()(std::optional<std::uint64_t> n) const {
        if (n)
            append_number(out, *n);
        else
            out += "null";
    }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const PropertyValue* v) const {
        if (const auto* s = std::get_if<std::string>(v))
            append_string(out, *s);
        else if (const auto* b = std::get_if<bool>(v))
            (*this)(*b);
        else // the writer's number format
            out += Json(std::get<double>(*v)).dump();
    }
    void operator()(const std::vector<std::string>* list) const {
        out += '[';
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (i) out += ',';
            append_string(out, (*list)[i]);
        }
        out += ']';
    }
};

} // namespace
} // namespace detail

using namespace detail;

namespace {
using Access = ComponentAccess;
} // namespace

void Root::Impl::emit(std::string_view name, std::uint64_t id, std::initializer_list<OpMember> members) {
    // Room for "id", "op" and up to six more; the copy loop does not check the count, and the
    // calls in this file pass at most three.
    std::array<OpMember, 8> all;
    std::size_t n = 0;
    all[n++] = {"id", id};
    all[n++] = {"op", name};
    for (const auto& m : members)
        all[n++] = m;
    // Sorting gives the promised member order whatever order the caller used: an insert comes out
    // as before, id, op, parent. The range stops at n, since the unused slots have empty names
    // that would sort first.
    std::sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n),
              [](const OpMember& a, const OpMember& b) { return a.name < b.name; });
    // Between calls ops is an array still open, and send adds the closing bracket.
    ops += ops.empty() ? "[{" : ",{";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) ops += ',';
        append_string(ops, all[i].name);
        ops += ':';
        std::visit(AppendValue{ops}, all[i].value);
    }
    ops += '}';
}

void Root::Impl::listen_op(std::uint64_t id, const Listener& l) {
    // The flag decides, not the list: a listener that prevents with no keys named still sends an
    // empty "prevent" array.
    if (l.prevents)
        emit("listen", id, {{"event", l.type}, {"binding", l.binding}, {"prevent", &l.prevent}});
    else
        emit("listen", id, {{"event", l.type}, {"binding", l.binding}});
}

void Root::Impl::insert(std::uint64_t parent, std::uint64_t id, std::optional<std::uint64_t> before) {
    emit("insert", id, {{"parent", parent}, {"before", before}});
}

void Root::Impl::place_into(const Place& parent, const Place& child, std::optional<std::uint64_t> before) {
    // Placing a child's nodes in order before one fixed reference keeps their order: 5 and 6
    // before 9 gives 5, 9 and then 5, 6, 9.
    for (auto id : child.dom_ids()) {
        if (parent.is_fragment) {
            // A fragment parent needs a reference; reconcile_children starts from the fragment's
            // own end mark, so there is one even for the last child.
            emit("before", id, {{"ref", *before}});
        } else {
            insert(parent.id, id, before);
        }
    }
}

// Only writes the operations; the place itself is torn down separately, by destroy in
// reconcile_children.
void Root::Impl::remove_nodes(const Place& p) {
    for (auto id : p.dom_ids())
        emit("remove", id);
}

// Describes the drawn tree again, with the same ids and bindings, for a page that lost it.
void Root::Impl::describe(const Place& p, std::optional<std::uint64_t> parent) {
    if (p.is_component) {
        describe(*p.rendered, parent);
        return;
    }
    if (p.is_fragment) {
        for (const auto& c : p.children)
            describe(*c, parent);
        // The end mark carries the fragment's own id and comes after the children, so appending to
        // the parent leaves it last.
        emit("text", p.id, {{"text", std::string_view{}}});
    } else if (p.text_node) {
        emit("text", p.id, {{"text", p.text}});
    } else {
        if (p.ns == Element::Namespace::Svg)
            emit("element", p.id, {{"tag", p.tag}, {"svg", true}});
        else
            emit("element", p.id, {{"tag", p.tag}});
        for (const auto& [name, value] : p.attributes)
            emit("attr", p.id, {{"name", name}, {"value", value}});
        for (const auto& l : p.listeners)
            listen_op(p.id, l);
        for (const auto& c : p.children)
            describe(*c, p.id);
        // Properties follow the children because a select's value takes effect only once its
        // options exist. Where both lists hold a name, the changed value is written last and wins.
        for (const auto* list : {&p.properties, &p.changed_properties})
            for (const auto& [name, value] : *list) {
                // This path does not go through set_property, so the name check is repeated here.
                if (!allowed_property(name)) continue;
                if (edited_property(name))
                    emit("prop", p.id, {{"name", name}, {"seq", p.value_seq}, {"value", &value}});
                else
                    emit("prop", p.id, {{"name", name}, {"value", &value}});
            }
    }
    // Placed last, once filled: a div 1 holding text 2 gives element 1, text 2, insert 2, insert
    // 1. Without a parent the nodes stay detached for the caller to place.
    if (parent) insert(*parent, p.id, std::nullopt);
}

void Root::Impl::send() {
    value_sent.clear();
    // Reveals close the batch, after the operations that create or move their nodes; a node gone
    // by now is skipped.
    for (auto id : std::exchange(reveals, {}))
        if (nodes.contains(id)) emit("reveal", id);
    if (!ops.empty() && sending && sink) {
        ops += ']';
        // Emptied before the sink runs, so an operation emitted during the call opens a new batch.
        std::string batch = std::exchange(ops, {});
        sink(batch);
    } else {
        ops.clear();
    }
    // Handlers run after the batch is handed over. The list is taken out first, so one queued
    // meanwhile waits for the next send, and the node is looked up again each time because an
    // earlier handler may have removed it.
    auto handlers = std::exchange(mounted_handlers, {});
    for (auto& [handler, id] : handlers)
        if (nodes.contains(id)) handler(ElementHandle{id});
    auto comps = std::exchange(mounted_components, {});
    for (auto& weak : comps)
        if (auto life = weak.lock(); life && life->alive) Access::on_mount(*life->component);
}

} // namespace nembra::view
