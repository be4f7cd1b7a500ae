#include "ui/validate.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "ui/ui_schema.hpp"

namespace nembra::ui {

namespace {

using common::Json;

struct Entry {
    const Json* value;
    std::size_t depth;
};

// The values of `value` (itself included) and the depth of the deepest below it, `value` at depth 0; false
// once either passes its limit. An explicit stack, so hostile nesting cannot exhaust the call stack.
bool value_figures(const Json& value, std::size_t& count, std::size_t& height) {
    std::vector<Entry> stack{{&value, 0}};
    count = 0;
    height = 0;
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxValueDepth || ++count > kMaxValueCount) return false;
        height = std::max(height, depth);
        if (v->is_array() || v->is_object())
            for (const auto& element : *v)
                stack.push_back({&element, depth + 1});
    }
    return true;
}

bool within_value_limits(const Json& root) {
    std::size_t count = 0, height = 0;
    return value_figures(root, count, height);
}

const Json* children_of(const Json& node) {
    if (!node.is_object()) return nullptr;
    auto it = node.find("children");
    return it != node.end() && it->is_array() ? &*it : nullptr;
}

// Depth first, last child first: this order decides whether a repeated key or a node limit is reported.
// `note(key, node)` is told each keyed node and answers false for a key it has met before.
template <class Note> std::expected<void, UiTreeError> check_nodes(const Json& root, Note&& note) {
    std::vector<Entry> stack{{&root, 0}};
    std::size_t count = 0;
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxNodeDepth || ++count > kMaxNodeCount) return std::unexpected(UiTreeError::Limit);
        if (node->is_object()) {
            auto key = node->find("key");
            if (key != node->end() && key->is_string() && !note(key->get_ref<const std::string&>(), *node))
                return std::unexpected(UiTreeError::DuplicateKey);
        }
        if (const Json* children = children_of(*node))
            for (const auto& child : *children)
                stack.push_back({&child, depth + 1});
    }
    return {};
}

// One node that passed its kind's schema: a chart has as many values in each series as labels.
bool chart_matches(const Json& node) {
    auto type = node.find("type");
    if (type == node.end() || *type != "svg-chart") return true;
    const Json& props = node["props"];
    const std::size_t labels = props["labels"].size();
    for (const auto& series : props["series"])
        if (series["values"].size() != labels) return false;
    return true;
}

bool charts_match(const Json& root) {
    std::vector<const Json*> stack{&root};
    while (!stack.empty()) {
        const Json* node = stack.back();
        stack.pop_back();
        if (node->is_object() && !chart_matches(*node)) return false;
        if (const Json* children = children_of(*node))
            for (const auto& child : *children)
                stack.push_back(&child);
    }
    return true;
}

} // namespace

std::expected<void, UiTreeError> check_ui_tree(const Json& tree) {
    if (!within_value_limits(tree)) return std::unexpected(UiTreeError::Limit);
    std::unordered_set<std::string_view> keys;
    TRY(check_nodes(tree, [&](std::string_view key, const Json&) { return keys.insert(key).second; }));
    auto size = common::compact_size(tree);
    if (!size) return std::unexpected(UiTreeError::Schema);
    if (*size > kMaxTreeBytes) return std::unexpected(UiTreeError::Limit);
    // Within the node limits, so each node checked against its own kind gives the whole schema's verdict.
    if (!matches_node_schema(tree)) return std::unexpected(UiTreeError::Schema);
    if (!charts_match(tree)) return std::unexpected(UiTreeError::ChartMismatch);
    return {};
}

std::expected<Json, UiTreeError> validate_ui_tree(Json tree) {
    TRY(check_ui_tree(tree));
    return tree;
}

} // namespace nembra::ui

namespace nembra::ui {

using common::Json;

std::expected<void, UiTreeError> UiTreeChecker::check(std::shared_ptr<const Json> tree) {
    if (!tree) return std::unexpected(UiTreeError::Schema);
    KnownNodes next;
    if (check_fast(*tree, next)) {
        // Nodes inside an unchanged subtree were not visited: they are the last tree's, moved along.
        bool complete = true;
        for (auto& [key, entry] : next) {
            if (entry.checked) continue;
            auto old = known_.find(key);
            if (old == known_.end()) {
                complete = false;
                break;
            }
            entry.figures = old->second.figures;
        }
        tree_ = complete ? std::move(tree) : nullptr;
        known_ = complete ? std::move(next) : KnownNodes{};
        return {};
    }
    // Some check failed: the full check names which, in its order.
    auto full = check_ui_tree(*tree);
    if (full) {
        tree_ = nullptr;
        known_.clear();
    }
    return full;
}

// check_nodes, noting each keyed node; then the figures of the root within the limits.
bool UiTreeChecker::check_fast(const Json& tree, KnownNodes& next) const {
    auto noted = check_nodes(tree, [&](std::string_view key, const Json& node) {
        return next.try_emplace(key, Known{&node, {}, false}).second;
    });
    if (!noted) return false;
    Figures root;
    return figures_of(tree, next, root);
}

// Recursive over nodes only, whose depth check_fast has bounded.
bool UiTreeChecker::figures_of(const Json& node, KnownNodes& next, Figures& out) const {
    if (!node.is_object()) return false;
    auto key = node.find("key");
    const bool keyed = key != node.end() && key->is_string();
    if (keyed) {
        auto old = known_.find(key->get_ref<const std::string&>());
        if (old != known_.end() && common::json_equal(*old->second.node, node)) {
            out = old->second.figures;
            return true;
        }
    }
    // The node's own members first, so the schema below never reads a value past the limits.
    Figures f{1, 0, 2};
    const Json* children = nullptr;
    std::size_t members = 0;
    for (auto it = node.begin(); it != node.end(); ++it) {
        auto key_bytes = common::compact_string_size(it.key());
        if (!key_bytes) return false;
        f.bytes += *key_bytes + 1 + (members++ ? 1 : 0);
        if (it.key() == "children" && it->is_array()) {
            children = &*it;
            f.values += 1;
            f.height = std::max<std::size_t>(f.height, 1);
            f.bytes += 2;
            continue;
        }
        std::size_t count = 0, height = 0;
        if (!value_figures(*it, count, height)) return false;
        auto bytes = common::compact_size(*it);
        if (!bytes) return false;
        f.values += count;
        f.height = std::max(f.height, height + 1);
        f.bytes += *bytes;
    }
    auto within = [](const Figures& x) {
        return x.values <= kMaxValueCount && x.height <= kMaxValueDepth && x.bytes <= kMaxTreeBytes;
    };
    if (!within(f) || !matches_kind_schema(node) || !chart_matches(node)) return false;
    std::size_t index = 0;
    if (children)
        for (const auto& child : *children) {
            Figures c;
            if (!figures_of(child, next, c)) return false;
            f.values += c.values;
            f.height = std::max(f.height, c.height + 2);
            f.bytes += c.bytes + (index++ ? 1 : 0);
            if (!within(f)) return false;
        }
    if (keyed) next.at(key->get_ref<const std::string&>()) = Known{&node, f, true};
    out = f;
    return true;
}

} // namespace nembra::ui
