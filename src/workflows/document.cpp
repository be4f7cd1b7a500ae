/*
 * Turns workflow text into a Workflow in two steps and writes a Workflow back as the text its
 * digest is taken from. parse_workflow_text yields a JSON value; workflow_from_value consumes it,
 * moving strings and literals out, and stops at the first field of the wrong shape. Only shapes
 * are checked here: whether an edge names an existing node is not looked at. write_digest_text
 * joins the workflow with the action fingerprints, so a change in either changes the text.
 */
#include "workflows/document.hpp"

#include <array>

#include "common/record.hpp"
#include "common/try.hpp"
#include "workflows/digest_writer.hpp"
#include "workflows/texts.hpp"

namespace nembra::workflows {

namespace embedded {
// workflow.schema.json, compiled in.
extern const std::string_view workflow_schema;
} // namespace embedded

namespace {

using Fail = std::unexpected<WorkflowReadError>;

Fail fail(std::string message) {
    return Fail(WorkflowReadError{std::move(message)});
}

// workflow_from_value pairs the first three names by position with members of Workflow, so they
// cannot be reordered here alone.
constexpr std::array<common::FieldSpec, 5> workflow_fields{
    {{"workflow_version"}, {"id"}, {"name"}, {"nodes"}, {"edges"}}};
constexpr std::array<common::FieldSpec, 4> node_fields{
    {{"id"}, {"action_ref"}, {"input_bindings"}, {"requires_confirmation"}}};
constexpr std::array<common::FieldSpec, 2> edge_fields{{{"from"}, {"to"}}};

constexpr common::RecordForm record_form{.allow_array = true};

// The reader owns the value (Fields::consume), so strings are moved out of it.
std::expected<std::string, WorkflowReadError> read_string(Json* field, std::string_view name) {
    // The type is tested first because get_ref throws on a mismatch, while this reader reports bad
    // input through its return value.
    if (!field->is_string()) return fail("invalid type for `" + std::string(name) + "`: expected a string");
    return std::move(field->get_ref<std::string&>());
}

std::expected<Binding, WorkflowReadError> read_binding(Json& value) {
    if (!value.is_object()) return fail(std::string(text::binding_no_variant));
    auto& object = value.get_ref<Json::object_t&>();
    // The literal form is tried first and the mere presence of "value" decides it, even when it is
    // null: {"value": null, "from_node": "a"} becomes a null literal and "from_node" is ignored.
    if (auto it = object.find("value"); it != object.end())
        return Binding{Binding::Literal{std::move(it->second)}};
    auto from = object.find("from_node");
    auto pointer = object.find("source_pointer");
    // Both members are checked before either is moved, and a source with one missing or not a
    // string gets the same message as a binding of neither form.
    if (from != object.end() && pointer != object.end() && from->second.is_string() &&
        pointer->second.is_string())
        return Binding{Binding::Source{std::move(from->second.get_ref<std::string&>()),
                                       std::move(pointer->second.get_ref<std::string&>())}};
    return fail(std::string(text::binding_no_variant));
}

std::expected<Node, WorkflowReadError> read_node(Json& value) {
    auto fields = common::Fields::consume(value, node_fields, record_form);
    if (!fields) return fail("node: " + fields.error().message);
    Node node;
    node.id = TRY(read_string(fields->take("id"), "id"));
    node.action_ref = TRY(read_string(fields->take("action_ref"), "action_ref"));
    Json& bindings = *fields->take("input_bindings");
    if (!bindings.is_object()) return fail("invalid type for `input_bindings`: expected a map");
    // The object is walked by mutable reference so that read_binding can move literals and strings
    // out of it; the keys are copied.
    for (auto& [key, item] : bindings.get_ref<Json::object_t&>()) {
        node.input_bindings.emplace(key, TRY(read_binding(item)));
    }
    const Json* confirm = fields->get("requires_confirmation");
    if (!confirm->is_boolean()) return fail("invalid type for `requires_confirmation`: expected a boolean");
    node.requires_confirmation = confirm->get<bool>();
    return node;
}

std::expected<Edge, WorkflowReadError> read_edge(Json& value) {
    auto fields = common::Fields::consume(value, edge_fields, record_form);
    if (!fields) return fail("edge: " + fields.error().message);
    std::string from = TRY(read_string(fields->take("from"), "from"));
    auto to = TRY(read_string(fields->take("to"), "to"));
    return Edge{std::move(from), std::move(to)};
}

void put_member_name(std::string& out, std::string_view name) {
    common::append_json_string(out, name);
    out += ':';
}

} // namespace

std::string_view workflow_schema() {
    return embedded::workflow_schema;
}

std::expected<Json, WorkflowTextError> parse_workflow_text(std::string_view text) {
    common::ReadOptions options;
    // A repeated key keeps its last value instead of failing, unlike in the last-run record, which
    // is read without this option.
    options.last_duplicate_wins = true;
    auto value = common::parse_strict(text, options);
    if (!value) return std::unexpected(WorkflowTextError{value.error().message});
    return std::move(*value);
}

// Takes the value by copy or move because reading empties it; a caller that still needs the JSON
// must pass a copy.
std::expected<Workflow, WorkflowReadError> workflow_from_value(Json value) {
    auto fields = common::Fields::consume(value, workflow_fields, record_form);
    if (!fields) return fail("workflow: " + fields.error().message);
    Workflow workflow;
    // Same order as the start of workflow_fields: at i = 1 the field "id" goes into workflow.id.
    std::string* texts[] = {&workflow.workflow_version, &workflow.id, &workflow.name};
    for (std::size_t i = 0; i < 3; ++i)
        *texts[i] = TRY(read_string(fields->take(workflow_fields[i].name), workflow_fields[i].name));
    Json& nodes = *fields->take("nodes");
    if (!nodes.is_array()) return fail("invalid type for `nodes`: expected a sequence");
    // Nodes are read before edges, so when both hold a mistake the one in the nodes is reported.
    // Both lists keep their input order, which the digest text then follows.
    for (Json& item : nodes)
        workflow.nodes.push_back(TRY(read_node(item)));
    Json& edges = *fields->take("edges");
    if (!edges.is_array()) return fail("invalid type for `edges`: expected a sequence");
    for (Json& item : edges)
        workflow.edges.push_back(TRY(read_edge(item)));
    return workflow;
}

// The result is one array of two parts, with no white space. A workflow without nodes or edges and
// with one fingerprint "ff" gives
// [{"workflow_version":"1","id":"a","name":"b","nodes":[],"edges":[]},["ff"]]. The text is meant
// for hashing, so member order and punctuation are part of its meaning.
std::expected<std::string, std::string> write_digest_text(const Workflow& workflow,
                                                          const std::vector<std::string>& fingerprints) {
    std::string out = "[{";
    put_member_name(out, "workflow_version");
    common::append_json_string(out, workflow.workflow_version);
    out += ',';
    put_member_name(out, "id");
    common::append_json_string(out, workflow.id);
    out += ',';
    put_member_name(out, "name");
    common::append_json_string(out, workflow.name);
    out += ',';
    put_member_name(out, "nodes");
    out += '[';
    for (std::size_t n = 0; n < workflow.nodes.size(); ++n) {
        const Node& node = workflow.nodes[n];
        if (n) out += ',';
        out += '{';
        put_member_name(out, "id");
        common::append_json_string(out, node.id);
        out += ',';
        put_member_name(out, "action_ref");
        common::append_json_string(out, node.action_ref);
        out += ',';
        put_member_name(out, "input_bindings");
        out += '{';
        bool first = true;
        for (const auto& [key, binding] : node.input_bindings) {
            if (!first) out += ',';
            first = false;
            put_member_name(out, key);
            out += '{';
            if (const auto* literal = binding.literal()) {
                put_member_name(out, "value");
                // A literal is the one part whose failure is reported, for instance when it is
                // nested too deeply. The partial text in out is then discarded.
                if (auto r = append_digest_json(out, literal->value); !r)
                    return std::unexpected(r.error().message);
            } else {
                // read_binding builds only literals and sources, so a binding that is not a
                // literal is taken to be a source and the pointer is used without a test.
                const auto* source = binding.source();
                put_member_name(out, "from_node");
                common::append_json_string(out, source->from_node);
                out += ',';
                put_member_name(out, "source_pointer");
                common::append_json_string(out, source->source_pointer);
            }
            out += '}';
        }
        out += "},";
        put_member_name(out, "requires_confirmation");
        out += node.requires_confirmation ? "true" : "false";
        out += '}';
    }
    out += "],";
    put_member_name(out, "edges");
    out += '[';
    for (std::size_t e = 0; e < workflow.edges.size(); ++e) {
        if (e) out += ',';
        out += '{';
        put_member_name(out, "from");
        common::append_json_string(out, workflow.edges[e].from);
        out += ',';
        put_member_name(out, "to");
        common::append_json_string(out, workflow.edges[e].to);
        out += '}';
    }
    // Closes the edges and the workflow object, then opens the fingerprint list. The list is
    // written even when empty, as [], so the outer array keeps two elements.
    out += "]},[";
    // Fingerprints go out in the order given, so the caller must pass them in the same order each
    // time to get the same text.
    for (std::size_t f = 0; f < fingerprints.size(); ++f) {
        if (f) out += ',';
        common::append_json_string(out, fingerprints[f]);
    }
    out += "]]";
    return out;
}

} // namespace nembra::workflows
