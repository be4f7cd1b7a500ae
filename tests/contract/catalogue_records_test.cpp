/*
 * Tests the conversion between catalogue JSON and typed records, in both directions for summaries
 * and details and reading only for lists and action documents. Tests start from a valid fixture,
 * change one thing with the with and without helpers or by direct edit, and check whether the
 * reader accepts it. The readers check shape: member names, JSON types and integer form. Patterns
 * and agreement between parts belong to the loaders.
 */
#include <gtest/gtest.h>

#include "contract/catalogue_records.hpp"
#include "contract/fixtures.hpp"

using namespace nembra::contract;
using nembra::common::json_equal;
using nembra::common::write_compact;

using fixtures::with;
using fixtures::without;

TEST(ToolSummaryRecord, ReadsAndWritesSorted) {
    auto s = tool_summary_from_value(fixtures::summary());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->id, "text-tools");
    EXPECT_EQ(s->published_at, 1767225600000u);
    const Json written = tool_summary_to_value(*s);
    EXPECT_TRUE(json_equal(written, fixtures::summary()));
    std::vector<std::string> keys;
    // Keys are gathered in iteration order, so the vector comparison pins their order as well as
    // their names.
    for (const auto& [key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"abi_version", "category", "icon_path", "id", "name",
                                              "published_at", "sha256", "summary", "tags", "version"}));
}

TEST(ToolSummaryRecord, PublishedAtIsAPlainUnsigned64BitInteger) {
    // 18446744073709551615 is the largest 64-bit value and the next row is one more. 1.0 and 1e3
    // are whole numbers but not written as integers, so they are refused. fixtures::parse returns
    // null for text it rejects, and null is refused too, so a false row holds whichever layer
    // turned the number down.
    const std::pair<const char*, bool> cases[] = {
        {"0", true},     {"18446744073709551615", true},
        {"-1", false},   {"18446744073709551616", false},
        {"1.5", false},  {"1.0", false},
        {"1e3", false},  {"\"1\"", false},
        {"null", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(tool_summary_from_value(with(fixtures::summary(), "published_at", fixtures::parse(text)))
                      .has_value(),
                  ok)
            << text;
    auto max = tool_summary_from_value(
        with(fixtures::summary(), "published_at", fixtures::parse("18446744073709551615")));
    ASSERT_TRUE(max);
    // Acceptance alone would not show a rounded value; a detour through double could not keep this
    // number exact.
    EXPECT_EQ(max->published_at, 18446744073709551615u);
}

TEST(ToolSummaryRecord, RefusesWrongShapes) {
    const Json s = fixtures::summary();
    // The capital Id row is wrong twice over: id is missing and Id is unknown, so names are
    // matched case-sensitively.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"extra member", with(s, "rating", 5)},
        {"capital Id", with(without(s, "id"), "Id", "text-tools")},
        {"missing sha256", without(s, "sha256")},
        {"tags holding a number", with(s, "tags", fixtures::parse(R"(["a",1])"))},
        {"null name", with(s, "name", nullptr)},
        {"number version", with(s, "version", 1)},
    };
    for (const auto& [name, value] : cases)
        EXPECT_FALSE(tool_summary_from_value(Json(value))) << name;
    // Each element is copied into v so that it can be moved into the reader.
    for (Json v : {Json(nullptr), Json("x"), Json(1), Json::array()})
        EXPECT_FALSE(tool_summary_from_value(std::move(v)));
    auto empty_tags = tool_summary_from_value(with(s, "tags", Json::array()));
    ASSERT_TRUE(empty_tags);
    EXPECT_TRUE(empty_tags->tags.empty());
}

// The typed reader treats a null cursor and a missing one alike, as no next page. load_tool_list
// is stricter and refuses a page without the member, so this tolerance is visible only when the
// reader is called directly.
TEST(ToolListRecord, CursorForms) {
    auto list = tool_list_from_value(fixtures::tool_list(3));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items.size(), 3u);
    EXPECT_EQ(list->items[2].id, "tool-2");
    EXPECT_EQ(list->next_cursor, "page-2");

    EXPECT_EQ(tool_list_from_value(with(fixtures::tool_list(1), "next_cursor", nullptr))->next_cursor,
              std::nullopt);
    EXPECT_EQ(tool_list_from_value(without(fixtures::tool_list(1), "next_cursor"))->next_cursor,
              std::nullopt);
    EXPECT_EQ(tool_list_from_value(with(fixtures::tool_list(1), "next_cursor", "abc"))->next_cursor, "abc");
    EXPECT_FALSE(tool_list_from_value(with(fixtures::tool_list(1), "next_cursor", 5)));
    EXPECT_FALSE(tool_list_from_value(without(fixtures::tool_list(1), "items")));
    EXPECT_FALSE(tool_list_from_value(with(fixtures::tool_list(1), "extra", 1)));
    // One element that is not a valid summary makes the whole list fail; it is not skipped.
    EXPECT_FALSE(tool_list_from_value(with(fixtures::tool_list(1), "items", fixtures::parse("[1]"))));
    auto empty = tool_list_from_value(with(fixtures::tool_list(0), "items", Json::array()));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
}

// Equality is checked at two levels, the written JSON and the record itself, and both must notice
// the same differences.
TEST(ToolDetailRecord, RoundTripsAndComparesByValue) {
    auto detail = tool_detail_from_value(fixtures::detail());
    ASSERT_TRUE(detail) << detail.error().message;
    EXPECT_EQ(detail->descriptor.signing_key_id, "release-2026");
    EXPECT_EQ(detail->contract.actions.size(), 2u);

    const Json written = tool_detail_to_value(*detail);
    EXPECT_TRUE(json_equal(written, fixtures::detail()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"contract", "descriptor", "manifest", "tool"}));
    auto again = tool_detail_from_value(Json(written));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *detail);

    ToolDetail later = *detail;
    later.tool.published_at += 1;
    EXPECT_FALSE(json_equal(tool_detail_to_value(later), written));
    ToolDetail float_bound = *detail;
    // The fixture holds the integer 100000. The values are numerically equal, but the two checks
    // below must still tell a float from an integer, including deep inside a value schema.
    float_bound.contract.actions[0].input_schema["properties"]["text"]["maxLength"] = 100000.0;
    EXPECT_FALSE(json_equal(tool_detail_to_value(float_bound), written));
    EXPECT_FALSE(float_bound == *detail);
}

TEST(ToolDetailRecord, RefusesWrongShapes) {
    for (const char* key : {"tool", "manifest", "contract", "descriptor"})
        EXPECT_FALSE(tool_detail_from_value(without(fixtures::detail(), key))) << key;
    Json extra_manifest = fixtures::detail();
    // The extra member sits one level down, which shows that nested records refuse unknown members
    // as the outer one does.
    extra_manifest["manifest"]["extra"] = 1;
    EXPECT_FALSE(tool_detail_from_value(std::move(extra_manifest)));
    Json extra_descriptor = fixtures::detail();
    extra_descriptor["descriptor"]["extra"] = 1;
    EXPECT_FALSE(tool_detail_from_value(std::move(extra_descriptor)));
    Json float_version = fixtures::detail();
    // The artifact schema accepts 1.0 here because it compares by value, so the typed reader is
    // what insists on an integer.
    float_version["descriptor"]["schema_version"] = 1.0;
    EXPECT_FALSE(tool_detail_from_value(std::move(float_version)));
    EXPECT_FALSE(tool_detail_from_value(with(fixtures::detail(), "extra", 1)));
}

// The source documents are const and read in place, then compared with a fresh fixture or probed
// at one member. A reader that moved strings or arrays out of its argument would leave them
// changed.
TEST(CatalogueRecords, ConstReadersLeaveTheValueAlone) {
    const Json detail = fixtures::detail();
    auto read = tool_detail_from_value(detail);
    ASSERT_TRUE(read);
    EXPECT_TRUE(json_equal(detail, fixtures::detail()));
    EXPECT_EQ(*read, *tool_detail_from_value(fixtures::detail()));
    const Json list = fixtures::tool_list(2);
    ASSERT_TRUE(tool_list_from_value(list));
    EXPECT_EQ(list["items"][1]["id"], "tool-1");
    const Json actions = fixtures::actions_document();
    ASSERT_TRUE(tool_actions_from_value(actions));
    EXPECT_TRUE(json_equal(actions, fixtures::actions_document()));
    const Json summary = fixtures::summary();
    // with works on its own copy, so the failed read cannot disturb summary before the successful
    // one below.
    EXPECT_FALSE(tool_summary_from_value(fixtures::with(summary, "extra", 1)));
    ASSERT_TRUE(tool_summary_from_value(summary));
    EXPECT_EQ(summary["name"], "Outils texte");
}

// The order of actions is kept: to_upper is second in the fixture and must be at index 1. An empty
// array is fine for this reader, although load_tool_actions refuses it.
TEST(ToolActionsRecord, ReadsActionsInOrder) {
    auto actions = tool_actions_from_value(fixtures::actions_document());
    ASSERT_TRUE(actions);
    EXPECT_EQ(actions->tool_id, "text-tools");
    ASSERT_EQ(actions->actions.size(), 2u);
    EXPECT_EQ(actions->actions[1].id, "to_upper");
    auto empty = tool_actions_from_value(with(fixtures::actions_document(), "actions", Json::array()));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->actions.empty());
    EXPECT_FALSE(tool_actions_from_value(without(fixtures::actions_document(), "version")));
    EXPECT_FALSE(
        tool_actions_from_value(with(fixtures::actions_document(), "actions", fixtures::parse("[{}]"))));
}
