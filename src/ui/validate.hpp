// Checks of a UI tree from a tool, in a fixed order; nothing reaches the renderer without them.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "common/json.hpp"

namespace nembra::ui {

enum class UiTreeError { Limit, Schema, DuplicateKey, ChartMismatch };

inline constexpr std::size_t kMaxValueDepth = 128;
inline constexpr std::size_t kMaxValueCount = 1'048'576;
inline constexpr std::size_t kMaxNodeDepth = 32;
inline constexpr std::size_t kMaxNodeCount = 2000;
inline constexpr std::size_t kMaxTreeBytes = 1'048'576;

// Value limits, node limits and key uniqueness, compact size, schema, chart shapes: the first failure
// is the answer. Reads the tree where it lies.
std::expected<void, UiTreeError> check_ui_tree(const common::Json& tree);

// check_ui_tree for a tree handed over: on success it comes back unchanged.
std::expected<common::Json, UiTreeError> validate_ui_tree(common::Json tree);

// check_ui_tree for the trees one tool sends in turn, most of them the last one with a few nodes changed. A
// node equal to the node of the same key in the last tree that passed keeps that node's verdict and
// figures (its values, their depth below it, its compact size), so such a tree costs a walk of its nodes,
// one comparison per unchanged subtree and the full checks of the changed nodes only. The answers are
// check_ui_tree's: when any check fails, the whole tree is checked again by it for the error it gives.
class UiTreeChecker {
public:
    std::expected<void, UiTreeError> check(std::shared_ptr<const common::Json> tree);

private:
    struct Figures {
        std::size_t values = 0; // every value of the subtree, the node included
        std::size_t height = 0; // depth of its deepest value below the node
        std::size_t bytes = 0;  // compact size
    };
    struct Known {
        const common::Json* node = nullptr;
        Figures figures;
        bool checked = false; // figures found in this check, not taken from the last tree
    };
    using KnownNodes = std::unordered_map<std::string_view, Known>;

    bool check_fast(const common::Json& tree, KnownNodes& next) const;
    bool figures_of(const common::Json& node, KnownNodes& next, Figures& out) const;

    // The last tree that passed, and its keyed nodes: the keys are views into that tree.
    std::shared_ptr<const common::Json> tree_;
    KnownNodes known_;
};

} // namespace nembra::ui
