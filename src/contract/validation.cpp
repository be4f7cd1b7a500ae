/*
 * Takes a parsed JSON document and gives back either a typed record or one error for the stage
 * that refused it. Both validators share checked_read, which runs the size and depth guards before
 * the schema and the typed reader. A contract then also needs unique action ids and consistent
 * value schemas, the latter checked by the recursive check_schema_bounds.
 */
#include "contract/validation.hpp"

#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/utf8.hpp"
#include "contract/deep_value_schemas.hpp"
#include "contract/field_reader.hpp"
#include "contract/schemas.hpp"
#include "contract/texts.hpp"

namespace nembra::contract {
namespace {

constexpr std::size_t kMaxDocumentBytes = 1'048'576;
constexpr std::size_t kMaxSchemaDepth = 16;
constexpr double kMaxSafeInteger = 9007199254740991.0;

ValidationErrors one_error(std::string_view kind, std::string_view message) {
    return {ValidationError{std::string(kind), std::string(), std::string(message)}};
}

ValidationErrors limit_error() {
    return one_error(text::kind_limit, text::message_limit);
}
ValidationErrors schema_error() {
    return one_error(text::kind_schema, text::message_schema);
}
ValidationErrors invariant_error() {
    return one_error(text::kind_invariant, text::message_invariant);
}

// Size, nesting guard, schema verdict and typed reading, in that order; the first failure decides.
template <class Record, class Verdict, class Reader>
std::expected<Record, ValidationErrors> checked_read(const Json& document, Verdict schema_accepts,
                                                     Reader read) {
    // The limit applies to the compact text, so whitespace in the source does not count: 1,048,576
    // bytes pass, 1,048,577 are refused. A value that cannot be written gets the same LIMIT error.
    // Measuring does not recurse, so it can run before the depth guard.
    auto size = compact_length(document);
    if (!size || *size > kMaxDocumentBytes) return std::unexpected(limit_error());
    // Nothing this deep can satisfy either schema; refusing it here keeps every later walk shallow.
    if (common::json_depth(document) > detail::kMaxWalkDepth) return std::unexpected(schema_error());
    if (!schema_accepts(document)) return std::unexpected(schema_error());
    auto record = read(document);
    // The reader's own reason is dropped: the caller sees the same error as for a schema
    // violation.
    if (!record) return std::unexpected(schema_error());
    return std::move(*record);
}

bool bounds_ordered(const Json& schema, const char* lower, const char* upper) {
    auto lo = schema.find(lower);
    auto hi = schema.find(upper);
    // A pair is judged only when both bounds are present and numeric. Equal bounds pass: minLength
    // 3 with maxLength 3 is accepted, minimum 5 with maximum 4 is not.
    if (lo == schema.end() || hi == schema.end() || !lo->is_number() || !hi->is_number()) return true;
    return lo->get<double>() <= hi->get<double>();
}

} // namespace

std::expected<std::size_t, common::JsonError> compact_length(const Json& value) {
    return common::compact_size(value);
}

bool check_schema_bounds(const Json& schema, std::size_t depth) {
    // Tested first so that the recursion ends here. Each step into properties or items adds one,
    // so depth 16 is still examined and depth 17 fails, whatever value sits there.
    if (depth > kMaxSchemaDepth) return false;
    if (!schema.is_object()) return true;
    if (!bounds_ordered(schema, "minimum", "maximum") || !bounds_ordered(schema, "minLength", "maxLength") ||
        !bounds_ordered(schema, "minItems", "maxItems"))
        return false;

    auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
        static const std::string empty_name;
        for (const auto& entry : *required) {
            const std::string& name = entry.is_string() ? entry.get_ref<const std::string&>() : empty_name;
            // Without a properties object the first required entry already fails; an empty
            // required list passes.
            if (!has_properties || !properties->contains(name)) return false;
        }
    }
    if (auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
        for (const auto& entry : *values) {
            if (!entry.is_number()) continue;
            const double n = entry.get<double>();
            // Compared after conversion to double: the integer 9007199254740993 rounds to
            // 9007199254740992, still above the limit and refused.
            if (!std::isfinite(n) || std::fabs(n) > kMaxSafeInteger) return false;
        }
    }
    if (has_properties)
        for (const auto& [name, member] : properties->get_ref<const Json::object_t&>())
            if (!check_schema_bounds(member, depth + 1)) return false;
    if (auto items = schema.find("items"); items != schema.end())
        return check_schema_bounds(*items, depth + 1);
    return true;
}

std::expected<Manifest, ValidationErrors> validate_manifest(const Json& document) {
    const auto& schema = manifest_schema();
    return checked_read<Manifest>(
        document, [&](const Json& d) { return schema.is_valid(d); },
        [](const Json& d) { return manifest_from_value(d); });
}

std::expected<Contract, ValidationErrors> validate_contract(const Json& document) {
    const auto& schema = contract_schema();
    // A value schema may nest deeper than the validator recurses; the depth rule below reports it.
    auto contract = checked_read<Contract>(
        document, [&](const Json& d) { return detail::is_valid_with_deep_value_schemas(schema, d, ""); },
        [](const Json& d) { return contract_from_value(d); });
    if (!contract) return contract;
    // The views point into the strings of the contract's actions, so those must stay unchanged
    // while the set is in use.
    std::unordered_set<std::string_view> ids;
    for (const auto& action : contract->actions) {
        if (!ids.insert(action.id).second || !check_schema_bounds(action.input_schema, 0) ||
            !check_schema_bounds(action.output_schema, 0))
            return std::unexpected(invariant_error());
    }
    return contract;
}

} // namespace nembra::contract
