// Root: drawing components and building or updating their places, and the public operations.
#include "view/root_tree.hpp"

#include <algorithm>
#include <array>

namespace nembra::view {

using namespace detail;

namespace {
using Access = ComponentAccess;
} // namespace

void Root::Impl::schedule() {
    // Any number of changes before the flush share one posted task. flush clears the flag.
    if (flush_posted) return;
    flush_posted = true;
    std::weak_ptr<Impl*> weak = token;
    loop.post([weak] {
        if (auto t = weak.lock()) (*t)->self.flush();
    });
}

Node Root::Impl::draw(Place& c) {
    c.life->generation++;
    // Cleared before rendering, so a change made while rendering can mark the component dirty
    // again and get another flush.
    c.life->dirty = false;
    const auto* previous = detail::exchange_drawing(&c.life);
    Node n = Access::render(*c.component);
    detail::exchange_drawing(previous);
    normalise(n);
    return n;
}

// Creates the places and emits the operations for a node, but leaves it to the caller to put the
// result into its parent. depth counts components only: elements and fragments pass it on
// unchanged, a component adds one for what it renders.
std::unique_ptr<Place> Root::Impl::build(Node& node, unsigned depth) {
    auto p = std::make_unique<Place>();
    p->key = node_key(node);
    if (auto* slot = std::get_if<std::shared_ptr<ComponentSlot>>(&node)) {
        p->is_component = true;
        p->slot = *slot;
        p->component = p->slot->create();
        p->life = std::make_shared<detail::Life>();
        p->life->root = &self;
        p->life->component = p->component.get();
        p->life->place = p.get();
        p->life->depth = depth;
        Access::attach(*p->component, p->life);
        Access::take_props(*p->component, p->slot->props());
        Access::on_create(*p->component);
        Node drawn = draw(*p);
        p->rendered = build(drawn, depth + 1);
        // Added after the rendered subtree is built, so inner components stand before the outer
        // ones in the list.
        mounted_components.push_back(p->life);
        return p;
    }
    auto& e = std::get<Element>(node);
    if (e.is_fragment) {
        p->is_fragment = true;
        for (auto& child : e.children) {
            normalise(child);
            p->children.push_back(build(child, depth));
        }
        // The end mark comes after the children: a parent places the whole run in order.
        p->id = next_id++;
        nodes[p->id] = p.get();
        emit("text", p->id, {{"text", std::string_view{}}});
        return p;
    }
    p->id = next_id++;
    nodes[p->id] = p.get();
    if (e.is_text()) {
        p->text_node = true;
        p->text = e.text;
        emit("text", p->id, {{"text", p->text}});
        return p;
    }
    p->tag = e.tag;
    p->ns = e.ns;
    if (p->ns == Element::Namespace::Svg)
        emit("element", p->id, {{"tag", p->tag}, {"svg", true}});
    else
        emit("element", p->id, {{"tag", p->tag}});
    for (auto& [name, value] : e.attributes)
        set_attribute(*p, name, value);
    for (auto& [type, handler] : e.events)
        add_listener(*p, type, handler, prevent_for(e, type));
    for (auto& child : e.children) {
        normalise(child);
        auto c = build(child, depth);
        place_into(*p, *c, std::nullopt);
        p->children.push_back(std::move(c));
    }
    // Properties last: a select's value only sticks once its options are there.
    p->properties = e.properties;
    for (auto& [name, value] : e.properties)
        set_property(*p, name, value);
    for (auto& [name, value] : e.changed_properties) {
        set_property(*p, name, value);
        // Remembered so that update can tell a new value from one already set.
        p->changed_properties.emplace_back(name, value);
    }
    // The handler is only queued with the node's id, as the operations that create the node have
    // not been sent yet.
    if (e.mounted) mounted_handlers.emplace_back(std::move(e.mounted), p->id);
    p->reveal = std::move(e.reveal);
    if (p->reveal) reveals.push_back(p->id);
    return p;
}

// Forgets a subtree: component hooks run, ids and bindings are dropped. Emits nothing.
void Root::Impl::destroy(Place& p) {
    if (p.is_component) {
        // The rendered subtree goes first, so inner components are unmounted before the one that
        // drew them.
        if (p.rendered) destroy(*p.rendered);
        if (p.life->alive) {
            Access::on_unmount(*p.component);
            // From here mark_dirty ignores the component and flush skips it, even if its Life is
            // still held elsewhere.
            p.life->alive = false;
            Access::drop_timers(*p.component);
        }
        return;
    }
    nodes.erase(p.id);
    for (auto& l : p.listeners)
        bindings.erase(l.binding);
    for (auto& c : p.children)
        destroy(*c);
}

// The node must be of the same kind as the place, which redraw checks with same_kind; std::get
// throws on a mismatch between component and element.
void Root::Impl::update(Place& p, Node& node, unsigned depth) {
    if (p.is_component) {
        auto& slot = std::get<std::shared_ptr<ComponentSlot>>(node);
        // Equal props stop the update here only for a clean component. A dirty component further
        // down is still reached, through its own entry in flush's list.
        if (!p.life->dirty && slot->props_equal(*p.slot)) return;
        p.slot = slot;
        Access::take_props(*p.component, p.slot->props());
        redraw(p);
        return;
    }
    auto& e = std::get<Element>(node);
    if (p.is_fragment) {
        reconcile_children(p, e.children, depth);
        return;
    }
    if (p.text_node) {
        if (p.text != e.text) {
            p.text = e.text;
            emit("set_text", p.id, {{"text", p.text}});
        }
        return;
    }
    update_attributes(p, e);
    update_listeners(p, e);
    reconcile_children(p, e.children, depth);
    // As in build, properties follow the children. These are passed to set_property on every
    // update, while the changed ones below are passed only when their value differs from the
    // remembered one.
    p.properties = e.properties;
    for (auto& [name, value] : e.properties)
        set_property(p, name, value);
    for (auto& [name, value] : e.changed_properties) {
        auto it =
            std::ranges::find(p.changed_properties, name, &std::pair<std::string, PropertyValue>::first);
        // If "a" was set last and the node says "a" again, nothing is set, so what the page holds
        // by now is left alone; "b" would be set.
        if (it != p.changed_properties.end() && it->second == value) continue;
        set_property(p, name, value);
        if (it == p.changed_properties.end())
            p.changed_properties.emplace_back(name, value);
        else
            it->second = value;
    }
    if (e.reveal != p.reveal) {
        p.reveal = std::move(e.reveal);
        if (p.reveal) reveals.push_back(p.id);
    }
}

void Root::Impl::redraw(Place& c) {
    Node n = draw(c);
    // The same depth build gave the rendered content, so flush's ordering stays right.
    const unsigned depth = c.life->depth + 1;
    if (same_kind(*c.rendered, n)) {
        update(*c.rendered, n, depth);
        return;
    }
    // The new content is built while the old still stands, because the operations below name nodes
    // of both.
    auto fresh = build(n, depth);
    auto old_ids = c.rendered->dom_ids();
    auto new_ids = fresh->dom_ids();
    if (old_ids.size() == 1 && new_ids.size() == 1) {
        emit("replace", old_ids.front(), {{"with", new_ids.front()}});
    } else {
        // A fragment on either side: the new nodes go where the old ones start, then the old ones leave.
        for (auto id : new_ids) {
            // Each new node goes before the same old one, which keeps their order: with old 4, 5
            // and new 8, 9 the page has 8, 9, 4, 5, and then 4 and 5 leave.
            emit("before", id, {{"ref", old_ids.front()}});
        }
        for (auto id : old_ids)
            emit("remove", id);
    }
    // destroy emits nothing, so the page's nodes must already have been replaced or removed by the
    // operations above.
    destroy(*c.rendered);
    c.rendered = std::move(fresh);
}

// The top's last node becomes the page's content and the others, a fragment's, go before it.
void Root::Impl::emit_root() {
    auto ids = top->dom_ids();
    // Goes first because the others are placed relative to it. For ids 3, 4, 5 the root is 5, then
    // 3 and 4 each go before 5.
    emit("root", ids.back());
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        emit("before", ids[i], {{"ref", ids.back()}});
    }
}

void Root::Impl::teardown(bool emit_remove) {
    if (!top) return;
    // Needs the places, so it comes before destroy.
    if (emit_remove) remove_nodes(*top);
    destroy(*top);
    top.reset();
    // Comes after the unmount hooks, so components they marked dirty are dropped as well.
    dirty.clear();
}

Root::Root(MainLoop& loop, ThreadPool& pool, PatchSink sink)
    : impl_(std::make_unique<Impl>(*this, loop, pool, std::move(sink))) {}

Root::~Root() {
    impl_->sending = false;
    // Unmount hooks still run, but no remove operations are emitted.
    impl_->teardown(false);
}

// Removing the old tree, building the new one and setting the root are all emitted before the
// single send.
void Root::mount(Node node) {
    impl_->teardown(true);
    normalise(node);
    impl_->top = impl_->build(node, 0);
    impl_->emit_root();
    impl_->send();
}

void Root::resend() {
    auto& m = *impl_;
    m.ops.clear(); // whatever was pending is part of the full description
    if (m.top) {
        m.describe(*m.top, std::nullopt);
        m.emit_root();
    }
    m.send();
}

void Root::unmount() {
    impl_->teardown(true);
    impl_->send();
}

void Root::flush() {
    auto& m = *impl_;
    // Cleared first, so a change made during the redraws below posts a flush of its own.
    m.flush_posted = false;
    std::vector<std::shared_ptr<detail::Life>> todo;
    for (auto& weak : std::exchange(m.dirty, {}))
        if (auto life = weak.lock(); life && life->alive && life->dirty) todo.push_back(std::move(life));
    // Parents first: a parent's redraw may redraw (or remove) a dirty child on the way.
    std::ranges::stable_sort(todo, {}, [](const auto& l) { return l->depth; });
    // Checked again because earlier redraws change the answer. If a parent and its child are both
    // dirty, the parent's update may redraw the child, which is then clean; if it removed the
    // child, place points to a destroyed object and must not be used.
    for (auto& life : todo)
        if (life->alive && life->dirty) m.redraw(*static_cast<Place*>(life->place));
    m.sync_values();
    m.send();
}

void Root::mark_dirty(detail::Life& life) {
    // Repeated changes before a redraw leave one entry in the list.
    if (!life.alive || life.dirty) return;
    life.dirty = true;
    impl_->dirty.push_back(life.weak_from_this());
    impl_->schedule();
}

void Root::focus(ElementHandle element) {
    // An element that has left the tree is ignored. Otherwise the operation joins those pending
    // and goes out with the next flush, after any that create the element.
    if (!impl_->nodes.contains(element.id)) return;
    impl_->emit("focus", element.id);
    impl_->schedule();
}

void Root::reveal(ElementHandle element) {
    if (!impl_->nodes.contains(element.id)) return;
    impl_->emit("reveal", element.id);
    impl_->schedule();
}

ChosenFiles& Root::chosen_files() {
    return impl_->chosen;
}

MainLoop& Root::loop() {
    return impl_->loop;
}
ThreadPool& Root::pool() {
    return impl_->pool;
}
std::size_t Root::binding_count() const {
    return impl_->bindings.size();
}

} // namespace nembra::view
