// The capability kinds a tool can declare and ask for, in code order: the one table from which every
// layer takes a kind's name, whether it needs a fresh user gesture, whether its effect is final and what
// its requests are about. Adding a kind starts here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nembra::core {

// What one request is about (the capability layer's request scope kinds, in this order).
enum class ScopeKind : std::uint8_t { Handle, FileDialog, StorageKey, NetworkUrl, Clipboard };

struct PermissionKind {
    std::string_view name;
    bool needs_activation; // each use needs a fresh user gesture
    bool side_effect;      // once it ran, its effect cannot be taken back
    ScopeKind scope;
};

// The index is the permission's code wherever a permission is stored or compared.
inline constexpr std::array<PermissionKind, 7> permission_kinds = {{
    {"file.pick", true, false, ScopeKind::FileDialog},
    {"file.read", false, false, ScopeKind::Handle},
    {"file.save", true, true, ScopeKind::FileDialog},
    {"storage.read", false, false, ScopeKind::StorageKey},
    {"storage.write", false, true, ScopeKind::StorageKey},
    {"network.fetch", false, false, ScopeKind::NetworkUrl},
    {"clipboard.write", true, true, ScopeKind::Clipboard},
}};

// The code of a permission name, compared byte for byte (no trimming, case-sensitive); nothing for any
// other text.
constexpr std::optional<std::uint8_t> permission_code(std::string_view name) {
    for (std::size_t i = 0; i < permission_kinds.size(); ++i)
        if (permission_kinds[i].name == name) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

// The kind of a name, or null.
constexpr const PermissionKind* permission_kind(std::string_view name) {
    auto code = permission_code(name);
    return code ? &permission_kinds[*code] : nullptr;
}

// Texts keyed by permission code, one for each kind (a label table of the interface).
using PermissionTexts = std::array<std::string_view, permission_kinds.size()>;

// Whether every kind has its text: label tables assert it, so a new kind cannot go without one.
constexpr bool has_every_kind(const PermissionTexts& texts) {
    for (auto text : texts)
        if (text.empty()) return false;
    return true;
}

// The text of a permission name's kind, or `other` for any other text.
constexpr std::string_view permission_text(const PermissionTexts& texts, std::string_view name,
                                           std::string_view other) {
    auto code = permission_code(name);
    return code ? texts[*code] : other;
}

} // namespace nembra::core
