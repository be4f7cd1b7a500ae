/*
 * Keeps an in-memory page for tests: it applies the JSON patches that a Root emits to a tree of
 * DomNode objects, answers queries on that tree, and sends events back. A patch is applied at
 * once, or waits in held_ while patches are being held. nodes_ owns the nodes by id, while the
 * parent and children pointers and page_ only refer to them, so erasing an id ends the life of its
 * node. An event goes from fire through send to the Root, and running the loop then brings the
 * resulting patches back into the tree. Work on the pool needs settle before its effects can be
 * relied on.
 */
#include "support/headless_host.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "common/html.hpp"

namespace nembra::view {

namespace {

using common::Json;

// Visits a node before its children, in document order; a null node is an empty tree. The children
// are read after the visit, so the callback must not free the node it is given.
void walk(const DomNode* node, const std::function<void(const DomNode&)>& visit) {
    if (!node) return;
    // Iterative: a deep tree from a test must not exhaust the stack.
    std::vector<const DomNode*> stack{node};
    while (!stack.empty()) {
        const DomNode* n = stack.back();
        stack.pop_back();
        visit(*n);
        // Pushed in reverse because the stack hands back the last one first. For children a and b,
        // b is pushed and then a, so a and all below it are visited before b.
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            stack.push_back(*it);
    }
}

} // namespace

// Null means the attribute is absent, which differs from present but empty. The pointer refers
// into the node, so it does not outlive the attribute.
const std::string* DomNode::attribute(std::string_view name) const {
    auto it = attributes.find(std::string(name));
    return it == attributes.end() ? nullptr : &it->second;
}

// Compares whole names between whitespace: "btn primary" has the class "primary" but not "prim".
// An empty name matches nothing.
bool DomNode::has_class(std::string_view name) const {
    const auto* cls = attribute("class");
    if (!cls || name.empty()) return false;
    std::string_view rest = *cls;
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \t\n\f\r");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \t\n\f\r");
        // For the last name end is npos, and substr then takes all that remains.
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return false;
}

std::string DomNode::role() const {
    // An explicit role wins over everything below, also on SVG elements, which have no implicit
    // role here.
    if (const auto* r = attribute("role")) return *r;
    if (svg || is_text()) return {};
    static const std::array<std::pair<std::string_view, std::string_view>, 16> implicit = {{
        {"button", "button"},
        {"h1", "heading"},
        {"h2", "heading"},
        {"h3", "heading"},
        {"h4", "heading"},
        {"h5", "heading"},
        {"h6", "heading"},
        {"nav", "navigation"},
        {"main", "main"},
        {"table", "table"},
        {"textarea", "textbox"},
        {"select", "combobox"},
        {"progress", "progressbar"},
        {"ul", "list"},
        {"li", "listitem"},
        {"dialog", "dialog"},
    }};
    for (const auto& [t, r] : implicit)
        if (tag == t) return std::string(r);
    // An anchor without an href is not a link and ends up with no role.
    if (tag == "a" && attribute("href")) return "link";
    if (tag == "input") {
        const auto* type = attribute("type");
        if (type && *type == "checkbox") return "checkbox";
        if (type && *type == "radio") return "radio";
        // An input without a type counts as a text field, as in a browser. Types not named here,
        // such as "password", get no role.
        if (!type || *type == "text" || *type == "email" || *type == "search" || *type == "url")
            return "textbox";
    }
    return {};
}

std::string DomNode::text_content() const {
    std::string out;
    walk(this, [&](const DomNode& n) {
        if (n.is_text()) out += n.text;
    });
    return out;
}

// Writes a closing tag for every element, so an input comes out as <input></input>. Properties set
// by patches or events are not part of the output, only attributes are.
std::string DomNode::outer_html() const {
    std::string out;
    // Explicit stack of (node, closing?) so deep trees stay off the call stack.
    std::vector<std::pair<const DomNode*, bool>> stack{{this, false}};
    while (!stack.empty()) {
        auto [n, closing] = stack.back();
        stack.pop_back();
        if (closing) {
            out += "</" + n->tag + ">";
            continue;
        }
        if (n->is_text()) {
            // Quotes can stay as they are in text, but an attribute value sits between double
            // quotes and is escaped without that exemption.
            common::append_html_escaped(out, n->text, common::HtmlQuotes::Keep);
            continue;
        }
        out += "<" + n->tag;
        for (const auto& [name, value] : n->attributes) {
            out += " " + name + "=\"";
            common::append_html_escaped(out, value);
            out += "\"";
        }
        out += ">";
        // The closing entry goes below the children, so it is popped after them. A p holding "hi"
        // gives the opening tag, then the text, then the closing tag.
        stack.emplace_back(n, true);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            stack.emplace_back(*it, false);
    }
    return out;
}

HeadlessHost::HeadlessHost(std::size_t pool_threads)
    : pool_(std::make_unique<ThreadPool>(pool_threads)),
      root_(std::make_unique<Root>(loop_, *pool_, [this](const std::string& ops) {
          if (holding_)
              held_.push_back(ops);
          else
              apply(ops);
      })) {}

// Applies the oldest held patch, so a test can step through them one at a time. False means that
// none was waiting.
bool HeadlessHost::deliver_patch() {
    if (held_.empty()) return false;
    std::string ops = std::move(held_.front());
    held_.pop_front();
    apply(ops);
    return true;
}

void HeadlessHost::release_patches() {
    while (deliver_patch()) {
    }
    // Cleared only after the queue is empty: a patch that arrives earlier joins the end of the
    // queue and cannot overtake the ones before it.
    holding_ = false;
}

HeadlessHost::~HeadlessHost() {
    // The Root was built with references to the loop and the pool, so it goes before either of
    // them.
    root_.reset();
    pool_.reset(); // joins workers; their posts land in the loop, which outlives them
}

void HeadlessHost::mount(Node node) {
    root_->mount(std::move(node));
    // Runs what mounting has posted to the loop. Results of pool jobs that finish later still need
    // settle.
    loop_.run_ready();
}

void HeadlessHost::unmount() {
    root_->unmount();
    loop_.run_ready();
}

// Acts like a page that has lost its content: the tree is dropped first, then the Root is asked to
// send it again. Node pointers taken before the call are no longer valid.
void HeadlessHost::reload() {
    nodes_.clear();
    page_.children.clear();
    root_->resend();
}

const DomNode* HeadlessHost::document() const {
    return page_.children.empty() ? nullptr : page_.children.front();
}

DomNode* HeadlessHost::node(std::uint64_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
}

void HeadlessHost::walk_page(const std::function<void(const DomNode&)>& visit) const {
    for (const DomNode* top : page_.children)
        walk(top, visit);
}

// Detaches the node and frees it with all its descendants. The ids are collected first because
// erasing while walking would free nodes whose children are still to be read.
void HeadlessHost::forget(DomNode* n) {
    if (!n) return;
    if (n->parent) std::erase(n->parent->children, n);
    n->parent = nullptr;
    std::vector<std::uint64_t> ids;
    walk(n, [&](const DomNode& d) { ids.push_back(d.id); });
    for (auto id : ids)
        nodes_.erase(id);
}

// Applies one batch the way the page script does; an operation naming an unknown node is skipped, as
// the page skips it.
void HeadlessHost::apply(const std::string& text) {
    // Recorded before parsing, so a text that fails to parse is still among the batches.
    batches_.push_back(text);
    // The page parses the batch as JSON.parse would: the text must be one JSON value.
    const Json ops = Json::parse(text);
    for (const auto& o : ops) {
        const auto& name = o.at("op").get_ref<const std::string&>();
        const auto id = o.at("id").get<std::uint64_t>();
        if (name == "element" || name == "text") {
            auto n = std::make_unique<DomNode>();
            n->id = id;
            if (name == "element") {
                n->tag = o.at("tag").get<std::string>();
                n->svg = o.contains("svg");
            } else {
                n->text = o.at("text").get<std::string>();
            }
            // A new node belongs to the map but has no parent yet; a later operation places it,
            // and until then the page queries do not find it.
            nodes_[id] = std::move(n);
            ++created_;
            continue;
        }
        DomNode* n = node(id);
        if (!n) continue;
        if (name == "set_text") {
            n->text = o.at("text").get<std::string>();
        } else if (name == "attr") {
            n->attributes[o.at("name").get<std::string>()] = o.at("value").get<std::string>();
        } else if (name == "remove_attr") {
            n->attributes.erase(o.at("name").get<std::string>());
        } else if (name == "prop") {
            auto seq = o.find("seq");
            // A value computed before the latest input must not overwrite it. With the node at 2
            // after two inputs, a prop carrying 1 is dropped and one carrying 2 is applied; a prop
            // without a number is applied regardless.
            if (seq != o.end() && seq->get<std::uint64_t>() < n->seq) continue;
            n->properties[o.at("name").get<std::string>()] = o.at("value");
        } else if (name == "listen") {
            n->listeners[o.at("event").get<std::string>()] = o.at("binding").get<std::uint64_t>();
        } else if (name == "unlisten") {
            n->listeners.erase(o.at("event").get<std::string>());
        } else if (name == "insert") {
            DomNode* parent = node(o.at("parent").get<std::uint64_t>());
            if (!parent) continue;
            // Detached before the position is looked up, because the erase may shift the same
            // list. Moving c before a in a, b, c first leaves a, b and then gives c, a, b.
            if (n->parent) std::erase(n->parent->children, n);
            n->parent = parent;
            auto pos = parent->children.end();
            if (!o.at("before").is_null()) {
                DomNode* before = node(o.at("before").get<std::uint64_t>());
                // An unknown sibling is not found, so the search ends at the end of the list and
                // the node is appended, as with a null "before".
                pos = std::ranges::find(parent->children, before);
            }
            parent->children.insert(pos, n);
        } else if (name == "before") {
            DomNode* ref = node(o.at("ref").get<std::uint64_t>());
            // A reference node without a parent has no place to insert beside. A top-level node
            // does have one, since its parent is page_.
            if (!ref || !ref->parent) continue;
            if (n->parent) std::erase(n->parent->children, n);
            n->parent = ref->parent;
            n->parent->children.insert(std::ranges::find(n->parent->children, ref), n);
        } else if (name == "remove") {
            forget(n);
        } else if (name == "replace") {
            DomNode* with = node(o.at("with").get<std::uint64_t>());
            if (!with) continue;
            if (DomNode* parent = n->parent) {
                auto pos = std::ranges::find(parent->children, n);
                *pos = with;
                with->parent = parent;
                // The slot now holds the replacement, so the old node is cut loose before forget
                // frees it and its subtree. If the old node had no parent, the replacement stays
                // unattached.
                n->parent = nullptr;
            }
            forget(n);
        } else if (name == "root") {
            // The list is emptied first, so the page ends up with this single top node. The former
            // ones are detached but stay in nodes_, where later operations can still name them.
            for (DomNode* c : std::exchange(page_.children, {}))
                c->parent = nullptr;
            if (n->parent) std::erase(n->parent->children, n);
            n->parent = &page_;
            page_.children.push_back(n);
        } else if (name == "focus") {
            focused_ = id;
        } else if (name == "reveal") {
            revealed_ = id;
        }
    }
}

const std::vector<Json>& HeadlessHost::batches() const {
    // Parses only what has been added since the last call; the number already parsed is also the
    // index of the next text. With five texts and three parsed, items 3 and 4 follow.
    while (read_batches_.size() < batches_.size())
        read_batches_.push_back(Json::parse(batches_[read_batches_.size()]));
    return read_batches_;
}

// Searches from the top nodes of the page, in document order, so nodes that were created but never
// inserted are not found.
std::vector<const DomNode*> HeadlessHost::find_all_by_role(std::string_view role) const {
    std::vector<const DomNode*> out;
    walk_page([&](const DomNode& n) {
        if (!n.is_text() && n.role() == role) out.push_back(&n);
    });
    return out;
}

std::vector<const DomNode*> HeadlessHost::find_all_by_class(std::string_view cls) const {
    std::vector<const DomNode*> out;
    walk_page([&](const DomNode& n) {
        if (n.has_class(cls)) out.push_back(&n);
    });
    return out;
}

std::vector<const DomNode*> HeadlessHost::find_all_by_tag(std::string_view tag) const {
    std::vector<const DomNode*> out;
    walk_page([&](const DomNode& n) {
        if (n.tag == tag) out.push_back(&n);
    });
    return out;
}

std::vector<const DomNode*> HeadlessHost::find_all_by_text(std::string_view text) const {
    std::vector<const DomNode*> out;
    walk_page([&](const DomNode& n) {
        // The whole text has to match, not a part of it. For a button around a span reading
        // "Save", the span is returned and the button is not.
        if (n.is_text() || n.text_content() != text) return;
        // Innermost only: skip an element when one of its element children says the same.
        bool inner = std::ranges::any_of(
            n.children, [&](const DomNode* c) { return !c->is_text() && c->text_content() == text; });
        if (!inner) out.push_back(&n);
    });
    return out;
}

namespace {
// The first match in document order, or null. Several matches are not an error, so a test that
// needs a unique one has to use the find_all functions.
const DomNode* first(const std::vector<const DomNode*>& v) {
    return v.empty() ? nullptr : v.front();
}
} // namespace

const DomNode* HeadlessHost::by_role(std::string_view role) const {
    return first(find_all_by_role(role));
}
const DomNode* HeadlessHost::by_class(std::string_view cls) const {
    return first(find_all_by_class(cls));
}
const DomNode* HeadlessHost::by_tag(std::string_view tag) const {
    return first(find_all_by_tag(tag));
}
const DomNode* HeadlessHost::by_text(std::string_view text) const {
    return first(find_all_by_text(text));
}

std::expected<void, EventRefusal> HeadlessHost::fire(const DomNode& target, std::string_view type, Json value,
                                                     std::string key, bool shift) {
    auto it = target.listeners.find(std::string(type));
    // Without a listener the event is refused here: nothing is sent and the node keeps its
    // properties.
    if (it == target.listeners.end()) return std::unexpected(EventRefusal::UnknownBinding);
    auto* n = node(target.id);
    if ((type == "input" || type == "change") && (value.is_string() || value.is_boolean())) {
        // The page changes the control before it reports the event, so the property is set first.
        // This copy also has to precede the message, which moves the value away.
        n->properties[value.is_boolean() ? "checked" : "value"] = value;
        ++n->seq;
    }
    Json message = {{"binding", it->second}, {"type", type}, {"value", std::move(value)}};
    // The number travels with the event, so a prop patch that answers it can be told from an older
    // one. A node that has had no input stays at 0 and sends none.
    if (n->seq) message["seq"] = n->seq;
    if (!key.empty()) message["key"] = std::move(key);
    if (shift) message["shift"] = true;
    auto sent = send(message.dump());
    loop_.run_ready();
    return sent;
}

std::expected<void, EventRefusal> HeadlessHost::choose_files(const DomNode& target,
                                                             std::vector<std::filesystem::path> files) {
    // Browsers hide the real folder behind this fixed prefix: for /tmp/a.txt the value ends in
    // "a.txt" only. The name is taken before the list is moved into the record below, which in
    // turn precedes the event so that its handler finds the files.
    std::string value = files.empty() ? std::string() : "C:\\fakepath\\" + files.front().filename().string();
    root_->chosen_files().record(std::move(files));
    return fire(target, "change", value);
}

std::expected<void, EventRefusal> HeadlessHost::send(std::string_view message) {
    auto result = root_->dispatch(message);
    loop_.run_ready();
    return result;
}

// Pool jobs can post to the loop and loop tasks can start pool jobs, so one pass is not enough. It
// returns only after two waits for an idle pool in a row were each followed by a loop with nothing
// to run; otherwise it starts over.
void HeadlessHost::settle() {
    for (;;) {
        pool_->wait_idle();
        if (loop_.run_ready() == 0) {
            pool_->wait_idle();
            if (loop_.run_ready() == 0) return;
        }
    }
}

} // namespace nembra::view
