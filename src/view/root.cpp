#include "view/root.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

namespace nembra::view {

namespace detail {
struct ComponentAccess {
    static void attach(ComponentBase& c, std::shared_ptr<Life> life) { c.life_ = std::move(life); }
    static void take_props(ComponentBase& c, const void* props) { c.take_props(props); }
    static Node render(ComponentBase& c) { return c.render_node(); }
    static void on_create(ComponentBase& c) { c.on_create(); }
    static void on_mount(ComponentBase& c) { c.on_mount(); }
    static void on_unmount(ComponentBase& c) { c.on_unmount(); }
    static void drop_timers(ComponentBase& c) { c.drop_timers(); }
};
} // namespace detail

namespace {

using Access = detail::ComponentAccess;

using common::Json;

// Properties the page may set by script; anything else (innerHTML, outerHTML, ...) is dropped here and
// again in the page.
constexpr std::array<std::string_view, 6> kAllowedProperties = {"value",         "checked",  "selected",
                                                                 "indeterminate", "disabled", "open"};

bool allowed_property(std::string_view name) {
    return std::ranges::find(kAllowedProperties, name) != kAllowedProperties.end();
}

// Inline handler attributes would run page-supplied text as script.
bool allowed_attribute(std::string_view name) {
    if (name.empty()) return false;
    return !(name.size() >= 2 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N'));
}

Json property_json(const PropertyValue& v) {
    return std::visit([](const auto& x) { return Json(x); }, v);
}

struct Listener {
    std::string type;
    EventHandler handler;
    std::uint64_t binding = 0;
    std::vector<std::string> prevent;
    bool prevents = false;
};

// One place of the drawn tree: a DOM element or text node, or a component and what it drew.
struct Place {
    bool is_component = false;
    std::optional<std::string> key;

    std::uint64_t id = 0;
    bool text_node = false;
    std::string tag;
    Element::Namespace ns = Element::Namespace::Html;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::pair<std::string, PropertyValue>> properties; // as last drawn, for a page reload
    std::vector<std::pair<std::string, PropertyValue>> changed_properties;
    std::vector<Listener> listeners;
    std::vector<std::unique_ptr<Place>> children;

    std::shared_ptr<ComponentSlot> slot;
    std::unique_ptr<ComponentBase> component;
    std::shared_ptr<detail::Life> life;
    std::unique_ptr<Place> rendered;

    std::uint64_t dom_id() const { return is_component ? rendered->dom_id() : id; }
};

// A null slot draws as an empty text node rather than crashing.
void normalise(Node& node) {
    if (auto* slot = std::get_if<std::shared_ptr<ComponentSlot>>(&node); slot && !*slot) node = Element{};
}

const std::optional<std::string>& node_key(const Node& node) {
    if (const auto* e = std::get_if<Element>(&node)) return e->key;
    return std::get<std::shared_ptr<ComponentSlot>>(node)->key;
}

bool same_kind(const Place& place, const Node& node) {
    if (const auto* e = std::get_if<Element>(&node)) {
        if (place.is_component) return false;
        if (e->is_text()) return place.text_node;
        return !place.text_node && place.tag == e->tag && place.ns == e->ns;
    }
    const auto& slot = std::get<std::shared_ptr<ComponentSlot>>(node);
    return place.is_component && place.slot->type() == slot->type();
}

// Marks a longest strictly increasing subsequence of `from` (entries below 0 never belong to it).
std::vector<bool> increasing_run(const std::vector<long>& from) {
    std::vector<std::size_t> tails;                  // index of the smallest tail of each run length
    std::vector<long> previous(from.size(), -1);     // predecessor in the run ending here
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i] < 0) continue;
        auto pos = std::ranges::lower_bound(tails, from[i], {}, [&](std::size_t t) { return from[t]; });
        if (pos != tails.begin()) previous[i] = static_cast<long>(*(pos - 1));
        if (pos == tails.end())
            tails.push_back(i);
        else
            *pos = i;
    }
    std::vector<bool> in(from.size(), false);
    for (long i = tails.empty() ? -1 : static_cast<long>(tails.back()); i >= 0; i = previous[i]) in[i] = true;
    return in;
}

Json op(std::string_view name, std::uint64_t id) { return Json{{"op", name}, {"id", id}}; }

} // namespace

struct Root::Impl {
    Root& self;
    MainLoop& loop;
    ThreadPool& pool;
    PatchSink sink;

    std::unique_ptr<Place> top;
    Json ops = Json::array();
    std::uint64_t next_id = 1;
    std::uint64_t next_binding = 1;
    std::unordered_map<std::uint64_t, Place*> nodes;    // DOM id -> place
    std::unordered_map<std::uint64_t, Place*> bindings; // binding -> element place
    std::vector<std::pair<MountHandler, std::uint64_t>> mounted_handlers;
    std::vector<std::weak_ptr<detail::Life>> mounted_components;
    std::vector<std::weak_ptr<detail::Life>> dirty;
    bool flush_posted = false;
    bool sending = true;
    std::shared_ptr<Impl*> token = std::make_shared<Impl*>(this);

    Impl(Root& r, MainLoop& l, ThreadPool& p, PatchSink s) : self(r), loop(l), pool(p), sink(std::move(s)) {}

    void emit(Json o) { ops.push_back(std::move(o)); }

    void schedule() {
        if (flush_posted) return;
        flush_posted = true;
        std::weak_ptr<Impl*> weak = token;
        loop.post([weak] {
            if (auto t = weak.lock()) (*t)->self.flush();
        });
    }

    Node draw(Place& c) {
        c.life->generation++;
        c.life->dirty = false;
        const auto* previous = detail::exchange_drawing(&c.life);
        Node n = Access::render(*c.component);
        detail::exchange_drawing(previous);
        normalise(n);
        return n;
    }

    void add_listener(Place& p, const std::string& type, EventHandler handler, const std::vector<std::string>* prevent) {
        Listener l{.type = type, .handler = std::move(handler), .binding = next_binding++};
        if (prevent) {
            l.prevents = true;
            l.prevent = *prevent;
        }
        bindings[l.binding] = &p;
        emit(listen_op(p.id, l));
        p.listeners.push_back(std::move(l));
    }

    static Json listen_op(std::uint64_t id, const Listener& l) {
        Json o = op("listen", id);
        o["event"] = l.type;
        o["binding"] = l.binding;
        if (l.prevents) o["prevent"] = l.prevent;
        return o;
    }

    static const std::vector<std::string>* prevent_for(const Element& e, std::string_view type) {
        for (const auto& [t, keys] : e.prevent_default)
            if (t == type) return &keys;
        return nullptr;
    }

    std::unique_ptr<Place> build(Node& node, unsigned depth) {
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
            mounted_components.push_back(p->life);
            return p;
        }
        auto& e = std::get<Element>(node);
        p->id = next_id++;
        nodes[p->id] = p.get();
        if (e.is_text()) {
            p->text_node = true;
            p->text = e.text;
            Json o = op("text", p->id);
            o["text"] = p->text;
            emit(std::move(o));
            return p;
        }
        p->tag = e.tag;
        p->ns = e.ns;
        Json o = op("element", p->id);
        o["tag"] = p->tag;
        if (p->ns == Element::Namespace::Svg) o["svg"] = true;
        emit(std::move(o));
        for (auto& [name, value] : e.attributes) set_attribute(*p, name, value);
        for (auto& [type, handler] : e.events) add_listener(*p, type, handler, prevent_for(e, type));
        for (auto& child : e.children) {
            normalise(child);
            auto c = build(child, depth);
            insert(p->id, c->dom_id(), std::nullopt);
            p->children.push_back(std::move(c));
        }
        // Properties last: a select's value only sticks once its options are there.
        p->properties = e.properties;
        for (auto& [name, value] : e.properties) set_property(*p, name, value);
        for (auto& [name, value] : e.changed_properties) {
            set_property(*p, name, value);
            p->changed_properties.emplace_back(name, value);
        }
        if (e.mounted) mounted_handlers.emplace_back(std::move(e.mounted), p->id);
        return p;
    }

    void set_attribute(Place& p, const std::string& name, const std::string& value) {
        if (!allowed_attribute(name)) return;
        auto it = std::ranges::find(p.attributes, name, &std::pair<std::string, std::string>::first);
        if (it == p.attributes.end())
            p.attributes.emplace_back(name, value);
        else
            it->second = value;
        Json o = op("attr", p.id);
        o["name"] = name;
        o["value"] = value;
        emit(std::move(o));
    }

    void set_property(Place& p, const std::string& name, const PropertyValue& value) {
        if (!allowed_property(name)) return;
        Json o = op("prop", p.id);
        o["name"] = name;
        o["value"] = property_json(value);
        emit(std::move(o));
    }

    void insert(std::uint64_t parent, std::uint64_t id, std::optional<std::uint64_t> before) {
        Json o = op("insert", id);
        o["parent"] = parent;
        o["before"] = before ? Json(*before) : Json(nullptr);
        emit(std::move(o));
    }

    // Forgets a subtree: component hooks run, ids and bindings are dropped. Emits nothing.
    void destroy(Place& p) {
        if (p.is_component) {
            if (p.rendered) destroy(*p.rendered);
            if (p.life->alive) {
                Access::on_unmount(*p.component);
                p.life->alive = false;
                Access::drop_timers(*p.component);
            }
            return;
        }
        nodes.erase(p.id);
        for (auto& l : p.listeners) bindings.erase(l.binding);
        for (auto& c : p.children) destroy(*c);
    }

    void update(Place& p, Node& node, unsigned depth) {
        if (p.is_component) {
            auto& slot = std::get<std::shared_ptr<ComponentSlot>>(node);
            if (!p.life->dirty && slot->props_equal(*p.slot)) return;
            p.slot = slot;
            Access::take_props(*p.component, p.slot->props());
            redraw(p);
            return;
        }
        auto& e = std::get<Element>(node);
        if (p.text_node) {
            if (p.text != e.text) {
                p.text = e.text;
                Json o = op("set_text", p.id);
                o["text"] = p.text;
                emit(std::move(o));
            }
            return;
        }
        update_attributes(p, e);
        update_listeners(p, e);
        reconcile_children(p, e.children, depth);
        p.properties = e.properties;
        for (auto& [name, value] : e.properties) set_property(p, name, value);
        for (auto& [name, value] : e.changed_properties) {
            auto it = std::ranges::find(p.changed_properties, name, &std::pair<std::string, PropertyValue>::first);
            if (it != p.changed_properties.end() && it->second == value) continue;
            set_property(p, name, value);
            if (it == p.changed_properties.end())
                p.changed_properties.emplace_back(name, value);
            else
                it->second = value;
        }
    }

    void update_attributes(Place& p, const Element& e) {
        for (const auto& [name, value] : e.attributes) {
            const auto* old = find_attribute(p, name);
            if (!old || *old != value) set_attribute(p, name, value);
        }
        std::erase_if(p.attributes, [&](const auto& a) {
            if (e.attribute(a.first)) return false;
            Json o = op("remove_attr", p.id);
            o["name"] = a.first;
            emit(std::move(o));
            return true;
        });
    }

    static const std::string* find_attribute(const Place& p, std::string_view name) {
        for (const auto& [n, v] : p.attributes)
            if (n == name) return &v;
        return nullptr;
    }

    void update_listeners(Place& p, const Element& e) {
        std::erase_if(p.listeners, [&](const Listener& l) {
            bool kept = std::ranges::any_of(e.events, [&](const auto& ev) { return ev.first == l.type; });
            if (kept) return false;
            bindings.erase(l.binding);
            Json o = op("unlisten", p.id);
            o["event"] = l.type;
            emit(std::move(o));
            return true;
        });
        for (const auto& [type, handler] : e.events) {
            const auto* prevent = prevent_for(e, type);
            auto it = std::ranges::find(p.listeners, type, &Listener::type);
            if (it == p.listeners.end()) {
                add_listener(p, type, handler, prevent);
                continue;
            }
            it->handler = handler; // the binding stays, so an event in flight still lands
            bool prevents = prevent != nullptr;
            if (prevents != it->prevents || (prevent && *prevent != it->prevent)) {
                it->prevents = prevents;
                it->prevent = prevent ? *prevent : std::vector<std::string>{};
                emit(listen_op(p.id, *it));
            }
        }
    }

    void reconcile_children(Place& parent, std::vector<Node>& nodes_in, unsigned depth) {
        auto& old = parent.children;
        std::unordered_map<std::string_view, std::size_t> keyed;
        for (std::size_t j = 0; j < old.size(); ++j)
            if (old[j]->key) keyed.emplace(*old[j]->key, j);
        std::vector<bool> used(old.size(), false);
        std::vector<std::unique_ptr<Place>> next;
        std::vector<long> from; // index in `old`, -1 for a new place
        next.reserve(nodes_in.size());
        from.reserve(nodes_in.size());
        for (std::size_t i = 0; i < nodes_in.size(); ++i) {
            Node& node = nodes_in[i];
            normalise(node);
            long match = -1;
            if (const auto& key = node_key(node)) {
                if (auto it = keyed.find(*key); it != keyed.end() && !used[it->second] && same_kind(*old[it->second], node))
                    match = static_cast<long>(it->second);
            } else if (i < old.size() && !old[i]->key && !used[i] && same_kind(*old[i], node)) {
                match = static_cast<long>(i);
            }
            if (match >= 0) {
                used[match] = true;
                update(*old[match], node, depth);
                next.push_back(std::move(old[match]));
            } else {
                next.push_back(build(node, depth));
            }
            from.push_back(match);
        }
        for (std::size_t j = 0; j < old.size(); ++j) {
            if (used[j]) continue;
            emit(op("remove", old[j]->dom_id()));
            destroy(*old[j]);
        }
        // The longest run of kept places already in order stays; the others move. Walking backwards, each
        // moved or new node goes right before its final next sibling.
        const auto stays = increasing_run(from);
        std::optional<std::uint64_t> before;
        for (std::size_t i = next.size(); i-- > 0;) {
            auto id = next[i]->dom_id();
            if (!stays[i]) insert(parent.id, id, before);
            before = id;
        }
        old = std::move(next);
    }

    void redraw(Place& c) {
        Node n = draw(c);
        const unsigned depth = c.life->depth + 1;
        if (same_kind(*c.rendered, n)) {
            update(*c.rendered, n, depth);
            return;
        }
        auto fresh = build(n, depth);
        Json o = op("replace", c.rendered->dom_id());
        o["with"] = fresh->dom_id();
        emit(std::move(o));
        destroy(*c.rendered);
        c.rendered = std::move(fresh);
    }

    // Describes the drawn tree again, with the same ids and bindings, for a page that lost it.
    void describe(const Place& p, std::optional<std::uint64_t> parent) {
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
            for (const auto& l : p.listeners) emit(listen_op(p.id, l));
            for (const auto& c : p.children) describe(*c, p.id);
            for (const auto* list : {&p.properties, &p.changed_properties})
                for (const auto& [name, value] : *list)
                    if (allowed_property(name)) {
                        Json o = op("prop", p.id);
                        o["name"] = name;
                        o["value"] = property_json(value);
                        emit(std::move(o));
                    }
        }
        if (parent) insert(*parent, p.id, std::nullopt);
    }

    void send() {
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

    void teardown(bool emit_remove) {
        if (!top) return;
        if (emit_remove) emit(op("remove", top->dom_id()));
        destroy(*top);
        top.reset();
        dirty.clear();
    }
};

Root::Root(MainLoop& loop, ThreadPool& pool, PatchSink sink)
    : impl_(std::make_unique<Impl>(*this, loop, pool, std::move(sink))) {}

Root::~Root() {
    impl_->sending = false;
    impl_->teardown(false);
}

void Root::mount(Node node) {
    impl_->teardown(true);
    normalise(node);
    impl_->top = impl_->build(node, 0);
    impl_->emit(op("root", impl_->top->dom_id()));
    impl_->send();
}

void Root::resend() {
    auto& m = *impl_;
    m.ops = Json::array(); // whatever was pending is part of the full description
    if (m.top) {
        m.describe(*m.top, std::nullopt);
        m.emit(op("root", m.top->dom_id()));
    }
    m.send();
}

void Root::unmount() {
    impl_->teardown(true);
    impl_->send();
}

void Root::flush() {
    auto& m = *impl_;
    m.flush_posted = false;
    std::vector<std::shared_ptr<detail::Life>> todo;
    for (auto& weak : std::exchange(m.dirty, {}))
        if (auto life = weak.lock(); life && life->alive && life->dirty) todo.push_back(std::move(life));
    // Parents first: a parent's redraw may redraw (or remove) a dirty child on the way.
    std::ranges::stable_sort(todo, {}, [](const auto& l) { return l->depth; });
    for (auto& life : todo)
        if (life->alive && life->dirty) m.redraw(*static_cast<Place*>(life->place));
    m.send();
}

void Root::mark_dirty(detail::Life& life) {
    if (!life.alive || life.dirty) return;
    life.dirty = true;
    impl_->dirty.push_back(life.weak_from_this());
    impl_->schedule();
}

void Root::focus(ElementHandle element) {
    if (!impl_->nodes.contains(element.id)) return;
    impl_->emit(op("focus", element.id));
    impl_->schedule();
}

std::expected<void, EventRefusal> Root::dispatch(std::string_view message) {
    // A pasted text can be large; the bound only stops a runaway page.
    auto parsed = common::parse_strict(message, {.max_depth = 8, .max_bytes = 16u << 20});
    if (!parsed) return std::unexpected(EventRefusal::Malformed);
    return dispatch(*parsed);
}

std::expected<void, EventRefusal> Root::dispatch(const common::Json& message) {
    if (!message.is_object()) return std::unexpected(EventRefusal::Malformed);
    for (const auto& [name, _] : message.items())
        if (name != "binding" && name != "type" && name != "value" && name != "key")
            return std::unexpected(EventRefusal::Malformed);
    auto binding = message.find("binding");
    auto type = message.find("type");
    if (binding == message.end() || !binding->is_number_integer() || type == message.end() || !type->is_string())
        return std::unexpected(EventRefusal::Malformed);
    if (!binding->is_number_unsigned() && binding->get<std::int64_t>() < 0)
        return std::unexpected(EventRefusal::UnknownBinding);
    auto key = message.find("key");
    if (key != message.end() && !key->is_string()) return std::unexpected(EventRefusal::Malformed);
    Json value = nullptr;
    if (auto v = message.find("value"); v != message.end()) {
        if (!(v->is_null() || v->is_string() || v->is_number() || v->is_boolean()))
            return std::unexpected(EventRefusal::ValueNotPlain);
        value = *v;
    }
    auto it = impl_->bindings.find(binding->get<std::uint64_t>());
    if (it == impl_->bindings.end()) return std::unexpected(EventRefusal::UnknownBinding);
    const Place& place = *it->second;
    auto listener = std::ranges::find(place.listeners, binding->get<std::uint64_t>(), &Listener::binding);
    if (listener == place.listeners.end()) return std::unexpected(EventRefusal::UnknownBinding);
    if (listener->type != type->get_ref<const std::string&>()) return std::unexpected(EventRefusal::WrongType);
    // A copy: the handler may cause its own element to be redrawn or removed.
    EventHandler handler = listener->handler;
    if (handler)
        handler(DomEvent{.type = listener->type,
                         .value = std::move(value),
                         .key = key != message.end() ? key->get<std::string>() : std::string{}});
    return {};
}

MainLoop& Root::loop() { return impl_->loop; }
ThreadPool& Root::pool() { return impl_->pool; }
std::size_t Root::binding_count() const { return impl_->bindings.size(); }

} // namespace nembra::view
