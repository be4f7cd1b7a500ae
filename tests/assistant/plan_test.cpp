// The AI plan document and the masking of step results.
#include <gtest/gtest.h>

#include <string>

#include "assistant/plan.hpp"
#include "common/schema.hpp"

namespace nembra::assistant {
namespace {

// A step that satisfies every rule of the plan document; tests start from it and change one thing.
Json step(Json input = Json::object()) {
    return Json{{"tool_id", "calculatrice"},
                {"action_id", "multiply"},
                {"input", std::move(input)},
                {"requires_consent", true}};
}

// Takes Json and not typed values, so that a test can also pass a wrong type, such as an object
// for the steps.
Json plan_with(Json steps, Json summary = "x") {
    return Json{{"v", 1}, {"steps", std::move(steps)}, {"summary", std::move(summary)}};
}

// The names m0, m1 and so on are all different, so the object has exactly n members.
Json members(int n) {
    Json object = Json::object();
    for (int i = 0; i < n; ++i)
        object["m" + std::to_string(i)] = i;
    return object;
}

// Repeats whole pieces, so 500 times "é" gives 500 characters in 1,000 bytes. The length cases use
// this to tell characters from bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(AiPlan, EmbeddedSchemaIsADraft2020Document) {
    auto schema = common::parse_strict(ai_plan_schema_text());
    ASSERT_TRUE(schema);
    EXPECT_EQ((*schema)["$schema"], "https://json-schema.org/draft/2020-12/schema");
    // The schema must stand on its own without a "$defs" section, and it must also compile, as
    // checked next.
    EXPECT_FALSE(schema->contains("$defs"));
    EXPECT_TRUE(common::CompiledSchema::compile(*schema).has_value());
}

TEST(AiPlan, ReadGivesTheStepsInOrder) {
    Json second = step(Json{{"a", 25}, {"b", 48}});
    second["tool_id"] = "formateur-texte";
    second["action_id"] = "format";
    auto plan = read_ai_plan(plan_with(Json::array({step(), second}), "Multiplier puis formater"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->summary, "Multiplier puis formater");
    ASSERT_EQ(plan->steps.size(), 2u);
    EXPECT_EQ(plan->steps[0].tool_id, "calculatrice");
    EXPECT_EQ(plan->steps[0].action_id, "multiply");
    EXPECT_EQ(plan->steps[0].input, Json::object());
    EXPECT_EQ(plan->steps[1].tool_id, "formateur-texte");
    EXPECT_EQ(plan->steps[1].action_id, "format");
    EXPECT_EQ(plan->steps[1].input, (Json{{"a", 25}, {"b", 48}}));
    // A plan without a summary gives an error, not a plan with an empty summary.
    EXPECT_EQ(read_ai_plan(Json{{"v", 1}, {"steps", Json::array({step()})}}), std::unexpected(PlanInvalid{}));
}

TEST(AiPlan, DocumentRules) {
    // Applies one change to a valid step, so a refusal can only come from that change.
    auto with_step = [](auto change) {
        Json s = step();
        change(s);
        return plan_with(Json::array({s}));
    };
    struct Case {
        const char* name;
        Json plan;
        bool valid;
    };
    // Most limits are tested on both sides: 10 and 11 steps, 500 and 501 characters of summary, 64
    // and 65 of an id, 100 and 101 input members. Lengths count characters, as 500 "é" pass.
    // Unknown members are refused, "bind" included, although the confirmed run accepts it in its
    // own steps.
    const Case cases[] = {
        {"empty steps, one-character summary", plan_with(Json::array()), true},
        {"one step", plan_with(Json::array({step()})), true},
        {"ten steps", plan_with(Json(std::vector<Json>(10, step()))), true},
        {"eleven steps", plan_with(Json(std::vector<Json>(11, step()))), false},
        {"empty summary", plan_with(Json::array(), ""), false},
        {"500-character summary (2 bytes each)", plan_with(Json::array(), repeat("é", 500)), true},
        {"501-character summary", plan_with(Json::array(), repeat("x", 501)), false},
        {"v 2", Json{{"v", 2}, {"steps", Json::array()}, {"summary", "x"}}, false},
        {"v as a string", Json{{"v", "1"}, {"steps", Json::array()}, {"summary", "x"}}, false},
        {"fourth root member", Json{{"v", 1}, {"steps", Json::array()}, {"summary", "x"}, {"extra", 0}},
         false},
        {"no summary", Json{{"v", 1}, {"steps", Json::array()}}, false},
        {"steps not an array", plan_with(Json::object()), false},
        {"not an object", Json::array(), false},
        {"requires_consent false", with_step([](Json& s) { s["requires_consent"] = false; }), false},
        {"step carrying bind", with_step([](Json& s) { s["bind"] = Json::object(); }), false},
        {"step without input", with_step([](Json& s) { s.erase("input"); }), false},
        {"two-character tool id", with_step([](Json& s) { s["tool_id"] = "ab"; }), false},
        {"three-character tool id", with_step([](Json& s) { s["tool_id"] = "abc"; }), true},
        {"64-character tool id", with_step([](Json& s) { s["tool_id"] = repeat("a", 64); }), true},
        {"65-character tool id", with_step([](Json& s) { s["tool_id"] = repeat("a", 65); }), false},
        {"two hyphens in a row", with_step([](Json& s) { s["tool_id"] = "a--b"; }), false},
        {"upper-case letter", with_step([](Json& s) { s["tool_id"] = "Calc"; }), false},
        {"tool id ending in a hyphen", with_step([](Json& s) { s["tool_id"] = "abc-"; }), false},
        {"empty action id", with_step([](Json& s) { s["action_id"] = ""; }), false},
        {"64-character action id", with_step([](Json& s) { s["action_id"] = repeat("é", 64); }), true},
        {"65-character action id", with_step([](Json& s) { s["action_id"] = repeat("a", 65); }), false},
        {"input an array", with_step([](Json& s) { s["input"] = Json::array(); }), false},
        {"input of 100 members", with_step([](Json& s) { s["input"] = members(100); }), true},
        {"input of 101 members", with_step([](Json& s) { s["input"] = members(101); }), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_valid_ai_plan(c.plan), c.valid) << c.name;
}

TEST(AiPlan, SizeLimitIsOnTheCompactForm) {
    Json plan = plan_with(Json::array({step(Json{{"s", ""}})}));
    // The size with an empty "s". Each added "a" needs no escaping and costs one byte, so total -
    // base letters give exactly the wanted size.
    const std::size_t base = common::compact_size(plan).value();
    for (std::size_t total : {kMaxPlanBytes, kMaxPlanBytes + 1}) {
        plan["steps"][0]["input"]["s"] = std::string(total - base, 'a');
        // Fatal, because the comparison below means nothing if the plan does not have the intended
        // size.
        ASSERT_EQ(common::compact_size(plan).value(), total);
        EXPECT_EQ(is_valid_ai_plan(plan), total <= kMaxPlanBytes) << total;
    }
    // Text that cannot be written is refused before the schema sees it.
    plan["steps"][0]["input"]["s"] = std::string("\xff");
    EXPECT_FALSE(is_valid_ai_plan(plan));
}

TEST(Redaction, Strings) {
    struct Case {
        const char* text;
        bool masked;
    };
    // A path is recognised by ":\" even with no drive letter, or by "/home/" or "/Users/" at the
    // very start. Letter case counts, a forward slash after the drive is not enough, and "/home"
    // without its final slash is left alone.
    const Case cases[] = {
        {"C:\\Users\\x", true}, {"/home/u/f", true},  {"/Users/u", true},  {"x:\\", true},
        {":\\", true},          {"/home/", true},     {"/users/u", false}, {"/home", false},
        {"C:/Users/x", false},  {"a /home/u", false}, {"HOME/u", false},   {"", false},
    };
    for (const Case& c : cases) {
        Json value = c.text;
        redact_paths(value, 0);
        EXPECT_EQ(value, c.masked ? Json("[chemin masqué]") : Json(c.text)) << c.text;
    }
    // The sizes are in bytes: "é" takes two in UTF-8, so 15 characters make 16 bytes and 8 make 9.
    EXPECT_EQ(std::string("[chemin masqué]").size(), 16u);
    EXPECT_EQ(std::string("[masqué]").size(), 9u);
}

// A sensitive name masks the whole value, whatever its type, even null or an object. "PATH" and
// "base64" are not such names, since case and the underscore count; their values are masked only
// because they look like paths. The two different marks show which rule applied.
TEST(Redaction, MembersByName) {
    Json value = {
        {"path", 5},
        {"bytes", "abc"},
        {"handle", Json::array({1})},
        {"file_path", "x"},
        {"file_handle", true},
        {"image_base64", Json::object({{"a", "/home/u"}})},
        {"_base64", nullptr},
        {"PATH", "/home/u"},
        {"base64", "/Users/u"},
        {"name", "plain"},
        {"n", 3},
        {"nested", {{"path", "/tmp/x"}, {"list", Json::array({"C:\\a", 1, nullptr})}}},
    };
    redact_paths(value, 0);
    const Json expected = {
        {"path", "[masqué]"},
        {"bytes", "[masqué]"},
        {"handle", "[masqué]"},
        {"file_path", "[masqué]"},
        {"file_handle", "[masqué]"},
        {"image_base64", "[masqué]"},
        {"_base64", "[masqué]"},
        {"PATH", "[chemin masqué]"},
        {"base64", "[chemin masqué]"},
        {"name", "plain"},
        {"n", 3},
        {"nested", {{"path", "[masqué]"}, {"list", Json::array({"[chemin masqué]", 1, nullptr})}}},
    };
    EXPECT_EQ(value, expected);
}

// Puts the value at the given depth, the outermost array being depth 0. Json::array is needed to
// add a level each time, as plain braces around one value may just copy it.
Json nested_in_arrays(Json value, int levels) {
    for (int i = 0; i < levels; ++i)
        value = Json::array({std::move(value)});
    return value;
}

TEST(Redaction, DepthSixteenIsKeptSeventeenBecomesNull) {
    struct Case {
        int depth;
        Json leaf;
        Json expected;
    };
    // Depth is checked before content: a path at depth 17 becomes null and not the path mark, and
    // an object there goes as a whole.
    const Case cases[] = {
        {16, 7, 7},
        {17, 7, nullptr},
        {16, "/home/u", "[chemin masqué]"},
        {17, "/home/u", nullptr},
        {17, Json::object({{"a", 1}}), nullptr},
    };
    for (const Case& c : cases) {
        Json value = nested_in_arrays(c.leaf, c.depth);
        redact_paths(value, 0);
        EXPECT_EQ(value, nested_in_arrays(c.expected, c.depth)) << c.depth << " " << c.leaf.dump();
    }
    // An object at depth 16: its sensitive member is masked, its other members (depth 17) become null.
    Json value = nested_in_arrays(Json{{"path", 1}, {"keep", 2}, {"x_base64", "A"}}, 16);
    redact_paths(value, 0);
    EXPECT_EQ(value,
              nested_in_arrays(Json{{"path", "[masqué]"}, {"keep", nullptr}, {"x_base64", "[masqué]"}}, 16));
    // Started deeper than the bound, the value itself goes.
    Json deep = Json{{"path", 1}};
    // The second argument is the depth at which the value is taken to stand, so a caller may start
    // below the root.
    redact_paths(deep, 17);
    EXPECT_TRUE(deep.is_null());
}

TEST(Payload, SizeIsMeasuredAfterRedaction) {
    // The size of {"t":""}, which is 8 bytes; the rest of the wanted total is filled with letters
    // that take one byte each.
    const std::size_t wrapper = common::compact_size(Json{{"t", ""}}).value();
    for (std::size_t total : {kMaxPayloadBytes, kMaxPayloadBytes + 1}) {
        Json result = {{"t", std::string(total - wrapper, 'a')}};
        auto shown = prepare_ai_payload(result);
        EXPECT_EQ(shown.has_value(), total <= kMaxPayloadBytes) << total;
        if (shown) {
            // A result with nothing to mask comes back unchanged, even at exactly the limit.
            EXPECT_EQ(*shown, result);
        }
    }
    // The 40,000 characters are replaced by a nine-byte mark before the size is measured, so a
    // result with a large image can still be shown.
    auto masked =
        prepare_ai_payload(Json{{"png_base64", std::string(40'000, 'A')}, {"where", "/home/u/x.png"}});
    ASSERT_TRUE(masked);
    EXPECT_EQ(*masked, (Json{{"png_base64", "[masqué]"}, {"where", "[chemin masqué]"}}));
    // The byte \xc3 starts a two-byte sequence that never ends, so the result cannot be written as
    // JSON and there is no payload.
    EXPECT_FALSE(prepare_ai_payload(Json{{"t", std::string("\xc3")}}));
}

// Members are chosen by name ending and string type alone. The text is neither decoded nor masked,
// so "/home/u" comes back as it is, while the number 3 is skipped.
TEST(Base64Outputs, StringMembersEndingInBase64) {
    const Json result = {
        {"png_base64", "iVBOR"}, {"n_base64", 3}, {"name", "x"}, {"where_base64", "/home/u"}};
    EXPECT_EQ(base64_outputs(result),
              (std::map<std::string, std::string>{{"png_base64", "iVBOR"}, {"where_base64", "/home/u"}}));
    // Objects inside an array are not searched: a result that is not itself an object gives an
    // empty map.
    EXPECT_TRUE(base64_outputs(Json::array({result})).empty());
    EXPECT_TRUE(base64_outputs(Json("x_base64")).empty());
    EXPECT_TRUE(base64_outputs(Json()).empty());
}

} // namespace
} // namespace nembra::assistant
