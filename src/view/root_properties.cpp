// Attributes, properties and listeners of element places, and what the page may set of them.
#include "view/root_tree.hpp"

#include <algorithm>
#include <array>

namespace nembra::view {

namespace detail {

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

bool edited_property(std::string_view name) {
    return name == "value" || name == "checked";
}

EventReceipt::~EventReceipt() {
    if (std::this_thread::get_id() == loop_thread) {
        if (auto r = root.lock()) (*r)->event_done(id);
        return;
    }
    // A hold dropped on a worker: the root is only touched on its loop.
    loop->post([root = root, id = id] {
        if (auto r = root.lock()) (*r)->event_done(id);
    });
}

} // namespace detail

using namespace detail;

void Root::Impl::add_listener(Place& p, const std::string& type, EventHandler handler,
                              const std::vector<std::string>* prevent) {
    Listener l{.type = type, .handler = std::move(handler), .binding = next_binding++};
    if (prevent) {
        l.prevents = true;
        l.prevent = *prevent;
    }
    bindings[l.binding] = &p;
    listen_op(p.id, l);
    p.listeners.push_back(std::move(l));
}

const std::vector<std::string>* Root::Impl::prevent_for(const Element& e, std::string_view type) {
    for (const auto& [t, keys] : e.prevent_default)
        if (t == type) return &keys;
    return nullptr;
}

void Root::Impl::set_attribute(Place& p, const std::string& name, const std::string& value) {
    if (!allowed_attribute(name)) return;
    auto it = std::ranges::find(p.attributes, name, &std::pair<std::string, std::string>::first);
    if (it == p.attributes.end())
        p.attributes.emplace_back(name, value);
    else
        it->second = value;
    emit("attr", p.id, {{"name", name}, {"value", value}});
}

void Root::Impl::set_property(Place& p, const std::string& name, const PropertyValue& value) {
    if (!allowed_property(name)) return;
    if (edited_property(name)) {
        p.behind_write = p.value_seq != p.seen_seq;
        value_sent.insert(p.id);
        emit("prop", p.id, {{"name", name}, {"seq", p.value_seq}, {"value", &value}});
    } else {
        emit("prop", p.id, {{"name", name}, {"value", &value}});
    }
}

void Root::Impl::event_done(std::uint64_t id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    Place& p = *it->second;
    if (p.holds > 0) --p.holds;
    if (p.holds > 0) return;
    p.value_seq = p.seen_seq;
    if (!p.behind_write) return;
    value_sync.push_back(id);
    schedule();
}

// A value written while the model was behind was ignored by the page; the model may keep it without
// drawing again (a tool that forces a field's text draws the same tree), so it is written again with
// the new count. A value never written keeps what the user typed, as for a tool that does not echo it.
void Root::Impl::sync_values() {
    for (auto id : std::exchange(value_sync, {})) {
        auto it = nodes.find(id);
        if (it == nodes.end() || value_sent.contains(id)) continue;
        Place& p = *it->second;
        for (const auto* list : {&p.properties, &p.changed_properties})
            for (const auto& [name, value] : *list)
                if (edited_property(name)) set_property(p, name, value);
    }
}

void Root::Impl::update_attributes(Place& p, const Element& e) {
    for (const auto& [name, value] : e.attributes) {
        const auto* old = find_attribute(p, name);
        if (!old || *old != value) set_attribute(p, name, value);
    }
    std::erase_if(p.attributes, [&](const auto& a) {
        if (e.attribute(a.first)) return false;
        emit("remove_attr", p.id, {{"name", a.first}});
        return true;
    });
}

const std::string* Root::Impl::find_attribute(const Place& p, std::string_view name) {
    for (const auto& [n, v] : p.attributes)
        if (n == name) return &v;
    return nullptr;
}

void Root::Impl::update_listeners(Place& p, const Element& e) {
    std::erase_if(p.listeners, [&](const Listener& l) {
        bool kept = std::ranges::any_of(e.events, [&](const auto& ev) { return ev.first == l.type; });
        if (kept) return false;
        bindings.erase(l.binding);
        emit("unlisten", p.id, {{"event", l.type}});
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
            listen_op(p.id, *it);
        }
    }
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
        if (name != "binding" && name != "type" && name != "value" && name != "key" && name != "shift" &&
            name != "seq")
            return std::unexpected(EventRefusal::Malformed);
    auto binding = message.find("binding");
    auto type = message.find("type");
    if (binding == message.end() || !binding->is_number_integer() || type == message.end() ||
        !type->is_string())
        return std::unexpected(EventRefusal::Malformed);
    if (!binding->is_number_unsigned() && binding->get<std::int64_t>() < 0)
        return std::unexpected(EventRefusal::UnknownBinding);
    auto key = message.find("key");
    if (key != message.end() && !key->is_string()) return std::unexpected(EventRefusal::Malformed);
    auto shift = message.find("shift");
    if (shift != message.end() && !shift->is_boolean()) return std::unexpected(EventRefusal::Malformed);
    auto seq = message.find("seq");
    if (seq != message.end() && !seq->is_number_unsigned()) return std::unexpected(EventRefusal::Malformed);
    Json value = nullptr;
    if (auto v = message.find("value"); v != message.end()) {
        if (!(v->is_null() || v->is_string() || v->is_number() || v->is_boolean()))
            return std::unexpected(EventRefusal::ValueNotPlain);
        value = *v;
    }
    auto it = impl_->bindings.find(binding->get<std::uint64_t>());
    if (it == impl_->bindings.end()) return std::unexpected(EventRefusal::UnknownBinding);
    Place& place = *it->second;
    auto listener = std::ranges::find(place.listeners, binding->get<std::uint64_t>(), &Listener::binding);
    if (listener == place.listeners.end()) return std::unexpected(EventRefusal::UnknownBinding);
    if (listener->type != type->get_ref<const std::string&>())
        return std::unexpected(EventRefusal::WrongType);
    // A copy: the handler may cause its own element to be redrawn or removed.
    EventHandler handler = listener->handler;
    std::vector<std::filesystem::path> files;
    const std::string* input_type = Impl::find_attribute(place, "type");
    if (place.tag == "input" && input_type && *input_type == "file" && value.is_string())
        files = impl_->chosen.matching(value.get_ref<const std::string&>());
    // The latest count, not the highest: a reloaded page counts from zero again.
    if (seq != message.end()) place.seen_seq = seq->get<std::uint64_t>();
    ++place.holds;
    auto receipt = std::make_shared<detail::EventReceipt>(impl_->token, place.id, &impl_->loop);
    if (handler)
        handler(DomEvent{.type = listener->type,
                         .value = std::move(value),
                         .key = key != message.end() ? key->get<std::string>() : std::string{},
                         .files = std::move(files),
                         .shift = shift != message.end() && shift->get<bool>(),
                         .seq = place.seen_seq,
                         .ticket = EventTicket(receipt)});
    return {};
}

} // namespace nembra::view
