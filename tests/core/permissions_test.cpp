#include "core/permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/json.hpp"
#include "contract/schemas.hpp"

namespace nembra::core {
namespace {

// The permission lists a manifest and each contract action may declare: the same names as the table,
// each at most once.
TEST(PermissionTable, HoldsTheNamesTheContractSchemasAccept) {
    std::set<std::string> table;
    for (const auto& kind : permission_kinds)
        table.insert(std::string(kind.name));
    ASSERT_EQ(table.size(), permission_kinds.size()) << "a name listed twice";

    auto manifest = common::parse_strict(contract::manifest_schema_text);
    auto contract = common::parse_strict(contract::contract_schema_text);
    ASSERT_TRUE(manifest && contract);
    const common::Json lists[] = {
        manifest->at("properties").at("permissions"),
        contract->at("properties").at("actions").at("items").at("properties").at("permissions"),
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.dump());
        std::set<std::string> accepted;
        for (const auto& name : list.at("items").at("enum"))
            accepted.insert(name.get<std::string>());
        EXPECT_EQ(accepted, table);
        EXPECT_EQ(list.at("maxItems"), permission_kinds.size());
    }
}

} // namespace
} // namespace nembra::core
