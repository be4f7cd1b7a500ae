// The root's record of the drawn tree, shared by the files that make up Root: root.cpp (drawing and
// updating places, the public operations), root_children.cpp (reconciling a child list), root_properties.cpp
// (attributes, properties, listeners and event dispatch) and root_patch.cpp (writing patch operations).
// Internal to the view module.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "view/root.hpp"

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

using common::Json;

bool allowed_property(std::string_view name);
// Inline handler attributes would run page-supplied text as script.
bool allowed_attribute(std::string_view name);

struct Listener {
    std::string type;
    EventHandler handler;
    std::uint64_t binding = 0;
    std::vector<std::string> prevent;
    bool prevents = false;
};

// One place of the drawn tree: a DOM element or text node, a fragment, or a component and what it drew.
// A fragment's DOM nodes are its children's, then an empty text node (`id`) that marks where it ends, so
// its children can be placed and moved among its parent's other nodes.
struct Place {
    bool is_component = false;
    bool is_fragment = false;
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
    std::optional<std::string> reveal;
    std::vector<std::unique_ptr<Place>> children;
    // The page's count of the user's edits in its latest event, the count the drawn value reflects,
    // the events still held by their handlers (the value stays behind while any is), and whether a value
    // was written while behind (the page ignored it, so it is written again once caught up).
    std::uint64_t seen_seq = 0;
    std::uint64_t value_seq = 0;
    unsigned holds = 0;
    bool behind_write = false;

    std::shared_ptr<ComponentSlot> slot;
    std::unique_ptr<ComponentBase> component;
    std::shared_ptr<detail::Life> life;
    std::unique_ptr<Place> rendered;

    // The first of the DOM nodes this place stands for.
    std::uint64_t dom_id() const {
        if (is_component) return rendered->dom_id();
        if (is_fragment && !children.empty()) return children.front()->dom_id();
        return id;
    }
    // Every DOM node this place puts into its parent, in document order.
    void dom_ids(std::vector<std::uint64_t>& out) const {
        if (is_component) return rendered->dom_ids(out);
        if (is_fragment)
            for (const auto& c : children)
                c->dom_ids(out);
        out.push_back(id);
    }
    std::vector<std::uint64_t> dom_ids() const {
        std::vector<std::uint64_t> out;
        dom_ids(out);
        return out;
    }
};

// A null slot draws as an empty text node rather than crashing.
void normalise(Node& node);
const std::optional<std::string>& node_key(const Node& node);
bool same_kind(const Place& place, const Node& node);
// Marks a longest strictly increasing subsequence of `from` (entries below 0 never belong to it).
std::vector<bool> increasing_run(const std::vector<long>& from);

// One member of a patch operation besides "op" and "id".
struct OpMember {
    std::string_view name;
    std::variant<std::string_view, std::uint64_t, std::optional<std::uint64_t>, bool, const PropertyValue*,
                 const std::vector<std::string>*>
        value;
};

// The properties whose writes carry the count of edits they reflect.
bool edited_property(std::string_view name);

// One dispatched event of an element; when the last reference goes (the dispatch's own, then any hold),
// the element's drawn value counts as having taken the event in.
struct EventReceipt {
    std::weak_ptr<Root::Impl*> root;
    std::uint64_t id = 0;
    MainLoop* loop = nullptr;
    std::thread::id loop_thread;
    EventReceipt(std::weak_ptr<Root::Impl*> r, std::uint64_t i, MainLoop* l)
        : root(std::move(r)), id(i), loop(l), loop_thread(std::this_thread::get_id()) {}
    EventReceipt(const EventReceipt&) = delete;
    EventReceipt& operator=(const EventReceipt&) = delete;
    ~EventReceipt();
};

} // namespace detail

struct Root::Impl {
    using Json = common::Json;
    using Place = detail::Place;
    using Listener = detail::Listener;

    Root& self;
    MainLoop& loop;
    ThreadPool& pool;
    PatchSink sink;

    std::unique_ptr<Place> top;
    // The batch being written, as the JSON array text the page receives: each operation is written
    // straight to text, its members in sorted order as a JSON writer with sorted keys would give them.
    std::string ops;
    std::uint64_t next_id = 1;
    std::uint64_t next_binding = 1;
    std::unordered_map<std::uint64_t, Place*> nodes;    // DOM id -> place
    std::unordered_map<std::uint64_t, Place*> bindings; // binding -> element place
    std::vector<std::pair<MountHandler, std::uint64_t>> mounted_handlers;
    std::vector<std::weak_ptr<detail::Life>> mounted_components;
    std::vector<std::weak_ptr<detail::Life>> dirty;
    std::vector<std::uint64_t> reveals; // elements to scroll into view once this batch has placed them
    ChosenFiles chosen;
    std::vector<std::uint64_t> value_sync;        // elements whose model caught up with the page's edits
    std::unordered_set<std::uint64_t> value_sent; // elements whose edited value this batch already writes
    bool flush_posted = false;
    bool sending = true;
    std::shared_ptr<Impl*> token = std::make_shared<Impl*>(this);

    Impl(Root& r, MainLoop& l, ThreadPool& p, PatchSink s) : self(r), loop(l), pool(p), sink(std::move(s)) {}

    // Appends {"op": name, "id": id, members...} to the batch.
    void emit(std::string_view name, std::uint64_t id, std::initializer_list<detail::OpMember> members = {});

    // Drawing and updating places (root.cpp).
    void schedule();
    Node draw(Place& c);
    std::unique_ptr<Place> build(Node& node, unsigned depth);
    // Forgets a subtree: component hooks run, ids and bindings are dropped. Emits nothing.
    void destroy(Place& p);
    void update(Place& p, Node& node, unsigned depth);
    void redraw(Place& c);
    void teardown(bool emit_remove);
    void emit_root();

    // Child lists (root_children.cpp).
    void reconcile_children(Place& parent, std::vector<Node>& nodes_in, unsigned depth);

    // Attributes, properties and listeners (root_properties.cpp).
    void add_listener(Place& p, const std::string& type, EventHandler handler,
                      const std::vector<std::string>* prevent);
    static const std::vector<std::string>* prevent_for(const Element& e, std::string_view type);
    void set_attribute(Place& p, const std::string& name, const std::string& value);
    void set_property(Place& p, const std::string& name, const PropertyValue& value);
    void update_attributes(Place& p, const Element& e);
    static const std::string* find_attribute(const Place& p, std::string_view name);
    void update_listeners(Place& p, const Element& e);
    // An event of element `id` is taken in: once none is held, its value reflects the latest edit, and
    // a value the page ignored meanwhile is written again.
    void event_done(std::uint64_t id);
    void sync_values();

    // Patch operations (root_patch.cpp).
    void listen_op(std::uint64_t id, const Listener& l);
    void insert(std::uint64_t parent, std::uint64_t id, std::optional<std::uint64_t> before);
    // Places every DOM node of `child` into `parent` before `before` (none: at the end). A fragment parent
    // has no node of its own: there `before` is always set (at worst the fragment's end mark).
    void place_into(const Place& parent, const Place& child, std::optional<std::uint64_t> before);
    // Removes every DOM node of `p` from the page.
    void remove_nodes(const Place& p);
    // Describes the drawn tree again, with the same ids and bindings, for a page that lost it.
    void describe(const Place& p, std::optional<std::uint64_t> parent);
    void send();
};

} // namespace nembra::view
