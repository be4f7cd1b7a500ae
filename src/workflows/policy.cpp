/*
 * Maps permission names to values and back through one table, using a name's position as the
 * value's number, so the table's order must match that numbering.
 */
#include "workflows/policy.hpp"

#include <array>

namespace nembra::workflows {
namespace {

constexpr std::array<std::string_view, 7> permission_names{"file.pick",      "file.read",     "file.save",
                                                           "storage.read",   "storage.write", "network.fetch",
                                                           "clipboard.write"};

} // namespace

std::optional<Permission> parse_permission(std::string_view name) {
    for (std::size_t i = 0; i < permission_names.size(); ++i)
        if (permission_names[i] == name) return static_cast<Permission>(i);
    return std::nullopt;
}

std::string_view permission_name(Permission permission) {
    auto i = static_cast<std::size_t>(permission);
    // A value beyond the table gives an empty view instead of reading out of range.
    return i < permission_names.size() ? permission_names[i] : std::string_view{};
}

} // namespace nembra::workflows
