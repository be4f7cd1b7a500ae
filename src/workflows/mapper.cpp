/*
 * Moves values between workflow steps along JSON pointers and checks beforehand that the schemas
 * allow it. check_bindings works without real data: for each node it assembles a sample input from
 * literals and from values generated out of the source nodes' output schemas, then validates it
 * against the input schema. build_step_input does the same assembly at run time from stored
 * outputs. Both place values through place_at_pointer, where the input schema decides which
 * containers are created, and both stop at the first failure.
 */
#include "workflows/mapper.hpp"

#include <cmath>
#include <limits>

#include "common/schema.hpp"
#include "common/try.hpp"
#include "workflows/digest_writer.hpp"

namespace nembra::workflows {
namespace {

using Fail = std::unexpected<WorkflowCode>;

// Stands in for an absent subschema or keyword. Lookups on it find nothing, so sampling it gives
// TypeMismatch, while two absent types compare as equal.
const Json& null_json() {
    static const Json null_value;
    return null_value;
}

// A keyword read by object lookup: nothing when the schema is not an object or lacks the key.
const Json* keyword(const Json& schema, std::string_view name) {
    if (!schema.is_object()) return nullptr;
    auto it = schema.find(name);
    return it == schema.end() ? nullptr : &*it;
}

const Json& keyword_or_null(const Json& schema, std::string_view name) {
    const Json* k = keyword(schema, name);
    return k ? *k : null_json();
}

// True only for a single type name; a schema whose "type" is a list matches none, so the pointer
// walks cannot descend into it.
bool type_is(const Json& schema, std::string_view type) {
    const Json* t = keyword(schema, "type");
    return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

// A missing "additionalProperties", or one given as a schema, is not false and therefore counts as
// open.
bool is_false(const Json* value) {
    return value && value->is_boolean() && !value->get<bool>();
}

// "minLength"/"minItems" held as a non-negative integer; 0 otherwise.
std::uint64_t non_negative_integer(const Json& schema, std::string_view name) {
    const Json* k = keyword(schema, name);
    if (!k) return 0;
    // Read first because is_number_integer also holds for unsigned values, and one above the int64
    // range would turn negative below. A float such as 3.0 falls through to 0.
    if (k->is_number_unsigned()) return k->get<std::uint64_t>();
    if (k->is_number_integer() && k->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(k->get<std::int64_t>());
    return 0;
}

bool is_prefix(const Tokens& a, const Tokens& b) {
    if (a.size() > b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Compares s, the schema of what is delivered, with t, the schema of what is accepted. Only enum,
// type, the six bounds, properties, required, additionalProperties and items count; other keywords
// matter only where an enum's items are validated against t.
bool compatible(const Json& s, const Json& t, std::size_t depth) {
    if (depth > compatible_max_depth) return false;
    // The enum lists what s can deliver, so each item is validated against t directly and the
    // keyword comparison is skipped.
    if (const Json* e = keyword(s, "enum"); e && e->is_array()) {
        for (const Json& item : *e)
            if (!validate_value(t, item)) return false;
        return true;
    }
    const Json& s_type = keyword_or_null(s, "type");
    const Json& t_type = keyword_or_null(t, "type");
    // Integer into number is the one widening; number into integer is refused.
    if (!common::json_equal(s_type, t_type) && !(type_is(s, "integer") && type_is(t, "number"))) return false;
    if (keyword(t, "enum")) return false;
    struct Bound {
        std::string_view name;
        bool at_least;
    };
    static constexpr Bound bounds[] = {{"minimum", true},    {"maximum", false}, {"minLength", true},
                                       {"maxLength", false}, {"minItems", true}, {"maxItems", false}};
    // A numeric bound on t needs one at least as tight on s: for a minimum of 5 on t, 7 on s
    // passes, while 3 or no minimum is refused.
    for (const auto& b : bounds) {
        const Json* tv = keyword(t, b.name);
        if (!tv || !tv->is_number()) continue;
        const Json* sv = keyword(s, b.name);
        if (!sv || !sv->is_number()) return false;
        double sd = sv->get<double>(), td = tv->get<double>();
        if (b.at_least ? !(sd >= td) : !(sd <= td)) return false;
    }
    if (type_is(s, "object")) {
        static const Json empty = Json::object();
        const Json* sp = keyword(s, "properties");
        const Json* tp = keyword(t, "properties");
        const Json& s_props = sp && sp->is_object() ? *sp : empty;
        const Json& t_props = tp && tp->is_object() ? *tp : empty;
        const Json* t_additional = keyword(t, "additionalProperties");
        // A name required by t must be required by s too, since a property that s merely allows
        // could be absent. Both must also describe it under "properties".
        if (const Json* t_required = keyword(t, "required"); t_required && t_required->is_array()) {
            const Json* s_required = keyword(s, "required");
            for (const Json& name : *t_required) {
                if (!name.is_string()) return false;
                if (!s_required || !s_required->is_array()) return false;
                bool found = false;
                for (const Json& r : *s_required)
                    if (r.is_string() && r == name) found = true;
                if (!found) return false;
                const auto& key = name.get_ref<const std::string&>();
                auto si = s_props.find(key);
                auto ti = t_props.find(key);
                if (si == s_props.end() || ti == t_props.end()) return false;
                if (!compatible(*si, *ti, depth + 1)) return false;
            }
        }
        // Optional properties count as well because they may be present in the delivered value;
        // one that t does not describe is refused when t is closed.
        for (auto it = s_props.begin(); it != s_props.end(); ++it) {
            auto ti = t_props.find(it.key());
            if (ti != t_props.end()) {
                if (!compatible(it.value(), *ti, depth + 1)) return false;
            } else if (is_false(t_additional)) {
                return false;
            }
        }
        // An open s may deliver properties it does not describe. A closed t would reject them, and
        // one that only t describes could arrive with unsuitable content, so both cases are
        // refused.
        if (!is_false(keyword(s, "additionalProperties"))) {
            if (is_false(t_additional)) return false;
            for (auto it = t_props.begin(); it != t_props.end(); ++it)
                if (!s_props.contains(it.key())) return false;
        }
        return true;
    }
    if (type_is(s, "array"))
        return compatible(keyword_or_null(s, "items"), keyword_or_null(t, "items"), depth + 1);
    return true;
}

// Adds before comparing, so once a limit is crossed the budget stays overspent and the whole
// nested sample fails.
bool spend(SampleBudget& budget, std::size_t values, std::size_t bytes) {
    budget.values += values;
    budget.bytes += bytes;
    return budget.values <= sample_budget_values && budget.bytes <= sample_budget_bytes;
}

} // namespace

// Splits and unescapes in one pass, which keeps an escaped slash inside its token: "/a~1b/c" gives
// "a/b" and "c". An empty pointer gives no tokens and means the whole value; "/" gives one empty
// token.
std::expected<Tokens, WorkflowCode> parse_pointer(std::string_view pointer) {
    if (pointer.size() > pointer_max_bytes) return Fail(WorkflowCode::InvalidPointer);
    Tokens tokens;
    if (pointer.empty()) return tokens;
    if (pointer.front() != '/') return Fail(WorkflowCode::InvalidPointer);
    std::string current;
    // Runs one past the end so that the last token is pushed by the same branch; the end test must
    // come before the read of pointer[i].
    for (std::size_t i = 1; i <= pointer.size(); ++i) {
        if (i == pointer.size() || pointer[i] == '/') {
            tokens.push_back(std::move(current));
            current.clear();
            continue;
        }
        char c = pointer[i];
        if (c == '~') {
            if (i + 1 >= pointer.size()) return Fail(WorkflowCode::InvalidPointer);
            char next = pointer[i + 1];
            if (next == '0')
                current += '~';
            else if (next == '1')
                current += '/';
            else
                return Fail(WorkflowCode::InvalidPointer);
            // Skips the escape's second character, so "~01" becomes "~1" and not "/".
            ++i;
        } else {
            current += c;
        }
    }
    return tokens;
}

// The three-digit limit also bounds how many nulls place_at_pointer can append to reach an index.
std::optional<std::size_t> array_index(std::string_view token) {
    if (token.empty() || token.size() > 3) return std::nullopt;
    if (token.size() > 1 && token.front() == '0') return std::nullopt;
    std::size_t index = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index;
}

// Follows "properties" for objects and "items" for arrays. An undeclared property is
// InvalidPointer even in an open object, and an index is checked for form only, not against
// minItems or maxItems. The result points into schema, which must outlive it.
std::expected<const Json*, WorkflowCode> schema_at_pointer(const Json& schema, const Tokens& tokens) {
    const Json* current = &schema;
    for (const auto& token : tokens) {
        if (type_is(*current, "object")) {
            const Json* props = keyword(*current, "properties");
            if (!props || !props->is_object()) return Fail(WorkflowCode::InvalidPointer);
            auto it = props->find(token);
            if (it == props->end()) return Fail(WorkflowCode::InvalidPointer);
            current = &*it;
        } else if (type_is(*current, "array")) {
            if (!array_index(token)) return Fail(WorkflowCode::InvalidPointer);
            const Json* items = keyword(*current, "items");
            if (!items) return Fail(WorkflowCode::InvalidPointer);
            current = items;
        } else {
            return Fail(WorkflowCode::InvalidPointer);
        }
    }
    return current;
}

// Walks target and schema in step, so the schema and not the token's look picks the container: "0"
// under an object is a key.
std::expected<void, WorkflowCode> place_at_pointer(Json& target, const Json& schema, const Tokens& tokens,
                                                   Json value) {
    Json* current = &target;
    const Json* current_schema = &schema;
    for (const auto& token : tokens) {
        if (type_is(*current_schema, "object")) {
            // Turns a null from a fresh member or array padding into an object. Other content
            // would be lost too, which is why check_bindings refuses overlapping keys.
            if (!current->is_object()) *current = Json::object();
            const Json* props = keyword(*current_schema, "properties");
            if (!props || !props->is_object()) return Fail(WorkflowCode::InvalidPointer);
            auto it = props->find(token);
            if (it == props->end()) return Fail(WorkflowCode::InvalidPointer);
            current = &(*current)[token];
            current_schema = &*it;
        } else if (type_is(*current_schema, "array")) {
            if (!current->is_array()) *current = Json::array();
            auto index = array_index(token);
            if (!index) return Fail(WorkflowCode::InvalidPointer);
            // Index 2 in an empty array gives [null, null, value]. The element pointer is taken
            // only after growth, which may move the elements.
            while (current->size() <= *index)
                current->push_back(nullptr);
            current = &(*current)[*index];
            current_schema = &keyword_or_null(*current_schema, "items");
        } else {
            return Fail(WorkflowCode::InvalidPointer);
        }
    }
    *current = std::move(value);
    return {};
}

bool schema_compatible(const Json& source, const Json& target) {
    return compatible(source, target, 0);
}

std::expected<Json, WorkflowCode> sample_from_schema(const Json& schema, std::size_t depth) {
    SampleBudget budget;
    return sample_from_schema(schema, depth, budget);
}

// Builds one value from the schema, giving objects only their required properties. The budget is
// shared through the recursion: an array of 1000 arrays of 1000 items passes each item limit, but
// its 1000000 values exceed the total and end in Limit.
std::expected<Json, WorkflowCode> sample_from_schema(const Json& schema, std::size_t depth,
                                                     SampleBudget& budget) {
    if (depth > sample_max_depth) return Fail(WorkflowCode::Limit);
    if (!spend(budget, 1, 0)) return Fail(WorkflowCode::Limit);
    if (const Json* e = keyword(schema, "enum"); e && e->is_array() && !e->empty()) return (*e)[0];
    const Json* type = keyword(schema, "type");
    if (!type || !type->is_string()) return Fail(WorkflowCode::TypeMismatch);
    const auto& name = type->get_ref<const std::string&>();
    if (name == "null") return Json(nullptr);
    if (name == "boolean") return Json(false);
    if (name == "string") {
        auto n = non_negative_integer(schema, "minLength");
        // Both limits are checked before the string is allocated.
        if (n > sample_max_length) return Fail(WorkflowCode::Limit);
        if (!spend(budget, 0, static_cast<std::size_t>(n))) return Fail(WorkflowCode::Limit);
        return Json(std::string(static_cast<std::size_t>(n), 'x'));
    }
    if (name == "number" || name == "integer") {
        const Json* min = keyword(schema, "minimum");
        const Json* max = keyword(schema, "maximum");
        // Takes the minimum, raised to at least 0 and capped by the maximum: minimum 3 gives 3,
        // minimum -5 alone gives 0, and maximum -2 alone gives -2.
        double lo = min && min->is_number() ? min->get<double>() : 0.0;
        if (lo < 0) lo = 0;
        double hi = max && max->is_number() ? max->get<double>() : sample_default_maximum;
        double c = lo < hi ? lo : hi;
        if (name == "number") return Json(c);
        // Between 2.1 and 2.9 this rounds up to 3, above the floor of 2, so no integer fits.
        double up = std::ceil(c);
        if (up > std::floor(hi)) return Fail(WorkflowCode::TypeMismatch);
        // As a double this is 2^63, one more than the largest int64. Casting an out-of-range
        // double is undefined, so both ends are clamped first.
        constexpr double top = 9223372036854775807.0;
        std::int64_t integer = up >= top ? std::numeric_limits<std::int64_t>::max()
                               : up <= static_cast<double>(std::numeric_limits<std::int64_t>::min())
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : static_cast<std::int64_t>(up);
        return Json(integer);
    }
    if (name == "array") {
        auto n = non_negative_integer(schema, "minItems");
        if (n > sample_max_items) return Fail(WorkflowCode::Limit);
        Json out = Json::array();
        // Without "items" a positive minItems fails with TypeMismatch, while 0 still gives an
        // empty array.
        const Json& items = keyword_or_null(schema, "items");
        for (std::uint64_t i = 0; i < n; ++i) {
            auto item = sample_from_schema(items, depth + 1, budget);
            if (!item) return Fail(item.error());
            out.push_back(std::move(*item));
        }
        return out;
    }
    if (name == "object") {
        Json out = Json::object();
        const Json* required = keyword(schema, "required");
        if (!required || !required->is_array()) return out;
        const Json* props = keyword(schema, "properties");
        for (const Json& member : *required) {
            if (!member.is_string()) return Fail(WorkflowCode::TypeMismatch);
            const auto& key = member.get_ref<const std::string&>();
            if (out.contains(key)) continue;
            const Json* entry = nullptr;
            if (props && props->is_object())
                if (auto it = props->find(key); it != props->end()) entry = &*it;
            auto value = sample_from_schema(entry ? *entry : null_json(), depth + 1, budget);
            if (!value) return Fail(value.error());
            out[key] = std::move(*value);
        }
        return out;
    }
    return Fail(WorkflowCode::TypeMismatch);
}

bool validate_value(const Json& schema, const Json& value) {
    auto compiled = common::CompiledSchema::compile(schema);
    return compiled && compiled->is_valid(value);
}

// The actions are indexed by node position without a bounds check, so there must be one for each
// node. Edges are not consulted here.
std::expected<void, WorkflowCode> check_bindings(const Workflow& workflow,
                                                 const std::vector<ValidatedAction>& actions) {
    for (std::size_t i = 0; i < workflow.nodes.size(); ++i) {
        const Node& node = workflow.nodes[i];
        const Json& input_schema = actions[i].action.input_schema;
        std::vector<Tokens> keys;
        for (const auto& [key, binding] : node.input_bindings)
            keys.push_back(TRY(parse_pointer(key)));
        // With targets such as "/a" and "/a/b" one binding would overwrite the other. The empty
        // pointer is thus possible only as a node's sole binding.
        for (std::size_t a = 0; a < keys.size(); ++a)
            for (std::size_t b = 0; b < keys.size(); ++b)
                if (a != b && is_prefix(keys[a], keys[b])) return Fail(WorkflowCode::InvalidPointer);
        Json sample = type_is(input_schema, "object") ? Json::object() : Json();
        std::size_t k = 0;
        for (const auto& [key, binding] : node.input_bindings) {
            const Tokens& tokens = keys[k++];
            const Json* target = TRY(schema_at_pointer(input_schema, tokens));
            Json value;
            if (const auto* literal = binding.literal()) {
                // Checked here so that a bad literal is reported as TypeMismatch; the final check
                // of the sample reports MissingInput.
                if (!validate_value(*target, literal->value)) return Fail(WorkflowCode::TypeMismatch);
                value = literal->value;
            } else {
                const auto* source = binding.source();
                std::size_t from = workflow.nodes.size();
                for (std::size_t n = 0; n < workflow.nodes.size(); ++n)
                    if (workflow.nodes[n].id == source->from_node) {
                        from = n;
                        break;
                    }
                if (from == workflow.nodes.size()) return Fail(WorkflowCode::MissingInput);
                const Tokens source_tokens = TRY(parse_pointer(source->source_pointer));
                const Json* s = TRY(schema_at_pointer(actions[from].action.output_schema, source_tokens));
                if (!schema_compatible(*s, *target)) return Fail(WorkflowCode::TypeMismatch);
                value = TRY(sample_from_schema(*s, 0));
            }
            TRY(place_at_pointer(sample, input_schema, tokens, std::move(value)));
        }
        // Finds what no single binding shows, such as a required property that none of them fills.
        if (!validate_value(input_schema, sample)) return Fail(WorkflowCode::MissingInput);
    }
    return {};
}

// Walks real data without a schema, so each value's own kind decides how a token is read. A found
// JSON null gives a valid pointer, unlike a missing value, and the result points into value.
const Json* value_at_pointer(const Json& value, std::string_view pointer) {
    auto tokens = parse_pointer(pointer);
    if (!tokens) return nullptr;
    const Json* current = &value;
    for (const auto& token : *tokens) {
        if (current->is_object()) {
            auto it = current->find(token);
            if (it == current->end()) return nullptr;
            current = &*it;
        } else if (current->is_array()) {
            // RFC 6901 indexes: decimal digits without a leading zero.
            if (token.empty() || token.size() > 19 || (token.size() > 1 && token.front() == '0'))
                return nullptr;
            // Nineteen digits stay below 10^19, which a 64-bit size_t holds, so the sum cannot
            // wrap before the range check.
            std::size_t index = 0;
            for (char c : token) {
                if (c < '0' || c > '9') return nullptr;
                index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            if (index >= current->size()) return nullptr;
            current = &(*current)[index];
        } else {
            return nullptr;
        }
    }
    return current;
}

// Assembles the real input for one step. Overlapping target keys are refused in check_bindings,
// not here.
std::expected<Json, WorkflowCode> build_step_input(const Node& node, const ValidatedAction& action,
                                                   const StoredOutputs& outputs) {
    const Json& input_schema = action.action.input_schema;
    Json input = type_is(input_schema, "object") ? Json::object() : Json();
    for (const auto& [key, binding] : node.input_bindings) {
        Json value;
        if (const auto* literal = binding.literal()) {
            value = literal->value;
        } else {
            const auto* source = binding.source();
            auto it = outputs.find(source->from_node);
            if (it == outputs.end()) return Fail(WorkflowCode::MissingInput);
            const Json* found = value_at_pointer(it->second, source->source_pointer);
            if (!found) return Fail(WorkflowCode::MissingInput);
            value = *found;
        }
        auto tokens = parse_pointer(key);
        if (!tokens) return Fail(tokens.error());
        if (auto placed = place_at_pointer(input, input_schema, *tokens, std::move(value)); !placed)
            return Fail(placed.error());
    }
    // Measured before validation, so an oversized input ends in Limit without compiling the
    // schema; a failed measurement counts as Limit too.
    auto size = digest_json_size(input, step_input_max_bytes);
    if (!size || *size > step_input_max_bytes) return Fail(WorkflowCode::Limit);
    // Stored outputs are not checked against their output schema here, so the finished input is
    // validated as a whole.
    if (!validate_value(input_schema, input)) return Fail(WorkflowCode::TypeMismatch);
    return input;
}

} // namespace nembra::workflows
