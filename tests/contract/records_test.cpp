/*
 * Converts fixture documents to typed records and back, and pins what the typed reading accepts
 * before any schema rule applies. A JSON value goes through a `*_from_value` function, which
 * yields a record or an error, and `*_to_value` must rebuild an equal value from that record.
 * Reading is strict about shape: the exact key set, the JSON type of a member and the width of
 * integers. It is indifferent to meaning, so an unknown permission or a zero timeout still reads.
 * Refusals are provoked by changing a good fixture through `with` and `without`, which keeps the
 * rest of the document valid.
 */
#include <gtest/gtest.h>

#include "contract/descriptor.hpp"
#include "contract/fixtures.hpp"
#include "contract/records.hpp"

using namespace nembra::contract;
using nembra::common::json_equal;
using nembra::common::write_compact;

using fixtures::with;
using fixtures::without;

TEST(ManifestRecord, ReadsEveryFieldAndWritesItBackEqual) {
    const Json source = fixtures::manifest();
    auto m = manifest_from_value(source);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->id, "text-tools");
    EXPECT_EQ(m->seo.title, "Outils texte");
    EXPECT_EQ(m->tags, (std::vector<std::string>{"texte", "compteur"}));
    EXPECT_EQ(m->permissions, (std::vector<std::string>{"clipboard.write", "file.pick"}));
    EXPECT_TRUE(json_equal(manifest_to_value(*m), source));
    // The const overload leaves the caller's value alone.
    EXPECT_TRUE(json_equal(source, fixtures::manifest()));
    // A temporary takes the consuming path instead of the const one, and both must produce the
    // same record.
    auto moved = manifest_from_value(fixtures::manifest());
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, *m);
}

TEST(ManifestRecord, WrittenKeysAreSortedAndEmptyValuesKept) {
    // Empty values are easy for a writer to drop. Both keys must survive, because a document
    // lacking one of them would be refused when read again.
    Json source = with(with(fixtures::manifest(), "tags", Json::array()), "summary", "");
    auto m = manifest_from_value(source);
    ASSERT_TRUE(m);
    auto text = write_compact(manifest_to_value(*m));
    ASSERT_TRUE(text);
    // The comparison is byte for byte: no whitespace, and keys sorted at both levels, so
    // `description` precedes `title` inside `seo` as well.
    EXPECT_EQ(
        *text,
        R"({"abi_version":"1.0","category":"text","description":"Compte les mots, les lignes et les caractères)"
        R"( d'un texte, et change sa casse.","entrypoint":"module.wasm","format_version":"1.0",)"
        R"("icon_path":"assets/icon.svg","id":"text-tools","min_runtime":"1.0.0","name":"Outils texte",)"
        R"("permissions":["clipboard.write","file.pick"],"seo":{"description":"Compter les mots d'un texte.",)"
        R"("title":"Outils texte"},"summary":"","tags":[],"ui_schema_version":"1.0","version":"1.2.3"})");
}

TEST(ManifestRecord, RefusesWrongShapes) {
    const Json m = fixtures::manifest();
    // A manifest has exactly fifteen keys. The capitalised and hyphenated cases remove one key and
    // add another, so the count stays at fifteen and a reader that merely counted keys would let
    // them through.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"sixteenth key", with(m, "extra", "x")},
        {"capitalised key", with(without(m, "id"), "Id", "text-tools")},
        {"hyphenated key", with(without(m, "icon_path"), "icon-path", "assets/icon.svg")},
        {"missing id", without(m, "id")},
        {"missing min_runtime", without(m, "min_runtime")},
        {"missing seo", without(m, "seo")},
        {"seo without title", with(m, "seo", fixtures::parse(R"({"description":"d"})"))},
        {"seo with extra key", with(m, "seo", fixtures::parse(R"({"title":"t","description":"d","x":1})"))},
        {"seo as string", with(m, "seo", "title")},
        {"null name", with(m, "name", nullptr)},
        {"null tags", with(m, "tags", nullptr)},
        {"null permissions", with(m, "permissions", nullptr)},
        {"number version", with(m, "version", 1)},
        {"number format_version", with(m, "format_version", 1.0)},
        {"tag number", with(m, "tags", fixtures::parse(R"(["a", 1])"))},
        {"tags as object", with(m, "tags", Json::object())},
    };
    for (const auto& [name, value] : cases)
        EXPECT_FALSE(manifest_from_value(value)) << name;
    for (const Json& v : {Json(nullptr), Json("x"), Json(1), Json(true), Json::array()})
        EXPECT_FALSE(manifest_from_value(v)) << v.dump();
}

TEST(ManifestRecord, UnknownPermissionIsReadAsText) {
    // The reading neither checks names against the known permissions nor removes repeats: both
    // copies of "camera" arrive in order. The schema is what turns such a list down.
    auto m = manifest_from_value(
        with(fixtures::manifest(), "permissions", fixtures::parse(R"(["camera","camera"])")));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->permissions, (std::vector<std::string>{"camera", "camera"}));
}

TEST(ContractRecord, ReadsActionsInOrderAndWritesBackEqual) {
    const Json source = fixtures::contract();
    auto c = contract_from_value(source);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_EQ(c->actions.size(), 2u);
    EXPECT_EQ(c->actions[0].id, "count_words");
    EXPECT_EQ(c->actions[1].id, "to_upper");
    EXPECT_EQ(c->actions[0].timeout_ms, 5000u);
    EXPECT_TRUE(c->actions[0].idempotent);
    EXPECT_TRUE(json_equal(contract_to_value(*c), source));
    auto text = write_compact(action_to_value(c->actions[0]));
    ASSERT_TRUE(text);
    // The first 48 characters end right after the key `id`, which shows that `description` comes
    // first and `id` second. The search below includes the closing brace, so `timeout_ms` must be
    // the last key.
    EXPECT_EQ(text->substr(0, 48), R"({"description":"Count the words of a text.","id")");
    EXPECT_NE(text->find(R"("side_effect":"none","timeout_ms":5000})"), std::string::npos);
}

TEST(ContractRecord, TimeoutMustBeAPlainIntegerOf32Bits) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Cases are JSON text so that the parser decides the kind of number: 1000.0 and 1e3 become
    // floats and are refused although their value is whole. 4294967295 is the largest 32-bit
    // unsigned value, and one more must be refused, not wrapped to 0.
    const Case cases[] = {
        {"0", true},       {"30000", true}, {"4294967295", true}, {"4294967296", false}, {"-1", false},
        {"1000.0", false}, {"1e3", false},  {"\"1000\"", false},  {"null", false},       {"true", false},
    };
    for (const auto& c : cases) {
        auto a = action_from_value(with(fixtures::action(), "timeout_ms", fixtures::parse(c.text)));
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
    }
    auto max = action_from_value(with(fixtures::action(), "timeout_ms", 4294967295u));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->timeout_ms, 4294967295u);
}

TEST(ContractRecord, RefusesWrongShapes) {
    const Json a = fixtures::action();
    // An action has eight keys. The numbers 0 and 1 must not pass for booleans, and null does not
    // stand for an absent value.
    const std::vector<std::pair<const char*, Json>> actions = {
        {"ninth key", with(a, "title", "x")},
        {"missing idempotent", without(a, "idempotent")},
        {"missing input_schema", without(a, "input_schema")},
        {"idempotent 0", with(a, "idempotent", 0)},
        {"idempotent 1", with(a, "idempotent", 1)},
        {"idempotent string", with(a, "idempotent", "true")},
        {"null idempotent", with(a, "idempotent", nullptr)},
        {"null timeout", with(a, "timeout_ms", nullptr)},
        {"permission number", with(a, "permissions", fixtures::parse("[5]"))},
    };
    for (const auto& [name, value] : actions) {
        EXPECT_FALSE(action_from_value(value)) << name;
        Json c = fixtures::contract();
        // The bad action goes in second place, behind a good one, so a reader that stopped
        // checking after the first entry would be caught.
        c["actions"][1] = value;
        EXPECT_FALSE(contract_from_value(c)) << name << " inside a contract";
    }
    const Json c = fixtures::contract();
    EXPECT_FALSE(contract_from_value(with(c, "extra", 1)));
    EXPECT_FALSE(contract_from_value(without(c, "tool_id")));
    EXPECT_FALSE(contract_from_value(with(c, "actions", nullptr)));
    EXPECT_FALSE(contract_from_value(with(c, "actions", fixtures::parse("[1]"))));
}

TEST(ContractRecord, AcceptsWhatOnlyTheSchemaRefuses) {
    // Null schemas, unknown side effects and an empty action list are the schema's business.
    Json a = with(with(fixtures::action(), "input_schema", nullptr), "side_effect", "teleport");
    // The key `input_schema` must be present, as the missing-key case above shows, but its value
    // is carried through unread, null included.
    auto read = action_from_value(a);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->input_schema.is_null());
    EXPECT_EQ(read->side_effect, "teleport");
    auto empty = contract_from_value(with(fixtures::contract(), "actions", Json::array()));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->actions.empty());
}

TEST(ContractRecord, EqualityComparesSchemaNumbersByKind) {
    auto a = action_from_value(fixtures::action());
    Json changed = fixtures::action();
    // The JSON library's own == treats 100000 and 100000.0 as equal, so record equality needs a
    // stricter comparison that also looks at the number's kind.
    changed["input_schema"]["properties"]["text"]["maxLength"] = 100000.0;
    auto b = action_from_value(changed);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(*a == *b);
    EXPECT_TRUE(*a == *action_from_value(fixtures::action()));
}

TEST(ContractRecord, HostileNestingIsRefusedWithoutCrashing) {
    // A schema value nested far deeper than any recursive copy could survive.
    const std::size_t depth = 200000;
    Json a = fixtures::action();
    // The parsed value is moved into place, because copying a Json recurses once per level and
    // would exhaust the stack at this depth.
    a["input_schema"] = fixtures::parse(std::string(depth, '[') + std::string(depth, ']'), depth + 1);
    ASSERT_TRUE(a["input_schema"].is_array());
    EXPECT_FALSE(action_from_value(a));
    // The consuming overload comes last since `a` may be left emptied by the move. Both overloads
    // have to notice the depth before they copy or walk the schema.
    EXPECT_FALSE(action_from_value(std::move(a)));
}

TEST(DescriptorRecord, ReadsObjectAndArrayForms) {
    const Json source = fixtures::descriptor();
    auto d = descriptor_from_value(source);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->schema_version, 1);
    EXPECT_EQ(d->signing_key_id, "release-2026");
    EXPECT_TRUE(json_equal(descriptor_to_value(*d), source));
    auto text = write_compact(descriptor_to_value(*d));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(0, 40), R"({"abi_version":"1.0","schema_version":1,)");

    // The positional form starts with the schema version, unlike the written object, whose sorted
    // keys start with `abi_version`. Reordering the descriptor's fields would break this form
    // while leaving the keyed one working.
    Json array = Json::array(
        {1, "text-tools", "1.2.3", "1.0", fixtures::sha256_hex, "release-2026", fixtures::signature_b64});
    auto from_array = descriptor_from_value(array);
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array, *d);
    // Index 6 is the signature, the last of seven values. A shorter array is refused, not filled
    // with a default.
    array.erase(6);
    EXPECT_FALSE(descriptor_from_value(array));
}

TEST(DescriptorRecord, SchemaVersionIsAPlainByte) {
    struct Case {
        const char* text;
        bool ok;
    };
    // 255 is the top of an unsigned byte. A narrowing cast would turn 256 into 0 and -1 into 255,
    // both acceptable values, so the range has to be checked before converting.
    const Case cases[] = {{"0", true},   {"1", true},    {"255", true},    {"256", false},
                          {"-1", false}, {"1.0", false}, {"\"1\"", false}, {"null", false}};
    for (const auto& c : cases)
        EXPECT_EQ(
            descriptor_from_value(with(fixtures::descriptor(), "schema_version", fixtures::parse(c.text)))
                .has_value(),
            c.ok)
            << c.text;
    EXPECT_FALSE(descriptor_from_value(with(fixtures::descriptor(), "extra", "x")));
    EXPECT_FALSE(descriptor_from_value(without(fixtures::descriptor(), "signature")));
    EXPECT_FALSE(descriptor_from_value(with(fixtures::descriptor(), "sha256", 5)));
}
