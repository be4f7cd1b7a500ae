// Checks of a UI tree from a tool, in a fixed order; nothing reaches the renderer without them.
#pragma once

#include <cstddef>
#include <expected>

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

} // namespace nembra::ui
