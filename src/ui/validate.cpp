#include "ui/validate.hpp"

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

// Every value, the root at depth 0; explicit stack so hostile nesting cannot exhaust the call stack.
bool within_value_limits(const Json& root) {
    std::vector<Entry> stack{{&root, 0}};
    std::size_t count = 0;
    while (!stack.empty()) {
        auto [value, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxValueDepth || ++count > kMaxValueCount) return false;
        if (value->is_array() || value->is_object())
            for (const auto& element : *value)
                stack.push_back({&element, depth + 1});
    }
    return true;
}

const Json* children_of(const Json& node) {
    if (!node.is_object()) return nullptr;
    auto it = node.find("children");
    return it != node.end() && it->is_array() ? &*it : nullptr;
}

// Depth first, last child first: this order decides whether a repeated key or a node limit is reported.
std::expected<void, UiTreeError> check_nodes(const Json& root) {
    std::vector<Entry> stack{{&root, 0}};
    std::unordered_set<std::string_view> keys;
    std::size_t count = 0;
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxNodeDepth || ++count > kMaxNodeCount) return std::unexpected(UiTreeError::Limit);
        if (node->is_object()) {
            auto key = node->find("key");
            if (key != node->end() && key->is_string() &&
                !keys.insert(key->get_ref<const std::string&>()).second)
                return std::unexpected(UiTreeError::DuplicateKey);
        }
        if (const Json* children = children_of(*node))
            for (const auto& child : *children)
                stack.push_back({&child, depth + 1});
    }
    return {};
}

bool charts_match(const Json& root) {
    std::vector<const Json*> stack{&root};
    while (!stack.empty()) {
        const Json* node = stack.back();
        stack.pop_back();
        if (node->is_object() && node->value("type", Json()) == "svg-chart") {
            const Json& props = (*node)["props"];
            const std::size_t labels = props["labels"].size();
            for (const auto& series : props["series"])
                if (series["values"].size() != labels) return false;
        }
        if (const Json* children = children_of(*node))
            for (const auto& child : *children)
                stack.push_back(&child);
    }
    return true;
}

} // namespace

std::expected<void, UiTreeError> check_ui_tree(const Json& tree) {
    if (!within_value_limits(tree)) return std::unexpected(UiTreeError::Limit);
    TRY(check_nodes(tree));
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
