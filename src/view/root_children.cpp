// Reconciling a redrawn child list with the places drawn before: keyed and positional matches, and the
// fewest moves.
#include "view/root_tree.hpp"

#include <algorithm>
#include <array>

namespace nembra::view {

namespace detail {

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
        if (e->is_fragment) return place.is_fragment;
        if (e->is_text()) return place.text_node;
        return !place.text_node && !place.is_fragment && place.tag == e->tag && place.ns == e->ns;
    }
    const auto& slot = std::get<std::shared_ptr<ComponentSlot>>(node);
    return place.is_component && place.slot->type() == slot->type();
}

// Marks a longest strictly increasing subsequence of `from` (entries below 0 never belong to it).
std::vector<bool> increasing_run(const std::vector<long>& from) {
    std::vector<std::size_t> tails;              // index of the smallest tail of each run length
    std::vector<long> previous(from.size(), -1); // predecessor in the run ending here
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
    for (long i = tails.empty() ? -1 : static_cast<long>(tails.back()); i >= 0; i = previous[i])
        in[i] = true;
    return in;
}

} // namespace detail

using namespace detail;

void Root::Impl::reconcile_children(Place& parent, std::vector<Node>& nodes_in, unsigned depth) {
    auto& old = parent.children;
    // Keyed places match by key; the others by their rank among the unkeyed ones, so a keyed sibling that
    // comes or goes moves nothing else.
    std::unordered_map<std::string_view, std::size_t> keyed;
    std::vector<std::size_t> unkeyed;
    for (std::size_t j = 0; j < old.size(); ++j) {
        if (old[j]->key)
            keyed.emplace(*old[j]->key, j);
        else
            unkeyed.push_back(j);
    }
    std::size_t rank = 0;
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
            if (auto it = keyed.find(*key);
                it != keyed.end() && !used[it->second] && same_kind(*old[it->second], node))
                match = static_cast<long>(it->second);
        } else if (rank < unkeyed.size()) {
            std::size_t j = unkeyed[rank++];
            if (!used[j] && same_kind(*old[j], node)) match = static_cast<long>(j);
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
        remove_nodes(*old[j]);
        destroy(*old[j]);
    }
    // The longest run of kept places already in order stays; the others move. Walking backwards, each
    // moved or new node goes right before its final next sibling (in a fragment, the last one before the
    // fragment's end mark).
    const auto stays = increasing_run(from);
    std::optional<std::uint64_t> before;
    if (parent.is_fragment) before = parent.id;
    for (std::size_t i = next.size(); i-- > 0;) {
        if (!stays[i]) place_into(parent, *next[i], before);
        before = next[i]->dom_id();
    }
    old = std::move(next);
}

} // namespace nembra::view
