// Writing patch operations for the page: single operations, a full description of the drawn tree, and
// sending a batch.
#include "view/root_tree.hpp"

#include <algorithm>
#include <array>

namespace nembra::view {

namespace detail {

Json op(std::string_view name, std::uint64_t id) {
    return Json{{"op", name}, {"id", id}};
}

} // namespace detail

using namespace detail;

namespace {
using Access = ComponentAccess;
} // namespace

Json Root::Impl::listen_op(std::uint64_t id, const Listener& l) {
    Json o = op("listen", id);
    o["event"] = l.type;
    o["binding"] = l.binding;
    if (l.prevents) o["prevent"] = l.prevent;
    return o;
}

void Root::Impl::insert(std::uint64_t parent, std::uint64_t id, std::optional<std::uint64_t> before) {
    Json o = op("insert", id);
    o["parent"] = parent;
    o["before"] = before ? Json(*before) : Json(nullptr);
    emit(std::move(o));
}

// Describes the drawn tree again, with the same ids and bindings, for a page that lost it.
void Root::Impl::describe(const Place& p, std::optional<std::uint64_t> parent) {
    if (p.is_component) {
        describe(*p.rendered, parent);
        return;
    }
    if (p.text_node) {
        Json o = op("text", p.id);
        o["text"] = p.text;
        emit(std::move(o));
    } else {
        Json o = op("element", p.id);
        o["tag"] = p.tag;
        if (p.ns == Element::Namespace::Svg) o["svg"] = true;
        emit(std::move(o));
        for (const auto& [name, value] : p.attributes) {
            Json a = op("attr", p.id);
            a["name"] = name;
            a["value"] = value;
            emit(std::move(a));
        }
        for (const auto& l : p.listeners)
            emit(listen_op(p.id, l));
        for (const auto& c : p.children)
            describe(*c, p.id);
        for (const auto* list : {&p.properties, &p.changed_properties})
            for (const auto& [name, value] : *list)
                if (allowed_property(name)) {
                    Json o = op("prop", p.id);
                    o["name"] = name;
                    o["value"] = property_json(value);
                    if (edited_property(name)) o["seq"] = p.value_seq;
                    emit(std::move(o));
                }
    }
    if (parent) insert(*parent, p.id, std::nullopt);
}

void Root::Impl::send() {
    value_sent.clear();
    if (!ops.empty() && sending && sink) {
        Json batch = std::exchange(ops, Json::array());
        sink(batch);
    } else {
        ops = Json::array();
    }
    auto handlers = std::exchange(mounted_handlers, {});
    for (auto& [handler, id] : handlers)
        if (nodes.contains(id)) handler(ElementHandle{id});
    auto comps = std::exchange(mounted_components, {});
    for (auto& weak : comps)
        if (auto life = weak.lock(); life && life->alive) Access::on_mount(*life->component);
}

} // namespace nembra::view
