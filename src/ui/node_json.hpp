// Lenient reads of a node's JSON for drawing: a member of another type than expected counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace nembra::ui::node_json {

using common::Json;

inline const Json& null() {
    static const Json value;
    return value;
}

inline const Json& empty_array() {
    static const Json value = Json::array();
    return value;
}

inline const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> text(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

inline const Json& array(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    return v && v->is_array() ? *v : empty_array();
}

inline const Json& object_or_null(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    return v ? *v : null();
}

inline bool flag(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    return v && v->is_boolean() && v->get<bool>();
}

// The compact JSON text of a value ("3.5", "true", "\"b\"").
inline std::string json_text(const Json& v) {
    auto written = common::write_compact(v);
    return written ? *written : std::string();
}

} // namespace nembra::ui::node_json
