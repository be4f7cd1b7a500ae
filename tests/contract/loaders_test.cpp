/*
 * Tests the path from a raw catalogue document to a typed, checked record: schema validation, then
 * typed reading, then, for details and actions, comparison with what the caller asked for. Helpers
 * build a valid document, let a lambda alter it, and reduce the result to a message, with an empty
 * string for success. Other tests cover how schema references are rewritten into one bundle, very
 * large or deep input, and the first build of the bundles under racing threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "contract/fixtures.hpp"
#include "contract/loaders.hpp"
#include "contract/schemas.hpp"

using namespace nembra::contract;

namespace {

constexpr std::size_t mib = 1'048'576;
// Messages are compared exactly. The invalid ones cover a schema refusal as well as a failed typed
// reading; the identity ones are for well-formed documents that disagree with the request or, in a
// detail, with themselves.
const std::string list_invalid = "Réponse du catalogue invalide.";
const std::string detail_invalid = "Fiche invalide.";
const std::string detail_identity = "Identité de la fiche incohérente.";
const std::string actions_invalid = "Actions invalides.";
const std::string actions_identity = "Identité des actions incohérente.";

// "" on success, otherwise the loader's message.
template <class Result> std::string outcome(const Result& result) {
    return result ? std::string() : result.error();
}

// The change is applied to a fresh document that is then moved into the loader, so cases cannot
// affect one another. The items count sets the page size before the change runs.
std::string list_with(const std::function<void(Json&)>& change, std::size_t items = 2) {
    Json doc = fixtures::tool_list(items);
    change(doc);
    return outcome(load_tool_list(std::move(doc)));
}

// The id is what the caller asks for. It is separate from the ids inside the document so that
// either side can be made to differ.
std::string detail_with(const std::function<void(Json&)>& change, std::string_view id = "text-tools") {
    Json doc = fixtures::detail();
    change(doc);
    return outcome(load_tool_detail(std::move(doc), id));
}

// Defaults match the fixture, so a case that only edits the document fails because of that edit.
std::string actions_with(const std::function<void(Json&)>& change, std::string_view id = "text-tools",
                         std::string_view version = "1.2.3") {
    Json doc = fixtures::actions_document();
    change(doc);
    return outcome(load_tool_actions(std::move(doc), id, version));
}

} // namespace

TEST(SchemaBundle, ReferencesAreRewrittenIntoTheBundle) {
    // A reference to another file becomes a path under that file's name in $defs, and one without
    // a fragment points to the whole entry. A purely local reference such as "#/$defs/ToolSummary"
    // must gain its own document's name, because "#" means the bundle's root once the document is
    // embedded.
    Json doc = fixtures::parse(R"({
      "$id": "https://example.invalid/api.schema.json",
      "$defs": {
        "A": {"$ref": "manifest.schema.json#/properties/id"},
        "B": {"$ref": "artifact.schema.json"},
        "C": {"$ref": "#/$defs/ToolSummary", "$id": "inner"},
        "D": {"allOf": [{"$ref": "contract.schema.json#/$defs/valueSchema"}, {"$ref": "api.schema.json#/x"}]},
        "E": {"$ref": 5}
      }
    })");
    ASSERT_TRUE(rewrite_schema_refs(doc, "api"));
    // Nested $id members must go as well as the top one: in JSON Schema an $id starts a new
    // resource, and "#/..." references below it would resolve there instead of in the bundle.
    EXPECT_FALSE(doc.contains("$id"));
    EXPECT_FALSE(doc["$defs"]["C"].contains("$id"));
    EXPECT_EQ(doc["$defs"]["A"]["$ref"], "#/$defs/manifest/properties/id");
    EXPECT_EQ(doc["$defs"]["B"]["$ref"], "#/$defs/artifact");
    EXPECT_EQ(doc["$defs"]["C"]["$ref"], "#/$defs/api/$defs/ToolSummary");
    EXPECT_EQ(doc["$defs"]["D"]["allOf"][0]["$ref"], "#/$defs/contract/$defs/valueSchema");
    EXPECT_EQ(doc["$defs"]["D"]["allOf"][1]["$ref"], "#/$defs/api/x");
    // A $ref that is not a string is not a reference to rewrite, so it passes through unchanged
    // and is no error.
    EXPECT_EQ(doc["$defs"]["E"]["$ref"], 5);

    // The same rule on a real schema: valueSchema refers to itself, and after the rewrite it must
    // still reach itself from the bundle's root.
    Json contract = fixtures::parse(contract_schema_text);
    ASSERT_TRUE(rewrite_schema_refs(contract, "contract"));
    EXPECT_EQ(contract["$defs"]["valueSchema"]["properties"]["items"]["$ref"],
              "#/$defs/contract/$defs/valueSchema");
    EXPECT_EQ(contract["$schema"], "https://json-schema.org/draft/2020-12/schema");

    // An unknown file name is an error at rewrite time, so it cannot leave a reference that points
    // nowhere in the bundle. The reference sits inside an array to show that arrays are walked
    // too.
    Json unknown = fixtures::parse(R"({"a": [{"$ref": "other.schema.json#/x"}]})");
    auto refused = rewrite_schema_refs(unknown, "api");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unknown local schema reference");
}

TEST(SchemaBundle, EmbeddedTextsParseAndEveryKindCompiles) {
    for (auto text : {manifest_schema_text, contract_schema_text, artifact_schema_text, api_schema_text}) {
        Json doc = fixtures::parse(text);
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft/2020-12/schema");
        EXPECT_FALSE(doc.contains("$id"));
    }
    Json api = fixtures::parse(api_schema_text);
    EXPECT_EQ(api["title"], "Nembra API V1 DTO candidates — stage 9.2");
    // Exact sizes make adding or removing a record type in the schema a deliberate change here as
    // well.
    EXPECT_EQ(api["$defs"].size(), 8u);
    EXPECT_EQ(api["oneOf"].size(), 8u);
    // Refusing an empty object shows that each kind compiled to a schema that demands something;
    // one that accepted anything would fail here.
    for (auto kind : {ApiRecord::ToolList, ApiRecord::ToolDetail, ApiRecord::ToolActions})
        EXPECT_FALSE(validate_api_document(local_api_schemas(kind), Json::object())) << api_record_name(kind);
    EXPECT_TRUE(validate_api_document(local_api_schemas(ApiRecord::ToolList), fixtures::tool_list(1)));
    // The same valid page is refused under another kind, so the kind really selects which record
    // is applied.
    EXPECT_FALSE(validate_api_document(local_api_schemas(ApiRecord::ToolActions), fixtures::tool_list(1)));
}

TEST(ArtifactSchema, DescriptorRules) {
    const auto& schema = artifact_schema();
    EXPECT_TRUE(schema.is_valid(fixtures::descriptor()));
    struct Case {
        const char* name;
        std::string key;
        Json value;
        bool ok;
    };
    // Each row changes one member of a valid descriptor. Pairs of rows sit on both sides of a
    // limit: key ids of 64 and 65 characters, hashes of 64 and 63. The signature of 88 characters
    // has the right length but no padding, and the one with padding is 87 + 2 = 89 long.
    const Case cases[] = {
        {"schema_version 1.0 (const compares by value)", "schema_version", 1.0, true},
        {"schema_version 2", "schema_version", 2, false},
        {"schema_version string", "schema_version", "1", false},
        {"abi 1.1", "abi_version", "1.1", false},
        {"upper-case sha256", "sha256", std::string(63, 'a') + "A", false},
        {"short sha256", "sha256", std::string(63, 'a'), false},
        {"key id with dot", "signing_key_id", "key.1", false},
        {"key id 64", "signing_key_id", std::string(64, 'k'), true},
        {"key id 65", "signing_key_id", std::string(65, 'k'), false},
        {"signature without padding", "signature", std::string(88, 'A'), false},
        {"signature 89", "signature", std::string(87, 'A') + "==", false},
        {"version with build", "version", "1.2.3+b.1", true},
        {"version 01.2.3", "version", "01.2.3", false},
        {"extra", "extra", 1, false},
    };
    for (const auto& c : cases) {
        Json d = fixtures::descriptor();
        // Assignment replaces an existing member or, for "extra", adds a new one, so one loop
        // serves both kinds of case.
        d[c.key] = c.value;
        EXPECT_EQ(schema.is_valid(d), c.ok) << c.name;
    }
    Json missing = fixtures::descriptor();
    missing.erase("signing_key_id");
    EXPECT_FALSE(schema.is_valid(missing));
}

TEST(LoadToolList, PageRules) {
    auto page = load_tool_list(fixtures::tool_list(100));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->items.size(), 100u);
    // A page holds at most 100 items: 100 pass above and 101 fail here.
    EXPECT_EQ(list_with([](Json&) {}, 101), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["items"] = Json::array(); }), "");
    // The cursor must be present even on the last page, where it is null.
    EXPECT_EQ(list_with([](Json& d) { d.erase("next_cursor"); }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["next_cursor"] = nullptr; }), "");
    EXPECT_EQ(list_with([](Json& d) { d["next_cursor"] = std::string(4096, 'c'); }), "");
    // Each "é" takes two bytes, so this cursor is 8192 bytes but 4096 characters. It passes
    // because the limit counts characters.
    EXPECT_EQ(list_with([](Json& d) {
                  std::string accented;
                  for (int i = 0; i < 4096; ++i)
                      accented += "\xc3\xa9";
                  d["next_cursor"] = accented;
              }),
              "");
    // An empty string is not another way to write "no more pages"; only null is.
    EXPECT_EQ(list_with([](Json& d) { d["next_cursor"] = ""; }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["next_cursor"] = std::string(4097, 'c'); }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["next_cursor"] = 2; }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["extra"] = 1; }), list_invalid);
    // Passes the schema (an integer there) but not the typed reading: the same message.
    EXPECT_EQ(list_with([](Json& d) { d["items"][1]["published_at"] = 1.0; }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["items"][1]["published_at"] = -1; }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["items"][0]["sha256"] = std::string(63, 'a') + "F"; }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["items"][0]["id"] = "Text-tools"; }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["items"][0]["abi_version"] = "2.0"; }), list_invalid);
    // Tags within one item must be unique, unlike the items of a page, which may repeat.
    EXPECT_EQ(list_with([](Json& d) { d["items"][0]["tags"] = Json::array({"a", "a"}); }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["items"][0]["icon_path"] = "../icon.png"; }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["items"][0]["extra"] = 1; }), list_invalid);
    EXPECT_EQ(list_with([](Json& d) { d["items"][1] = d["items"][0]; }), ""); // no uniqueness rule
    EXPECT_EQ(outcome(load_tool_list(Json::array())), list_invalid);
}

TEST(LoadToolDetail, AcceptsTheToolAskedFor) {
    auto detail = load_tool_detail(fixtures::detail(), "text-tools");
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->manifest.id, "text-tools");
    EXPECT_EQ(detail->descriptor.sha256, fixtures::sha256_hex);
}

TEST(LoadToolDetail, IdentityTable) {
    // Each change leaves the document valid for the schema, so only the identity check can refuse
    // it. Comparison is exact text: "1.2.3+build" differs from "1.2.3" despite the equal
    // precedence of the two versions, and "Outils Texte" differs by one capital.
    const std::pair<const char*, std::function<void(Json&)>> broken[] = {
        {"tool id", [](Json& d) { d["tool"]["id"] = "other-tool"; }},
        {"manifest id", [](Json& d) { d["manifest"]["id"] = "other-tool"; }},
        {"contract tool_id", [](Json& d) { d["contract"]["tool_id"] = "other-tool"; }},
        {"descriptor tool_id", [](Json& d) { d["descriptor"]["tool_id"] = "other-tool"; }},
        {"manifest version", [](Json& d) { d["manifest"]["version"] = "1.2.4"; }},
        {"descriptor version", [](Json& d) { d["descriptor"]["version"] = "1.2.3+build"; }},
        {"descriptor sha256", [](Json& d) { d["descriptor"]["sha256"] = std::string(64, 'b'); }},
        {"name", [](Json& d) { d["manifest"]["name"] = "Outils Texte"; }},
        {"summary", [](Json& d) { d["tool"]["summary"] = "Autre résumé."; }},
        {"category", [](Json& d) { d["manifest"]["category"] = "writing"; }},
    };
    for (const auto& [name, change] : broken)
        EXPECT_EQ(detail_with(change), detail_identity) << name;
    // The whole detail consistently describes another tool than the one asked for.
    EXPECT_EQ(detail_with([](Json&) {}, "other-tool"), detail_identity);
    // The requested id is not trimmed before it is compared.
    EXPECT_EQ(detail_with([](Json&) {}, "text-tools "), detail_identity);
}

// Tags and icon path may differ between the tool summary and the manifest; the identity check does
// not compare them. Repeated action ids pass here as well.
TEST(LoadToolDetail, WhatTheIdentityLeavesAlone) {
    EXPECT_EQ(detail_with([](Json& d) { d["tool"]["tags"] = Json::array({"autre"}); }), "");
    EXPECT_EQ(detail_with([](Json& d) { d["tool"]["icon_path"] = "assets/other.png"; }), "");
    EXPECT_EQ(detail_with([](Json& d) { d["contract"]["actions"][1]["id"] = "count_words"; }), "");
    // Inconsistent bounds are the package validator's business, not the catalogue loader's.
    EXPECT_EQ(detail_with([](Json& d) {
                  d["contract"]["actions"][0]["input_schema"] =
                      fixtures::parse(R"({"type":"string","minLength":3,"maxLength":1})");
              }),
              "");
}

TEST(LoadToolDetail, DeepValueSchemasAreTheSchemasBusinessOnly) {
    // No depth limit in the schemas, and the loaders apply no depth rule: a deep but well-formed value
    // schema is accepted; one with a forbidden keyword at its bottom is not.
    auto deep = [](std::size_t levels, bool broken) {
        // The schema is built from the inside out: the leaf comes first and each round wraps it in
        // an object with one property. The forbidden keyword goes into the leaf before any
        // wrapping, so it is found only by a validator that goes all the way down.
        Json schema = fixtures::parse(R"({"type":"string"})");
        if (broken) schema["pattern"] = "x";
        for (std::size_t i = 0; i < levels; ++i) {
            Json outer = Json::object();
            outer["type"] = "object";
            outer["properties"]["p"] = std::move(schema);
            schema = std::move(outer);
        }
        return schema;
    };
    for (std::size_t levels : {200u, 400u}) {
        SCOPED_TRACE(levels);
        // Good and broken schemas are placed in different actions and in both the input and output
        // position, so that no single place is the only one examined.
        EXPECT_EQ(
            detail_with([&](Json& d) { d["contract"]["actions"][1]["output_schema"] = deep(levels, false); }),
            "");
        EXPECT_EQ(
            detail_with([&](Json& d) { d["contract"]["actions"][0]["input_schema"] = deep(levels, true); }),
            detail_invalid);
        EXPECT_EQ(actions_with([&](Json& d) { d["actions"][0]["input_schema"] = deep(levels, false); }), "");
        EXPECT_EQ(actions_with([&](Json& d) { d["actions"][1]["output_schema"] = deep(levels, true); }),
                  actions_invalid);
    }
}

TEST(LoadToolDetail, SchemaAndReadingFailures) {
    // Some rows fail in the schema, others only in typed reading: schema_version 1.0 satisfies the
    // artifact schema but is not an integer for the reader. The caller gets the same message for
    // both.
    const std::pair<const char*, std::function<void(Json&)>> cases[] = {
        {"manifest extra member", [](Json& d) { d["manifest"]["extra"] = 1; }},
        {"descriptor extra member", [](Json& d) { d["descriptor"]["extra"] = 1; }},
        {"missing descriptor", [](Json& d) { d.erase("descriptor"); }},
        {"extra member", [](Json& d) { d["extra"] = 1; }},
        {"descriptor abi", [](Json& d) { d["descriptor"]["abi_version"] = "2.0"; }},
        {"descriptor signature", [](Json& d) { d["descriptor"]["signature"] = "c2ln"; }},
        {"descriptor schema_version 1.0", [](Json& d) { d["descriptor"]["schema_version"] = 1.0; }},
        {"contract without actions", [](Json& d) { d["contract"]["actions"] = Json::array(); }},
        {"action timeout 1000.0", [](Json& d) { d["contract"]["actions"][0]["timeout_ms"] = 1000.0; }},
        {"value schema keyword",
         [](Json& d) { d["contract"]["actions"][0]["input_schema"]["pattern"] = "x"; }},
        {"manifest entrypoint", [](Json& d) { d["manifest"]["entrypoint"] = "other.wasm"; }},
        {"tool published_at", [](Json& d) { d["tool"]["published_at"] = "1"; }},
    };
    for (const auto& [name, change] : cases)
        EXPECT_EQ(detail_with(change), detail_invalid) << name;
    // A body that reports an error instead of a tool is refused like any malformed detail, and its
    // code and message are not passed on. The check on the plain fixture shows that the detail
    // schema itself accepts a good document.
    Json error = fixtures::parse(R"({"error":{"code":"NOT_FOUND","message":"Not found",
                                   "request_id":"00000000-0000-4000-8000-000000000001"}})");
    EXPECT_TRUE(validate_api_document(local_api_schemas(ApiRecord::ToolDetail), fixtures::detail()));
    EXPECT_EQ(outcome(load_tool_detail(std::move(error), "text-tools")), detail_invalid);
}

TEST(LoadToolActions, VersionAndIdentity) {
    auto actions = load_tool_actions(fixtures::actions_document(), "text-tools", "1.2.3");
    ASSERT_TRUE(actions) << actions.error();
    EXPECT_EQ(actions->actions.size(), 2u);
    // The mismatch is tried from both sides: here the caller asks for another version, and below
    // the document carries one. "1.2.3+b" is a well-formed version, so it fails on identity, while
    // "1.2" is not and already fails as invalid.
    EXPECT_EQ(actions_with([](Json&) {}, "text-tools", "1.2.4"), actions_identity);
    EXPECT_EQ(actions_with([](Json&) {}, "other-tool", "1.2.3"), actions_identity);
    EXPECT_EQ(actions_with([](Json& d) { d["version"] = "1.2.3+b"; }), actions_identity);
    // An action document needs at least one action to load, though the typed reader alone accepts
    // an empty array.
    EXPECT_EQ(actions_with([](Json& d) { d["actions"] = Json::array(); }), actions_invalid);
    EXPECT_EQ(actions_with([](Json& d) { d["version"] = "1.2"; }), actions_invalid);
    EXPECT_EQ(actions_with([](Json& d) { d["actions"][0]["side_effect"] = "remote"; }), actions_invalid);
    EXPECT_EQ(actions_with([](Json& d) { d["actions"][0]["timeout_ms"] = 30000.0; }), actions_invalid);
    // A value schema must name a single type as a string; the list form that JSON Schema allows is
    // refused.
    EXPECT_EQ(
        actions_with([](Json& d) { d["actions"][0]["input_schema"]["type"] = Json::array({"string"}); }),
        actions_invalid);
    EXPECT_EQ(actions_with([](Json& d) { d.erase("tool_id"); }), actions_invalid);
}

TEST(HostileInput, MegabyteStringsInEveryPatternedCatalogueField) {
    // These strings look right for about a megabyte and mostly go wrong at the very end, which is
    // the costly case for a pattern matcher that backtracks or recurses per character. The path
    // ends in a double slash, the version in "!", the hash in "g" and the key id in a dot. The
    // signature has proper padding but is far too long.
    std::string tail_hyphen = std::string(mib - 1, 'a') + "-";
    std::string slashes;
    while (slashes.size() < mib)
        slashes += "a/";
    slashes += "/";
    std::string version = "1.0.0-";
    while (version.size() < mib)
        version += "0a.";
    version += "!";
    std::string hex = std::string(mib, 'a') + "g";
    std::string key = std::string(mib, 'k') + ".";
    std::string signature = std::string(mib, 'A') + "==";
    for (const std::string* s : {&tail_hyphen, &slashes, &version, &hex, &key, &signature}) {
        // The last four characters, such as "aaa-" or "0a.!", differ between the six strings and
        // identify the failing one without printing a megabyte.
        SCOPED_TRACE(s->substr(s->size() - 4));
        // Every string goes into every field of the lists, not just the one it imitates, so each
        // pattern also meets long input of a foreign form.
        for (const char* field : {"id", "version", "category", "icon_path", "sha256"}) {
            EXPECT_EQ(list_with([&](Json& d) { d["items"][0][field] = *s; }), list_invalid) << field;
            EXPECT_EQ(detail_with([&](Json& d) { d["tool"][field] = *s; }), detail_invalid) << field;
        }
        for (const char* field : {"tool_id", "version", "sha256", "signing_key_id", "signature"})
            EXPECT_EQ(detail_with([&](Json& d) { d["descriptor"][field] = *s; }), detail_invalid) << field;
        for (const char* field : {"id", "version", "category", "icon_path"})
            EXPECT_EQ(detail_with([&](Json& d) { d["manifest"][field] = *s; }), detail_invalid) << field;
        EXPECT_EQ(detail_with([&](Json& d) { d["contract"]["tool_id"] = *s; }), detail_invalid);
        EXPECT_EQ(detail_with([&](Json& d) { d["contract"]["actions"][0]["id"] = *s; }), detail_invalid);
        EXPECT_EQ(actions_with([&](Json& d) { d["tool_id"] = *s; }), actions_invalid);
        EXPECT_EQ(actions_with([&](Json& d) { d["version"] = *s; }), actions_invalid);
        EXPECT_EQ(actions_with([&](Json& d) { d["actions"][1]["id"] = *s; }), actions_invalid);
        // The cursor is refused for its length, since a megabyte is far over 4096 characters.
        EXPECT_EQ(list_with([&](Json& d) { d["next_cursor"] = *s; }), list_invalid);
    }
}

TEST(HostileInput, DeeplyNestedCatalogueDocuments) {
    const std::size_t depth = 500000;
    // The limit is raised above the nesting so that parsing succeeds and the loader is what meets
    // the depth. The ASSERT below matters because a failed parse would give null, which is refused
    // for a different reason.
    Json deep = fixtures::parse(std::string(depth, '[') + std::string(depth, ']'), depth + 1);
    ASSERT_TRUE(deep.is_array());
    EXPECT_EQ(list_with([&](Json& d) { d["items"][0]["tags"] = std::move(deep); }), list_invalid);

    Json schema = fixtures::parse(R"({"type":"string"})");
    // Each round adds one array level around the previous schema. The value schema is well formed,
    // but at 30000 levels the expected result is an ordinary refusal, whereas the 400 levels tried
    // earlier are accepted.
    for (int i = 0; i < 30000; ++i) {
        Json outer = Json::object();
        outer["type"] = "array";
        outer["items"] = std::move(schema);
        schema = std::move(outer);
    }
    EXPECT_EQ(actions_with([&](Json& d) { d["actions"][0]["input_schema"] = std::move(schema); }),
              actions_invalid);

    // This time the document itself is deep, {"a":{"a":...1}}, so the loader meets the nesting at
    // its root and not inside a known field.
    const std::size_t objects = 150000;
    std::string text;
    for (std::size_t i = 0; i < objects; ++i)
        text += R"({"a":)";
    text += "1" + std::string(objects, '}');
    EXPECT_EQ(outcome(load_tool_detail(fixtures::parse(text, objects + 1), "text-tools")), detail_invalid);
}

TEST(Concurrency, LoadersBuildTheirBundlesOnceUnderRacingThreads) {
    // Each test runs in its own process, so these threads race for the first build of each bundle.
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    // Nine threads with i % 3 give three for each loader, so every bundle has several callers
    // competing for its first use.
    for (int i = 0; i < 9; ++i)
        threads.emplace_back([&accepted, i] {
            bool ok = false;
            switch (i % 3) {
            case 0:
                ok = load_tool_list(fixtures::tool_list(3)).has_value();
                break;
            case 1:
                ok = load_tool_detail(fixtures::detail(), "text-tools").has_value();
                break;
            default:
                ok = load_tool_actions(fixtures::actions_document(), "text-tools", "1.2.3").has_value();
            }
            if (ok) ++accepted;
        });
    // Joining comes before the count is read, so no increment can be missed, and before the vector
    // is destroyed, since destroying a joinable thread ends the program.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(accepted.load(), 9);
}
