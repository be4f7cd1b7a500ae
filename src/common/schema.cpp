/*
 * Turns a JSON Schema document into a flat table of nodes and then checks JSON values against that
 * table, answering only valid or invalid. Compiling walks the schema recursively, gives each
 * subschema an index, and keeps child schemas and references as indexes, so a schema that refers
 * to itself needs no special structure. Compiled patterns sit in a second table that nodes also
 * point into by index. Checking starts at the root node with fresh counters and a fresh memo for
 * each call, so the compiled tables are only read. Schema errors are reported as text at compile
 * time, while a check that hits a bound or throws counts as invalid.
 */
#include "common/schema.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/schema_regex.hpp"
#include "common/schema_value.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace nembra::common {

namespace {

using schema_detail::Number;
using schema_detail::Regex;

// Evaluation is recursive; both bounds turn a hostile instance or schema (deep nesting, reference
// cycles, exponential fan-out) into a quick "invalid" instead of a crash or a hang.
constexpr unsigned kMaxEvalDepth = 512;
// Counts calls of `eval` over one whole evaluation, not per level, so wide schemas are bounded as
// well as deep ones.
constexpr std::uint64_t kMaxEvalSteps = 20'000'000;
// Deeper than any schema a parsed document can hold (the reader stops at 128 levels of JSON).
constexpr unsigned kMaxCompileDepth = 256;
// Applies to the values of `const` and `enum`, which are plain data and so are not covered by the
// compile depth.
constexpr std::size_t kMaxValueDepth = 256;
// Subschemas of at least this many values, or holding a reference, are checked after their siblings.
constexpr std::size_t kDeferredCost = 64;

using NodeId = std::uint32_t;
// Marks an absent child schema, and an absent pattern too. `reserve` refuses to grow the table far
// enough for a real id to reach this value.
constexpr NodeId kNone = std::numeric_limits<NodeId>::max();

// Bits are combined in `Node::types`. A list of "string" and "null" gives 64 + 1 = 65, and an
// instance passes when it shares at least one bit with that mask.
enum TypeBit : std::uint8_t {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kNumber = 16,
    kInteger = 32,
    kString = 64,
};

// One compiled subschema. A keyword the schema leaves out keeps its default here, and the
// evaluator reads that default as "no constraint". Children are held by id rather than by pointer,
// so the node table may grow while compiling and cycles need no ownership.
struct Node {
    enum class Kind : std::uint8_t { Schema, True, False };
    // True and False stand for the boolean schemas and make the evaluator ignore all other fields.
    // An empty object schema stays Schema and passes because nothing is set.
    Kind kind = Kind::Schema;
    std::uint8_t types = 0; // 0: no `type` keyword

    // A separate flag is needed because null is a legal `const` and is also what a default `Json`
    // holds.
    bool has_const = false;
    Json const_value;
    // Tells an absent `enum` from an empty one, which compiles and then matches no instance.
    bool has_enum = false;
    std::vector<Json> enum_values;

    // Strings.
    std::optional<std::uint64_t> min_length, max_length;
    // Index into `Impl::regexes`, not a node id, although it shares the `kNone` marker.
    std::uint32_t pattern = kNone;

    // Numbers.
    std::optional<Number> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;

    // Objects. `properties` is in key order; a deferred one is checked after the cheap ones, so that a
    // `const` telling `oneOf` branches apart fails before a deep subtree is walked.
    struct Property {
        std::string name;
        NodeId node = kNone;
        bool deferred = false;
    };
    std::vector<Property> properties;
    // The first number is an index into `Impl::regexes`, the second a node id.
    std::vector<std::pair<std::uint32_t, NodeId>> pattern_properties;
    // Applied only to members that neither `properties` nor a pattern has matched.
    NodeId additional_properties = kNone;
    NodeId property_names = kNone;
    std::vector<std::string> required;
    std::optional<std::uint64_t> min_properties, max_properties;
    // When the first name is present in the object, all names in its list must be present as well.
    std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
    std::vector<std::pair<std::string, NodeId>> dependent_schemas;

    // Arrays.
    std::vector<NodeId> prefix_items;
    NodeId items = kNone;
    NodeId contains = kNone;
    // The default makes a bare `contains` require one match. With 0 and no maximum, `contains`
    // cannot fail and is skipped.
    std::uint64_t min_contains = 1;
    std::optional<std::uint64_t> max_contains;
    std::optional<std::uint64_t> min_items, max_items;
    bool unique_items = false;

    // Applied to the same instance.
    NodeId ref = kNone;
    std::vector<NodeId> all_of, any_of, one_of;
    // `then` and `else` have no effect unless `if_schema` is set.
    NodeId not_schema = kNone, if_schema = kNone, then_schema = kNone, else_schema = kNone;
};

// Compares the whole text, so only these two spellings are accepted; they differ by an empty
// fragment.
bool is_known_dialect(const std::string& id) {
    return id == "https://json-schema.org/draft/2020-12/schema" ||
           id == "https://json-schema.org/draft/2020-12/schema#";
}

// An unknown name gives no bit, which lets the caller reject the schema rather than drop the name
// from the mask.
std::optional<std::uint8_t> type_bit(const std::string& name) {
    if (name == "null") return kNull;
    if (name == "boolean") return kBoolean;
    if (name == "object") return kObject;
    if (name == "array") return kArray;
    if (name == "number") return kNumber;
    if (name == "integer") return kInteger;
    if (name == "string") return kString;
    return std::nullopt;
}

// Gives the bits one instance satisfies. A whole number carries both numeric bits, 16 + 32 = 48,
// so it passes `number` as well as `integer`; a float does too when it is integral.
std::uint8_t instance_types(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
        return kNull;
    case Json::value_t::boolean:
        return kBoolean;
    case Json::value_t::object:
        return kObject;
    case Json::value_t::array:
        return kArray;
    case Json::value_t::string:
        return kString;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return kNumber | kInteger;
    case Json::value_t::number_float:
        return schema_detail::is_integral(*schema_detail::number_of(v)) ? kNumber | kInteger : kNumber;
    // Other value kinds get no bit, so they fail any schema that has a `type` keyword.
    default:
        return 0;
    }
}

// Whether a property's subschema is worth checking after its siblings, so that cheap checks (a `const`
// that tells one `oneOf` branch from another) run before deep ones. Scans a bounded number of values.
bool is_costly(const Json& schema) {
    // Counts values, not keys: a schema holding only a `const` string counts as 2, the object and
    // the string. An explicit stack replaces recursion, so nesting does not use up the call stack.
    std::size_t count = 0;
    std::vector<const Json*> todo{&schema};
    while (!todo.empty()) {
        const Json* v = todo.back();
        todo.pop_back();
        if (++count >= kDeferredCost) return true;
        // What lies behind a reference is not measured here, so it is taken as costly. A wrong
        // guess only changes the order of the checks, not which of them are made.
        if (v->is_object() && v->contains("$ref")) return true;
        if (v->is_structured())
            for (const auto& child : *v)
                todo.push_back(&child);
    }
    return false;
}

// Decodes %XX escapes of a URI fragment.
std::optional<std::string> percent_decode(std::string_view text) {
    // Returns -1 for a character that is not a hex digit, which the caller turns into a failure.
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" fails here, while "%41" at the very end has i
        // + 2 = 2 below the size 3 and decodes.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]);
        const int lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example "%7E" gives 7 * 16 + 14 = 126, which is '~'.
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step then moves past the percent sign.
        i += 2;
    }
    return out;
}

} // namespace

// The result of compiling, filled by `Compiler` and read through a const reference by `Evaluator`.
// Node ids index `nodes` and pattern ids index `regexes`, so neither table may be reordered once
// ids have been handed out.
struct CompiledSchema::Impl {
    std::vector<Node> nodes;
    std::vector<Regex> regexes;
    NodeId root = kNone;
    // Only schemas that apply several subschemas to one instance can revisit a (target, instance) pair.
    bool remember_references = false;
};

namespace {

using Impl = CompiledSchema::Impl;
using Fail = std::unexpected<std::string>;

// Identifies subschemas by their address in the source document, so that document must stay in
// place and unchanged until `run` returns. Nodes get their ids before they are filled, which lets
// references point at schemas still being compiled.
class Compiler {
public:
    Compiler(const Json& root, Impl& out) : root_(root), out_(out) {}

    // Compiles the root with its nested subschemas, then works through the targets that
    // `reference` queued. Filling one target may queue more, so the loop goes on until nothing is
    // left. The first error ends the whole compile.
    std::expected<void, std::string> run() {
        out_.root = TRY(subschema(root_, 0));
        // Reference targets are compiled here rather than from inside the reference, so the compile
        // recursion follows only the document's own nesting.
        while (!pending_.empty()) {
            // Taken by value before the pop, because `fill` may push new entries and move the
            // vector's storage.
            auto [id, target] = pending_.back();
            pending_.pop_back();
            if (auto filled = fill(id, *target, 0); !filled) return filled;
        }
        return {};
    }

private:
    // Returns the existing id when a reference has already reserved this schema. Such a node may
    // still be blank, but it is then in `pending_` and `run` fills it, so the same schema does not
    // get two nodes.
    std::expected<NodeId, std::string> subschema(const Json& s, unsigned depth) {
        if (auto it = ids_.find(&s); it != ids_.end()) return it->second;
        if (depth > kMaxCompileDepth) return Fail("schema nested too deeply");
        // The id must exist before the contents are compiled: a `$ref` inside that points back to
        // this schema then finds it in `ids_` instead of starting over.
        auto id = reserve(s);
        if (!id) return id;
        TRY(fill(*id, s, depth));
        return id;
    }

    // Appends a blank node and records the schema's address. Until `fill` overwrites it, the node
    // is only a placeholder without constraints.
    std::expected<NodeId, std::string> reserve(const Json& s) {
        if (!s.is_object() && !s.is_boolean()) return Fail("a schema must be an object or a boolean");
        // Keeps ids below `kNone`, so a real node cannot be mistaken for an absent one.
        if (out_.nodes.size() >= kNone - 1) return Fail("schema too large");
        const auto id = static_cast<NodeId>(out_.nodes.size());
        out_.nodes.emplace_back();
        ids_.emplace(&s, id);
        return id;
    }

    // Resolves a "#..." reference by walking the JSON pointer from the root, and returns the
    // target's id, which may belong to a node not filled yet. "#" alone means the root;
    // "#/$defs/a~1b" looks up "$defs" and then "a/b".
    std::expected<NodeId, std::string> reference(const std::string& ref) {
        if (ref.empty() || ref[0] != '#')
            return Fail("only references inside the document are supported: " + ref);
        // Percent escapes are decoded before the text is split, so "%2F" acts as a separator while
        // "~1" puts a slash inside a name.
        auto fragment = percent_decode(std::string_view(ref).substr(1));
        if (!fragment) return Fail("bad percent-encoding in reference: " + ref);
        if (!fragment->empty() && (*fragment)[0] != '/')
            return Fail("only JSON pointer references are supported: " + ref);
        const Json* target = &root_;
        std::size_t pos = 0;
        // At each turn `pos` stands on a slash. For "/a/b" the first turn takes "a" and moves to
        // 2, the second takes "b" and moves to 4, the end. A trailing slash gives an empty token,
        // which is looked up as an empty key.
        while (pos < fragment->size()) {
            std::size_t next = fragment->find('/', pos + 1);
            if (next == std::string::npos) next = fragment->size();
            std::string token;
            for (std::size_t i = pos + 1; i < next; ++i) {
                char c = (*fragment)[i];
                if (c == '~') {
                    if (i + 1 >= next || ((*fragment)[i + 1] != '0' && (*fragment)[i + 1] != '1'))
                        return Fail("bad escape in reference: " + ref);
                    // Decoding in one pass from left to right matters: "~01" becomes "~1" and is
                    // not decoded again into a slash.
                    c = (*fragment)[++i] == '0' ? '~' : '/';
                }
                token += c;
            }
            pos = next;
            if (target->is_object()) {
                auto it = target->find(token);
                if (it == target->end()) return Fail("unresolved reference: " + ref);
                target = &*it;
            } else if (target->is_array()) {
                // Only plain decimal indexes are accepted: "0" passes, "01" does not. Nine digits
                // at most means the value fits an unsigned long, so `std::stoul` cannot go out of
                // range.
                if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0') ||
                    !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return Fail("unresolved reference: " + ref);
                const auto index = std::stoul(token);
                if (index >= target->size()) return Fail("unresolved reference: " + ref);
                target = &(*target)[index];
            } else {
                return Fail("unresolved reference: " + ref);
            }
        }
        // A target that is already known is reused, whether filled or not. A new one is only
        // reserved and queued, so long chains of references do not deepen the recursion.
        if (auto it = ids_.find(target); it != ids_.end()) return it->second;
        auto id = reserve(*target);
        if (!id) return Fail(id.error() + " (reference " + ref + ")");
        pending_.emplace_back(*id, target);
        return id;
    }

    // Equal pattern texts share one compiled regex, found by the text itself.
    std::expected<std::uint32_t, std::string> regex(const std::string& pattern) {
        if (auto it = regex_ids_.find(pattern); it != regex_ids_.end()) return it->second;
        auto compiled = Regex::compile(pattern);
        if (!compiled) return Fail("pattern " + pattern + ": " + compiled.error());
        const auto id = static_cast<std::uint32_t>(out_.regexes.size());
        out_.regexes.push_back(std::move(*compiled));
        regex_ids_.emplace(pattern, id);
        return id;
    }

    // Reads a size limit. Integral floats are accepted, so 3.0 means the same as 3; negative and
    // fractional values are refused.
    static std::expected<std::uint64_t, std::string> count(const Json& v, const char* keyword) {
        auto n = schema_detail::number_of(v);
        if (!n || !schema_detail::is_integral(*n) ||
            schema_detail::compare(*n, Number{}) == std::partial_ordering::less)
            return Fail(std::string(keyword) + " must be a non-negative integer");
        switch (n->kind) {
        case Number::Kind::Signed:
            // Negative values were refused above, so the cast keeps the value.
            return static_cast<std::uint64_t>(n->i);
        case Number::Kind::Unsigned:
            return n->u;
        case Number::Kind::Float:
            // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such limits
            // are capped at the largest value, which no real length or member count reaches.
            return n->d >= 0x1p64 ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(n->d);
        }
        return 0;
    }

    // Refuses infinities and NaN; a NaN limit would have no order against any number.
    static std::expected<Number, std::string> number(const Json& v, const char* keyword) {
        auto n = schema_detail::number_of(v);
        if (!n || (n->kind == Number::Kind::Float && !std::isfinite(n->d)))
            return Fail(std::string(keyword) + " must be a number");
        return *n;
    }

    static std::expected<std::vector<std::string>, std::string> string_set(const Json& v,
                                                                           const char* keyword) {
        if (!v.is_array()) return Fail(std::string(keyword) + " must be an array of strings");
        std::vector<std::string> out;
        for (const auto& e : v) {
            if (!e.is_string()) return Fail(std::string(keyword) + " must be an array of strings");
            out.push_back(e.get<std::string>());
        }
        // Duplicates are looked for in a sorted copy, so the returned list keeps the order of the
        // schema. An empty array is allowed and gives an empty list.
        auto sorted = out;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return Fail(std::string(keyword) + " must not repeat a name");
        return out;
    }

    std::expected<std::vector<NodeId>, std::string> schema_list(const Json& v, const char* keyword,
                                                                unsigned depth) {
        // An empty list must be an error here, because an empty vector in `Node` means that the
        // keyword is absent.
        if (!v.is_array() || v.empty())
            return Fail(std::string(keyword) + " must be a non-empty array of schemas");
        std::vector<NodeId> out;
        for (const auto& e : v) {
            out.push_back(TRY(subschema(e, depth + 1)));
        }
        return out;
    }

    // Compiles the keywords of one schema into node `id`, which must already be reserved. The node
    // is built aside and stored at the end, because compiling children appends to `out_.nodes` and
    // would invalidate a reference into it. Keywords not looked up here, such as `title`, are
    // ignored.
    std::expected<void, std::string> fill(NodeId id, const Json& s, unsigned depth) {
        // On the heap: this frame repeats once per level of schema nesting.
        auto holder = std::make_unique<Node>();
        Node& n = *holder;
        if (s.is_boolean()) {
            n.kind = s.get<bool>() ? Node::Kind::True : Node::Kind::False;
            out_.nodes[id] = std::move(n);
            return {};
        }
        // Null means the keyword is absent. A keyword whose value is JSON null still gives a
        // pointer and so reaches the type checks.
        auto get = [&](const char* keyword) -> const Json* {
            auto it = s.find(keyword);
            return it == s.end() ? nullptr : &*it;
        };
        // Leaves `into` at `kNone` when the keyword is absent.
        auto child = [&](const char* keyword, NodeId& into) -> std::expected<void, std::string> {
            if (const Json* v = get(keyword)) {
                into = TRY(subschema(*v, depth + 1));
            }
            return {};
        };
        auto schema_map =
            [&](const char* keyword,
                std::vector<std::pair<std::string, NodeId>>& into) -> std::expected<void, std::string> {
            const Json* v = get(keyword);
            if (!v) return {};
            if (!v->is_object()) return Fail(std::string(keyword) + " must be an object of schemas");
            for (const auto& [name, sub] : v->items()) {
                into.emplace_back(name, TRY(subschema(sub, depth + 1)));
            }
            return {};
        };
        // These are refused rather than ignored, since skipping them could accept instances that
        // the schema rules out.
        for (const char* unsupported :
             {"unevaluatedProperties", "unevaluatedItems", "$dynamicRef", "$recursiveRef"})
            if (get(unsupported)) return Fail(std::string("unsupported keyword ") + unsupported);

        if (const Json* v = get("$schema")) {
            if (!v->is_string() || !is_known_dialect(v->get_ref<const std::string&>()))
                return Fail("unsupported $schema (only draft 2020-12)");
        }
        if (const Json* v = get("$id")) {
            if (!v->is_string()) return Fail("$id must be a string");
            // A nested $id would start a new base for "#..." references; none of our documents has one.
            if (&s != &root_) return Fail("$id is only supported at the root");
        }
        // Definitions are compiled even if nothing refers to them, so a mistake in an unused one
        // also fails the compile.
        for (const char* defs : {"$defs", "definitions"}) {
            if (const Json* v = get(defs)) {
                if (!v->is_object()) return Fail(std::string(defs) + " must be an object of schemas");
                for (const auto& entry : *v)
                    TRY(subschema(entry, depth + 1));
            }
        }

        if (const Json* v = get("type")) {
            // Fails on a non-string, an unknown name or a name whose bit is already set, which is
            // how repeats in the list are found.
            auto add = [&](const Json& name) -> bool {
                if (!name.is_string()) return false;
                auto bit = type_bit(name.get_ref<const std::string&>());
                if (!bit || (n.types & *bit)) return false;
                n.types |= *bit;
                return true;
            };
            bool ok = true;
            if (v->is_array()) {
                // An empty list would leave the mask at 0, which the evaluator reads as no `type`
                // keyword at all.
                ok = !v->empty();
                for (const auto& e : *v)
                    ok = ok && add(e);
            } else {
                ok = add(*v);
            }
            if (!ok) return Fail("type must be a type name or a non-empty list of distinct type names");
        }
        // Values are copied into the compiled form, and copying recurses: bound their nesting first.
        if (const Json* v = get("const")) {
            if (json_depth(*v) > kMaxValueDepth) return Fail("const nested too deeply");
            n.has_const = true;
            n.const_value = *v;
        }
        if (const Json* v = get("enum")) {
            if (!v->is_array()) return Fail("enum must be an array");
            if (json_depth(*v) > kMaxValueDepth) return Fail("enum nested too deeply");
            n.has_enum = true;
            n.enum_values = v->get_ref<const Json::array_t&>();
        }

        // Strings.
        if (const Json* v = get("minLength")) n.min_length = TRY(count(*v, "minLength"));
        if (const Json* v = get("maxLength")) n.max_length = TRY(count(*v, "maxLength"));
        if (const Json* v = get("pattern")) {
            if (!v->is_string()) return Fail("pattern must be a string");
            n.pattern = TRY(regex(v->get_ref<const std::string&>()));
        }

        // Numbers.
        if (const Json* v = get("minimum")) n.minimum = TRY(number(*v, "minimum"));
        if (const Json* v = get("maximum")) n.maximum = TRY(number(*v, "maximum"));
        if (const Json* v = get("exclusiveMinimum"))
            n.exclusive_minimum = TRY(number(*v, "exclusiveMinimum"));
        if (const Json* v = get("exclusiveMaximum"))
            n.exclusive_maximum = TRY(number(*v, "exclusiveMaximum"));
        if (const Json* v = get("multipleOf")) {
            n.multiple_of = TRY(number(*v, "multipleOf"));
            // Testing for "not greater" also refuses an unordered result, besides zero and
            // negative values.
            if (schema_detail::compare(*n.multiple_of, Number{}) != std::partial_ordering::greater)
                return Fail("multipleOf must be greater than 0");
        }

        // Objects.
        if (const Json* v = get("properties")) {
            if (!v->is_object()) return Fail("properties must be an object of schemas");
            // The merged walk in `eval_object` needs `n.properties` sorted by name, so this loop
            // must keep the key order in which the object is iterated.
            for (const auto& [name, sub] : v->items()) {
                NodeId c = kNone;
                c = TRY(subschema(sub, depth + 1));
                n.properties.push_back({name, c, is_costly(sub)});
            }
        }
        if (const Json* v = get("patternProperties")) {
            if (!v->is_object()) return Fail("patternProperties must be an object of schemas");
            for (const auto& [pattern, sub] : v->items()) {
                std::uint32_t re = 0;
                NodeId c = kNone;
                re = TRY(regex(pattern));
                c = TRY(subschema(sub, depth + 1));
                n.pattern_properties.emplace_back(re, c);
            }
        }
        // `false` needs no special case: it becomes a node of kind False, which rejects each extra
        // member it is applied to.
        TRY(child("additionalProperties", n.additional_properties));
        TRY(child("propertyNames", n.property_names));
        if (const Json* v = get("required")) n.required = TRY(string_set(*v, "required"));
        if (const Json* v = get("minProperties")) n.min_properties = TRY(count(*v, "minProperties"));
        if (const Json* v = get("maxProperties")) n.max_properties = TRY(count(*v, "maxProperties"));
        if (const Json* v = get("dependentRequired")) {
            if (!v->is_object()) return Fail("dependentRequired must be an object");
            for (const auto& [name, names] : v->items()) {
                std::vector<std::string> list;
                list = TRY(string_set(names, "dependentRequired"));
                n.dependent_required.emplace_back(name, std::move(list));
            }
        }
        TRY(schema_map("dependentSchemas", n.dependent_schemas));

        // Arrays.
        if (const Json* v = get("prefixItems")) n.prefix_items = TRY(schema_list(*v, "prefixItems", depth));
        // Caught before the general path so that the message can point to `prefixItems`.
        if (const Json* v = get("items"); v && v->is_array())
            return Fail("items must be a schema (tuples are written with prefixItems)");
        TRY(child("items", n.items));
        TRY(child("contains", n.contains));
        // Both limits are stored even without `contains`, but the evaluator reads them only
        // together with it.
        if (const Json* v = get("minContains")) n.min_contains = TRY(count(*v, "minContains"));
        if (const Json* v = get("maxContains")) n.max_contains = TRY(count(*v, "maxContains"));
        if (const Json* v = get("minItems")) n.min_items = TRY(count(*v, "minItems"));
        if (const Json* v = get("maxItems")) n.max_items = TRY(count(*v, "maxItems"));
        if (const Json* v = get("uniqueItems")) {
            if (!v->is_boolean()) return Fail("uniqueItems must be a boolean");
            n.unique_items = v->get<bool>();
        }

        // Applied to the same instance.
        if (const Json* v = get("$ref")) {
            if (!v->is_string()) return Fail("$ref must be a string");
            n.ref = TRY(reference(v->get_ref<const std::string&>()));
        }
        if (const Json* v = get("allOf")) n.all_of = TRY(schema_list(*v, "allOf", depth));
        if (const Json* v = get("anyOf")) n.any_of = TRY(schema_list(*v, "anyOf", depth));
        if (const Json* v = get("oneOf")) n.one_of = TRY(schema_list(*v, "oneOf", depth));
        TRY(child("not", n.not_schema));
        TRY(child("if", n.if_schema));
        TRY(child("then", n.then_schema));
        TRY(child("else", n.else_schema));

        // One such node turns the memo on for the whole schema. `then` and `else` need no test of
        // their own, as they do nothing without `if`.
        if (!n.all_of.empty() || !n.any_of.empty() || !n.one_of.empty() || n.not_schema != kNone ||
            n.if_schema != kNone || !n.dependent_schemas.empty())
            out_.remember_references = true;
        out_.nodes[id] = std::move(n);
        return {};
    }

    const Json& root_;
    Impl& out_;
    // Keyed by address, not by content, so two equal subschemas in different places get separate
    // nodes.
    std::unordered_map<const Json*, NodeId> ids_;
    std::unordered_map<std::string, std::uint32_t> regex_ids_;
    // Nodes that `reference` has reserved but that are still blank. It must be empty before the
    // compiled form is used.
    std::vector<std::pair<NodeId, const Json*>> pending_;
};

// One evaluation: verdict only, stopping at the first failing keyword. Once a bound is hit the whole
// evaluation is invalid (a `not` above the failure must not turn it into a success).
class Evaluator {
public:
    explicit Evaluator(const Impl& impl) : impl_(impl) {}

    // The counters and the memo are not reset here, so an evaluator is meant for a single
    // instance.
    bool valid(const Json& instance) { return eval(impl_.root, instance, 0) && !aborted_; }

private:
    // Tests the instance against one node: first type and fixed values, then the keywords for its
    // kind, then subschemas on the same instance. Keywords for another kind are skipped, so
    // `minLength` does not reject a number. `depth` grows both on entering a child value and on
    // applying another schema to the same value.
    bool eval(NodeId id, const Json& v, unsigned depth) {
        if (aborted_) return false;
        // A schema that is only a reference to itself ends here: it recurses on the same value
        // until depth 512 and is then judged invalid.
        if (depth >= kMaxEvalDepth || ++steps_ > kMaxEvalSteps) {
            aborted_ = true;
            return false;
        }
        const Node& n = impl_.nodes[id];
        if (n.kind != Node::Kind::Schema) return n.kind == Node::Kind::True;
        if (n.types && !(n.types & instance_types(v))) return false;
        if (n.has_const && !schema_detail::schema_equal(n.const_value, v)) return false;
        if (n.has_enum && std::none_of(n.enum_values.begin(), n.enum_values.end(),
                                       [&](const Json& e) { return schema_detail::schema_equal(e, v); }))
            return false;
        switch (v.type()) {
        case Json::value_t::object:
            if (!eval_object(n, v, depth)) return false;
            break;
        case Json::value_t::array:
            if (!eval_array(n, v.get_ref<const Json::array_t&>(), depth)) return false;
            break;
        case Json::value_t::string:
            if (!eval_string(n, v.get_ref<const Json::string_t&>())) return false;
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            if (!eval_number(n, *schema_detail::number_of(v))) return false;
            break;
        default:
            break;
        }
        const unsigned next = depth + 1;
        if (n.ref != kNone && !eval_ref(n.ref, v, next)) return false;
        for (NodeId sub : n.all_of)
            if (!eval(sub, v, next)) return false;
        if (!n.any_of.empty() &&
            std::none_of(n.any_of.begin(), n.any_of.end(), [&](NodeId sub) { return eval(sub, v, next); }))
            return false;
        if (!n.one_of.empty()) {
            // Stops at the second match, since exactly one branch may accept; no match at all
            // fails below.
            int passed = 0;
            for (NodeId sub : n.one_of)
                if (eval(sub, v, next) && ++passed > 1) return false;
            if (passed != 1) return false;
        }
        if (n.not_schema != kNone && eval(n.not_schema, v, next)) return false;
        // Without either branch the condition cannot change the verdict, so it is not evaluated. A
        // missing branch on the chosen side passes.
        if (n.if_schema != kNone && (n.then_schema != kNone || n.else_schema != kNone)) {
            const bool condition = eval(n.if_schema, v, next);
            const NodeId branch = condition ? n.then_schema : n.else_schema;
            if (branch != kNone && !eval(branch, v, next)) return false;
        }
        // Inside `not`, `if` or `contains` an abort looks like an ordinary false, so this last
        // test is what keeps it from ending as success.
        return !aborted_;
    }

    // A reference target applied to the same instance twice gives the same verdict: remembering it keeps
    // shared definitions (a `oneOf` whose branches all reach the same subtree) linear instead of
    // exponential. Only instances inside the document are remembered, by address.
    bool eval_ref(NodeId id, const Json& v, unsigned depth) {
        // While property names are checked, one string object is reused for all of them, so its
        // address would bring back the verdict of an earlier name.
        if (transient_ > 0 || !impl_.remember_references) return eval(id, v, depth);
        const MemoKey key{id, &v};
        if (auto it = memo_.find(key); it != memo_.end()) return it->second;
        // The verdict is stored only once it is known, so a cycle on the same instance is not
        // found in the memo and ends at the depth bound.
        const bool verdict = eval(id, v, depth);
        // After an abort, false reflects the bound and not the schema, so it is not stored.
        if (!aborted_) memo_.emplace(key, verdict);
        return verdict;
    }

    // Runs the size and presence checks first because they need no recursion, and only then
    // descends into members.
    bool eval_object(const Node& n, const Json& v, unsigned depth) {
        const auto& object = v.get_ref<const Json::object_t&>();
        if (n.min_properties && object.size() < *n.min_properties) return false;
        if (n.max_properties && object.size() > *n.max_properties) return false;
        for (const auto& name : n.required)
            if (object.find(name) == object.end()) return false;
        for (const auto& [name, names] : n.dependent_required) {
            if (object.find(name) == object.end()) continue;
            for (const auto& other : names)
                if (object.find(other) == object.end()) return false;
        }
        const unsigned next = depth + 1;
        // When false, undeclared members need no check and the pattern loop is skipped.
        const bool check_rest = !n.pattern_properties.empty() || n.additional_properties != kNone;
        if (!n.properties.empty() || check_rest) {
            // Members and `properties` are both in key order: one merged walk pairs them.
            bool any_deferred = false;
            auto declared = n.properties.begin();
            for (const auto& [name, member] : object) {
                // Skips declared properties that the object lacks. With properties a, b, c and
                // members a, c, the cursor matches a, passes over b and then matches c.
                while (declared != n.properties.end() && declared->name < name)
                    ++declared;
                bool matched = false;
                if (declared != n.properties.end() && declared->name == name) {
                    // A deferred property counts as matched too, so `additionalProperties` does
                    // not apply to it; matching patterns are still checked in this pass.
                    matched = true;
                    if (declared->deferred)
                        any_deferred = true;
                    else if (!eval(declared->node, member, next))
                        return false;
                }
                if (!check_rest) continue;
                // All matching patterns apply, even to a member that `properties` has already
                // covered.
                for (const auto& [re, sub] : n.pattern_properties) {
                    if (!impl_.regexes[re].search(name)) continue;
                    matched = true;
                    if (!eval(sub, member, next)) return false;
                }
                if (!matched && n.additional_properties != kNone &&
                    !eval(n.additional_properties, member, next))
                    return false;
            }
            // The walk above has passed these members, so each is looked up again by name.
            if (any_deferred) {
                for (const auto& property : n.properties) {
                    if (!property.deferred) continue;
                    auto it = object.find(property.name);
                    if (it != object.end() && !eval(property.node, it->second, next)) return false;
                }
            }
        }
        if (n.property_names != kNone) {
            // The name is checked as a short-lived string value: nothing about it may be remembered.
            Json key = "";
            // Switches the memo off in `eval_ref`; both ways out of this block have to lower it
            // again.
            ++transient_;
            for (const auto& [name, member] : object) {
                key.get_ref<std::string&>() = name;
                if (!eval(n.property_names, key, next)) {
                    --transient_;
                    return false;
                }
            }
            --transient_;
        }
        // The subschema applies to the whole object, not to the member that triggers it.
        for (const auto& [name, sub] : n.dependent_schemas)
            if (object.find(name) != object.end() && !eval(sub, v, next)) return false;
        return true;
    }

    bool eval_array(const Node& n, const Json::array_t& array, unsigned depth) {
        if (n.min_items && array.size() < *n.min_items) return false;
        if (n.max_items && array.size() > *n.max_items) return false;
        const unsigned next = depth + 1;
        // An array shorter than `prefix_items` is no error by itself: with three schemas and two
        // elements, only two checks run.
        const std::size_t prefix = std::min(array.size(), n.prefix_items.size());
        for (std::size_t i = 0; i < prefix; ++i)
            if (!eval(n.prefix_items[i], array[i], next)) return false;
        // Starts after the positions that `prefix_items` covers; for a shorter array the loop does
        // not run.
        if (n.items != kNone)
            for (std::size_t i = n.prefix_items.size(); i < array.size(); ++i)
                if (!eval(n.items, array[i], next)) return false;
        if (n.contains != kNone && (n.min_contains > 0 || n.max_contains)) {
            std::uint64_t found = 0;
            for (const auto& element : array) {
                if (!eval(n.contains, element, next)) continue;
                ++found;
                if (n.max_contains && found > *n.max_contains) return false;
                // Without a maximum, enough matches settle the question. With one, counting must
                // go on: for limits 2 and 3, a fourth match fails the array.
                if (!n.max_contains && found >= n.min_contains) break;
            }
            if (found < n.min_contains) return false;
        }
        if (n.unique_items && !all_unique(array)) return false;
        return !aborted_;
    }

    static bool all_unique(const Json::array_t& array) {
        if (array.size() < 2) return true;
        // Up to 8 elements means at most 8 * 7 / 2 = 28 comparisons, so short arrays are compared
        // pair by pair without hashing.
        if (array.size() <= 8) {
            for (std::size_t i = 0; i < array.size(); ++i)
                for (std::size_t j = i + 1; j < array.size(); ++j)
                    if (schema_detail::schema_equal(array[i], array[j])) return false;
            return true;
        }
        // Long arrays: only elements with the same hash are compared.
        std::vector<std::pair<std::size_t, std::size_t>> hashed;
        hashed.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i)
            hashed.emplace_back(schema_detail::schema_hash(array[i]), i);
        // Sorting puts equal hashes side by side. This relies on `schema_hash` giving the same
        // hash to values that `schema_equal` treats as equal; otherwise duplicates would land in
        // different groups.
        std::sort(hashed.begin(), hashed.end());
        // Compares each element with the later ones of its hash group: for hashes 5, 5, 9 only the
        // first two are compared.
        for (std::size_t i = 0; i < hashed.size(); ++i)
            for (std::size_t j = i + 1; j < hashed.size() && hashed[j].first == hashed[i].first; ++j)
                if (schema_detail::schema_equal(array[hashed[i].second], array[hashed[j].second]))
                    return false;
        return true;
    }

    bool eval_string(const Node& n, const std::string& text) {
        if (n.min_length || n.max_length) {
            // Code points, not bytes; text that is not UTF-8 has no length and fails.
            auto length = checked_code_point_count(text);
            if (!length) return false;
            if (n.min_length && *length < *n.min_length) return false;
            if (n.max_length && *length > *n.max_length) return false;
        }
        // Uses a search, so a pattern may match anywhere in the text unless it anchors itself.
        if (n.pattern != kNone && !impl_.regexes[n.pattern].search(text)) return false;
        return true;
    }

    static bool eval_number(const Node& n, const Number& x) {
        using schema_detail::compare;
        using std::partial_ordering;
        // The tests are written as negated comparisons so that an unordered result, as with NaN,
        // fails the limit instead of passing it.
        if (n.minimum && !(compare(x, *n.minimum) >= 0)) return false;
        if (n.maximum && !(compare(x, *n.maximum) <= 0)) return false;
        if (n.exclusive_minimum && !(compare(x, *n.exclusive_minimum) > 0)) return false;
        if (n.exclusive_maximum && !(compare(x, *n.exclusive_maximum) < 0)) return false;
        if (n.multiple_of && !schema_detail::is_multiple_of(x, *n.multiple_of)) return false;
        return true;
    }

    // The instance is identified by address, so a key only holds while that value stays where it
    // is during the evaluation.
    struct MemoKey {
        NodeId node;
        const Json* instance;
        bool operator==(const MemoKey&) const = default;
    };
    struct MemoHash {
        std::size_t operator()(const MemoKey& k) const noexcept {
            // Mixing in the node id separates the entries of different schemas applied to the same
            // instance.
            return std::hash<const void*>{}(k.instance) * 31 + k.node;
        }
    };

    const Impl& impl_;
    std::uint64_t steps_ = 0;
    // Once set it stays set, which makes later `eval` calls return false at once and unwinds the
    // evaluation quickly.
    bool aborted_ = false;
    unsigned transient_ = 0;
    std::unordered_map<MemoKey, bool, MemoHash> memo_;
};

} // namespace

CompiledSchema::CompiledSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Leaves the source with a null `impl_`, which `is_valid` answers with false.
CompiledSchema::CompiledSchema(CompiledSchema&&) noexcept = default;
CompiledSchema& CompiledSchema::operator=(CompiledSchema&&) noexcept = default;
// Defined here because `std::unique_ptr` needs the complete `Impl` to delete it.
CompiledSchema::~CompiledSchema() = default;

// Exceptions raised while compiling, such as a failed allocation, become a `SchemaError`, so
// callers have one way of seeing failure. The compiler's pointers into `schema` end with this
// call; the result keeps copies of the values it needs.
std::expected<CompiledSchema, SchemaError> CompiledSchema::compile(const Json& schema) {
    try {
        auto impl = std::make_unique<Impl>();
        Compiler compiler(schema, *impl);
        if (auto done = compiler.run(); !done) return std::unexpected(SchemaError{done.error()});
        return CompiledSchema(std::move(impl));
    } catch (const std::exception& e) {
        return std::unexpected(SchemaError{std::string("schema compilation failed: ") + e.what()});
    } catch (...) {
        return std::unexpected(SchemaError{"schema compilation failed"});
    }
}

// An exception during the check gives false, so the caller cannot tell a bound or a failed
// allocation from a real mismatch.
bool CompiledSchema::is_valid(const Json& instance) const {
    if (!impl_) return false;
    try {
        // A new evaluator per call starts the step count at zero and drops the memo, whose
        // addresses belong to this instance only.
        Evaluator evaluator(*impl_);
        return evaluator.valid(instance);
    } catch (...) {
        return false;
    }
}

} // namespace nembra::common
