// Typical catalogue and package documents, shared by the contract tests and benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace nembra::contract::fixtures {

using common::Json;

// Text nested deeper than max_depth also ends up as null. Tests that need deep documents must
// raise the limit, as the 500000-level array does by passing depth + 1.
inline Json parse(std::string_view text, std::size_t max_depth = 128) {
    auto value = common::parse_strict(text, {.max_depth = max_depth});
    if (!value) return Json(); // null: makes a broken fixture fail its test loudly
    return std::move(*value);
}

// A copy of an object with one member set or removed.
inline Json with(Json value, const std::string& key, Json field) {
    value[key] = std::move(field);
    return value;
}

inline Json without(Json value, const std::string& key) {
    // Erasing a key that is not there does nothing, so a misspelt key returns the document
    // unchanged and a test expecting a refusal fails.
    value.erase(key);
    return value;
}

// The summary and the descriptor both use this value because the detail loader requires their
// hashes to match. The letters must be lower case: the artifact schema refuses "A".
inline const std::string sha256_hex = std::string(64, 'a');
// 86 base64 characters and its padding, as a 64-byte signature would be written.
inline const std::string signature_b64 = std::string(85, 'A') + "Q==";

// Id, version, name, summary and category are repeated in summary() and must stay identical there,
// or the unmodified detail fails the identity check.
inline Json manifest() {
    return parse(R"({
      "format_version": "1.0",
      "id": "text-tools",
      "version": "1.2.3",
      "name": "Outils texte",
      "summary": "Compter et transformer du texte.",
      "description": "Compte les mots, les lignes et les caractères d'un texte, et change sa casse.",
      "category": "text",
      "tags": ["texte", "compteur"],
      "seo": {"title": "Outils texte", "description": "Compter les mots d'un texte."},
      "icon_path": "assets/icon.svg",
      "abi_version": "1.0",
      "ui_schema_version": "1.0",
      "permissions": ["clipboard.write", "file.pick"],
      "entrypoint": "module.wasm",
      "min_runtime": "1.0.0"
    })");
}

// The text bound must remain an integer: a record test replaces it with 100000.0 and expects the
// two to differ.
inline Json action(std::string_view id = "count_words") {
    Json a = parse(R"({
      "description": "Count the words of a text.",
      "input_schema": {
        "type": "object",
        "properties": {"text": {"type": "string", "maxLength": 100000}},
        "required": ["text"],
        "additionalProperties": false
      },
      "output_schema": {
        "type": "object",
        "properties": {"words": {"type": "integer", "minimum": 0}, "mode": {"type": "string", "enum": ["a", "b"]}},
        "required": ["words"]
      },
      "permissions": [],
      "side_effect": "none",
      "idempotent": true,
      "timeout_ms": 5000
    })");
    a["id"] = id;
    return a;
}

// Tests rely on this order and count: index 0 is count_words, index 1 is to_upper.
inline Json contract() {
    Json c = parse(R"({"contract_version": "1.0", "tool_id": "text-tools"})");
    c["actions"] = Json::array({action("count_words"), action("to_upper")});
    return c;
}

inline Json descriptor() {
    Json d = parse(R"({"schema_version": 1, "tool_id": "text-tools", "version": "1.2.3", "abi_version": "1.0",
                       "signing_key_id": "release-2026"})");
    d["sha256"] = sha256_hex;
    // The length is 85 + 3 = 88 characters. Sixty-four bytes are 21 groups of three, or 84
    // characters, plus one byte written as two characters and "==".
    d["signature"] = signature_b64;
    return d;
}

// The id is a parameter so that tool_list can build distinct entries from otherwise equal
// summaries.
inline Json summary(std::string_view id = "text-tools") {
    Json s = parse(R"({
      "version": "1.2.3",
      "name": "Outils texte",
      "summary": "Compter et transformer du texte.",
      "category": "text",
      "tags": ["texte", "compteur"],
      "icon_path": "assets/icon.svg",
      "abi_version": "1.0",
      "published_at": 1767225600000
    })");
    s["id"] = id;
    s["sha256"] = sha256_hex;
    return s;
}

// The four parts describe the same tool and version. Changing a shared field in just one of them
// is how the identity tests break the document.
inline Json detail() {
    Json d = Json::object();
    d["tool"] = summary();
    d["manifest"] = manifest();
    d["contract"] = contract();
    d["descriptor"] = descriptor();
    return d;
}

inline Json actions_document() {
    Json d = Json::object();
    d["tool_id"] = "text-tools";
    d["version"] = "1.2.3";
    // The temporary contract lives until the end of the statement, long enough for its actions to
    // be copied out.
    d["actions"] = contract()["actions"];
    return d;
}

// Ids run from "tool-0" to "tool-(count - 1)". A count of 0 still gives an items array, not null,
// because items starts as an array.
inline Json tool_list(std::size_t count) {
    Json items = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        items.push_back(summary("tool-" + std::to_string(i)));
    Json list = Json::object();
    list["items"] = std::move(items);
    list["next_cursor"] = "page-2";
    return list;
}

} // namespace nembra::contract::fixtures
