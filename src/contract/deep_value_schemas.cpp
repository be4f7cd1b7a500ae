#include "contract/deep_value_schemas.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "contract/defect.hpp"
#include "contract/field_reader.hpp"
#include "contract/schemas.hpp"
#include "contract/texts.hpp"

namespace nembra::contract::detail {
namespace {

// Shallow documents go to the validator whole. Pieces of 32 value-schema levels stay far below its
// recursion bound (about three evaluation steps a level).
constexpr std::size_t kWholeDocumentDepth = 64;
constexpr std::size_t kPieceLevels = 32;

// The contract schema's value-schema definition on its own.
const common::CompiledSchema& value_schema() {
    static const common::CompiledSchema schema = [] {
        auto contract = common::parse_strict(contract_schema_text);
        if (!contract) build_defect(text::defect_schema_json);
        Json document = Json::object();
        document["$schema"] = (*contract)["$schema"];
        document["$defs"] = std::move((*contract)["$defs"]);
        document["$ref"] = "#/$defs/valueSchema";
        auto compiled = common::CompiledSchema::compile(document);
        if (!compiled) build_defect(text::defect_contract_schema);
        return std::move(*compiled);
    }();
    return schema;
}

// Moves every value schema `kPieceLevels` below `root` into `pieces`, leaving a valid stand-in. Only the
// places where the definition applies a value schema again are followed: each member of an object
// `properties`, and `items`, of an object.
void cut_deep_levels(Json& root, std::vector<Json>& pieces) {
    std::vector<std::pair<Json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [node, level] = todo.back();
        todo.pop_back();
        if (level == kPieceLevels) {
            pieces.push_back(std::move(*node));
            *node = Json{{"type", "null"}};
            continue;
        }
        if (!node->is_object()) continue;
        if (auto properties = node->find("properties"); properties != node->end() && properties->is_object())
            for (auto& [name, member] : properties->items())
                todo.emplace_back(&member, level + 1);
        if (auto items = node->find("items"); items != node->end()) todo.emplace_back(&*items, level + 1);
    }
}

} // namespace

bool is_valid_with_deep_value_schemas(const common::CompiledSchema& schema, const Json& document,
                                      std::string_view actions_holder) {
    const std::size_t depth = common::json_depth(document);
    if (depth > kMaxWalkDepth) return false;
    if (depth <= kWholeDocumentDepth) return schema.is_valid(document);

    Json copy = document;
    std::vector<Json> pieces;
    Json* holder = &copy;
    if (!actions_holder.empty()) {
        auto member = copy.is_object() ? copy.find(std::string(actions_holder)) : copy.end();
        holder = member != copy.end() ? &*member : nullptr;
    }
    if (holder != nullptr && holder->is_object())
        if (auto actions = holder->find("actions"); actions != holder->end() && actions->is_array())
            for (auto& action : *actions) {
                if (!action.is_object()) continue;
                for (const char* key : {"input_schema", "output_schema"})
                    if (auto value = action.find(key); value != action.end()) cut_deep_levels(*value, pieces);
            }
    if (!schema.is_valid(copy)) return false;
    while (!pieces.empty()) {
        Json piece = std::move(pieces.back());
        pieces.pop_back();
        cut_deep_levels(piece, pieces);
        if (!value_schema().is_valid(piece)) return false;
    }
    return true;
}

} // namespace nembra::contract::detail
