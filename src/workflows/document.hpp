// The workflow document: typed records, the embedded schema, the typed reader and the digest text.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace nembra::workflows {

using common::Json;

struct Binding {
    struct Literal {
        Json value;
    };
    struct Source {
        std::string from_node;
        std::string source_pointer;
    };
    std::variant<Literal, Source> form;

    bool is_literal() const { return std::holds_alternative<Literal>(form); }
    const Literal* literal() const { return std::get_if<Literal>(&form); }
    const Source* source() const { return std::get_if<Source>(&form); }
};

struct Node {
    std::string id;
    std::string action_ref;
    // Target pointer -> binding, in ascending byte order of the pointers.
    std::map<std::string, Binding> input_bindings;
    bool requires_confirmation = false;
};

struct Edge {
    std::string from;
    std::string to;
};

struct Workflow {
    std::string workflow_version;
    std::string id;
    std::string name;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

// The embedded JSON Schema (draft 2020-12) of workflow documents.
std::string_view workflow_schema();

struct WorkflowReadError {
    std::string message;
};

struct WorkflowTextError {
    std::string message;
};

// Parses workflow text as its readers must: strict JSON where a key repeated inside one object keeps its
// last occurrence.
std::expected<Json, WorkflowTextError> parse_workflow_text(std::string_view text);

// Reads the typed workflow. Records come as objects with exactly their fields or as arrays of their
// field values; a binding is a literal when it has "value", else a source when it has string
// "from_node" and "source_pointer". The value is consumed.
std::expected<Workflow, WorkflowReadError> workflow_from_value(Json value);

// "[" workflow "," [fingerprints...] "]" in the engine's compact form; records keep declared order.
std::expected<std::string, std::string> write_digest_text(const Workflow& workflow,
                                                          const std::vector<std::string>& fingerprints);

} // namespace nembra::workflows
