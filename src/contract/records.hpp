// The manifest, contract and action records of a tool package, read from and written to JSON values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace nembra::contract {

using common::Json;

// Why a record could not be read. No caller shows it; validators and loaders report their own texts.
using ReadError = common::JsonError;

struct Seo {
    std::string title;
    std::string description;
    friend bool operator==(const Seo&, const Seo&) = default;
};

struct Manifest {
    std::string format_version;
    std::string id;
    std::string version;
    std::string name;
    std::string summary;
    std::string description;
    std::string category;
    std::vector<std::string> tags;
    Seo seo;
    std::string icon_path;
    std::string abi_version;
    std::string ui_schema_version;
    std::vector<std::string> permissions;
    std::string entrypoint;
    std::string min_runtime;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Action {
    std::string id;
    std::string description;
    Json input_schema;
    Json output_schema;
    std::vector<std::string> permissions;
    std::string side_effect;
    bool idempotent = false;
    std::uint32_t timeout_ms = 0;
    // Schemas compare by JSON kind: an integer bound never equals the same bound written as 10.0.
    friend bool operator==(const Action& a, const Action& b);
};

struct Contract {
    std::string contract_version;
    std::string tool_id;
    std::vector<Action> actions;
    friend bool operator==(const Contract&, const Contract&) = default;
};

// The first action, in contract order, with this id; nullptr when none has it.
const Action* find_action(const std::vector<Action>& actions, std::string_view id);

// Readers: the value must be an object with exactly the record's keys, each of its one JSON type.
// The rvalue overloads move strings and schema values out of the value.
std::expected<Manifest, ReadError> manifest_from_value(const Json& value);
std::expected<Manifest, ReadError> manifest_from_value(Json&& value);
std::expected<Seo, ReadError> seo_from_value(const Json& value);
std::expected<Seo, ReadError> seo_from_value(Json&& value);
std::expected<Contract, ReadError> contract_from_value(const Json& value);
std::expected<Contract, ReadError> contract_from_value(Json&& value);
std::expected<Action, ReadError> action_from_value(const Json& value);
std::expected<Action, ReadError> action_from_value(Json&& value);

// Writers: every field, keys sorted (Json objects keep their keys in byte order).
Json manifest_to_value(const Manifest& manifest);
Json seo_to_value(const Seo& seo);
Json contract_to_value(const Contract& contract);
Json action_to_value(const Action& action);

} // namespace nembra::contract
