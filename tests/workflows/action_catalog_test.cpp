/*
 * Registers small made-up tool packages in an action catalog and checks what the catalog accepts,
 * how it names entries and how each entry is fingerprinted. Registration turns each action of a
 * package into an entry found under the tool id, a dot and the action id, and carries the instance
 * number given by the caller. The fingerprint test starts from an entry found this way and alters
 * copies of it. A last test needs no catalog and looks at single actions for signs of side
 * effects.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "verify/primitives.hpp"
#include "workflows/action_catalog.hpp"

namespace nembra::workflows {
namespace {

using testing::make_action;
using testing::make_package;
using testing::parse;

// Gives ids from a0 upwards, so actions within one package never clash; packages may reuse the ids
// because the tool id sets their entries apart.
std::vector<contract::Action> actions(int count, std::string_view prefix = "a") {
    std::vector<contract::Action> out;
    for (int i = 0; i < count; ++i)
        out.push_back(make_action(std::string(prefix) + std::to_string(i)));
    return out;
}

// Fills up to the edge first: 199 tools of 10 actions make 1990 entries. Eleven more would make
// 2001 and are refused, ten more make exactly 2000.
TEST(ActionCatalog, CapacityIsTwoThousandEntries) {
    ActionCatalog catalog;
    for (int t = 0; t < 199; ++t)
        ASSERT_TRUE(register_tool_actions(catalog, make_package("tool" + std::to_string(t), actions(10)), t));
    ASSERT_EQ(catalog.size(), 1990u);
    EXPECT_EQ(register_tool_actions(catalog, make_package("big", actions(11)), 500).error(),
              WorkflowCode::Limit);
    // A refused package leaves nothing behind, not even the ten actions that would still have
    // fitted.
    EXPECT_EQ(catalog.size(), 1990u);
    EXPECT_TRUE(register_tool_actions(catalog, make_package("fits", actions(10)), 501));
    EXPECT_EQ(catalog.size(), 2000u);
}

TEST(ActionCatalog, ToolsRegisterOnceByPrefix) {
    ActionCatalog catalog;
    ASSERT_TRUE(register_tool_actions(catalog, make_package("text", {make_action("run")}), 1));
    EXPECT_TRUE(register_tool_actions(catalog, make_package("text-extra", {make_action("run")}), 2));
    // A second package with a known tool id is refused even though its action is new, and the
    // first registration keeps its entry and instance number.
    auto again = register_tool_actions(catalog, make_package("text", {make_action("other")}), 3);
    EXPECT_EQ(again.error(), WorkflowCode::Changed);
    ASSERT_NE(catalog.find("text.run"), nullptr);
    EXPECT_EQ(catalog.find("text.run")->instance_id, 1u);
    EXPECT_EQ(catalog.find("text.other"), nullptr);
    EXPECT_NE(catalog.find("text-extra.run"), nullptr);
    // Lookup is case-sensitive.
    EXPECT_EQ(catalog.find("Text.run"), nullptr);
    EXPECT_EQ(catalog.find("text.run")->package_sha256, verify::sha256_hex(std::string_view("pkg")));
}

TEST(ActionFingerprint, CoversEveryField) {
    ActionCatalog catalog;
    ASSERT_TRUE(register_tool_actions(
        catalog,
        make_package("t", {make_action("x", R"({"type":"object","properties":{"a":{"type":"string"}}})")}),
        7));
    // Taken by value, so the lambda below can alter copies while the base and its fingerprint stay
    // fixed.
    const ValidatedAction base = *catalog.find("t.x");
    const std::string fp = action_fingerprint(base);
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp, action_fingerprint(base));

    auto changed = [&](auto mutate) {
        ValidatedAction copy = base;
        mutate(copy);
        return action_fingerprint(copy) != fp;
    };
    EXPECT_TRUE(changed([](auto& a) { a.instance_id = 8; }));
    // Swaps the first digit for one that is sure to differ, whatever the hash starts with.
    EXPECT_TRUE(changed([](auto& a) { a.package_sha256[0] = a.package_sha256[0] == '0' ? '1' : '0'; }));
    EXPECT_TRUE(changed([](auto& a) { a.version = "1.0.1"; }));
    EXPECT_TRUE(changed([](auto& a) { a.action.input_schema["properties"]["a"]["type"] = "number"; }));
    EXPECT_TRUE(changed([](auto& a) { a.action.output_schema["x"] = 1; }));
    EXPECT_TRUE(changed([](auto& a) { a.action.permissions.push_back("file.read"); }));
    EXPECT_TRUE(changed([](auto& a) { a.action.idempotent = !a.action.idempotent; }));
    EXPECT_TRUE(changed([](auto& a) { a.action.timeout_ms += 1; }));
    EXPECT_TRUE(changed([](auto& a) { a.action.side_effect = "None"; }));
    // Key order inside a schema object does not count.
    EXPECT_FALSE(changed([](auto& a) {
        a.action.input_schema = parse(R"({"properties":{"a":{"type":"string"}},"type":"object"})");
    }));
}

TEST(ActionCatalog, SameActionIdInTwoToolsGivesTwoEntries) {
    ActionCatalog catalog;
    ASSERT_TRUE(register_tool_actions(catalog, make_package("one", {make_action("go")}), 1));
    ASSERT_TRUE(register_tool_actions(catalog, make_package("two", {make_action("go")}), 2));
    EXPECT_EQ(catalog.find("one.go")->tool_id, "one");
    EXPECT_EQ(catalog.find("two.go")->tool_id, "two");
}

TEST(MayHaveEffects, PermissionOrSideEffect) {
    EXPECT_FALSE(may_have_effects(make_action("a")));
    EXPECT_TRUE(may_have_effects(make_action("a", "{}", "{}", {"file.read"})));
    // The side effect text is compared exactly: upper-case NONE counts as an effect, as does any
    // free text such as the next one.
    EXPECT_TRUE(may_have_effects(make_action("a", "{}", "{}", {}, "NONE")));
    EXPECT_TRUE(may_have_effects(make_action("a", "{}", "{}", {}, "writes")));
}

} // namespace
} // namespace nembra::workflows
