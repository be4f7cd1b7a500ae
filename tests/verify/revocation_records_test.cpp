/*
 * Covers the stored form of a revocation list together with the "seen" number kept beside it.
 * Reading is strict about members, types and trailing bytes, and takes objects or positional
 * arrays. Writing gives one compact line and refuses output that could not be read back, either
 * for its size or for invalid text. Helpers build a canonical cache text, and the refusal tests
 * alter it in one place at a time.
 */
#include "verify/revocation_records.hpp"

#include <gtest/gtest.h>

#include "verify/documents.hpp"
#include "verify/revocation.hpp"

namespace nembra::verify {
namespace {

// Has the length of an encoded 64-byte signature; these tests read and write it without verifying
// it.
const std::string kSig = std::string(86, 'A') + "==";
const std::string kHex(64, 'c');

std::string artifact_json() {
    return R"({"tool_id":"a-b","version":"1.0.0","sha256":")" + kHex + R"("})";
}
std::string doc_json(std::string artifacts = "") {
    // An empty argument stands for the default list of one artifact, so "[]" must be passed to get
    // an empty list.
    if (artifacts.empty()) artifacts = "[" + artifact_json() + "]";
    return R"({"schema_version":1,"version":4,"issued_at":100,"valid_until":200,"root_key_id":"r1",)"
           R"("revoked_keys":["k1","k2"],"revoked_artifacts":)" +
           artifacts + R"(,"signature":")" + kSig + R"("})";
}
// The number is passed as raw text so that tests can insert tokens no integer type could hold,
// such as -1, 1.5 or 2^64.
std::string cache_json(std::string seen = "9") {
    return R"({"document":)" + doc_json() + R"(,"seen":)" + seen + "}";
}

// Works on its own copy and changes the first match. The searched text has to occur, as replace
// throws std::out_of_range otherwise.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

TEST(RevocationCacheReader, ReadsObjectAndArrayFormsAndWritesCompactInDeclaredOrder) {
    auto cache = parse_revocation_cache(cache_json());
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_EQ(cache->seen, 9u);
    EXPECT_EQ(cache->document.revoked_keys, (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(cache->document.revoked_artifacts.at(0), (Artifact{"a-b", "1.0.0", kHex}));

    // Written back: one compact line, members in declared order, identical to the canonical input.
    EXPECT_EQ(write_revocation_cache(*cache).value(), cache_json());

    // Array forms at each level, mixed, trailing white space.
    const std::string array_doc =
        R"([1,4,100,200,"r1",["k1","k2"],[["a-b","1.0.0",")" + kHex + R"("]],")" + kSig + R"("])";
    // The document array follows the declared order: schema, version, issue time, end time, root
    // id, keys, artifacts, signature. The artifact inside it is positional as well, and the result
    // must equal the one read from objects.
    auto arrays = parse_revocation_cache("[" + array_doc + ",9]\n\t\r ");
    ASSERT_TRUE(arrays) << arrays.error().message;
    EXPECT_EQ(*arrays, *cache);
    auto array_five = parse_revocation_cache("[" + doc_json() + ",5]");
    ASSERT_TRUE(array_five);
    EXPECT_EQ(array_five->seen, 5u);

    // Zero is accepted even though the document's version is 4: the reader does not compare the
    // two numbers.
    EXPECT_EQ(parse_revocation_cache(cache_json("0"))->seen, 0u);
}

TEST(RevocationCacheReader, RefusesEveryShapeDeviation) {
    // The NUL cases give the string length explicitly. Without the 3, the constructor would stop
    // at the first NUL and append nothing, leaving a valid text that the reader accepts. They make
    // sure that reading covers the whole input and does not end at a NUL.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"ninth member in document",
         replaced(cache_json(), R"("version":4,)", R"("version":4,"comment":"x",)")},
        {"unknown cache member", replaced(cache_json(), R"("seen":9)", R"("seen":9,"note":1)")},
        {"capital S in sha256", replaced(cache_json(), R"("sha256")", R"("Sha256")")},
        {"repeated member", replaced(cache_json(), R"("version":4,)", R"("version":4,"version":4,)")},
        {"missing member", replaced(cache_json(), R"("issued_at":100,)", "")},
        {"seen negative", cache_json("-1")},
        {"seen float", cache_json("1.5")},
        {"seen too large", cache_json("18446744073709551616")},
        {"schema 256", replaced(cache_json(), R"("schema_version":1)", R"("schema_version":256)")},
        {"schema 1.0", replaced(cache_json(), R"("schema_version":1)", R"("schema_version":1.0)")},
        {"key not a string", replaced(cache_json(), R"("k1")", "1")},
        {"required null", replaced(cache_json(), R"("root_key_id":"r1")", R"("root_key_id":null)")},
        {"array of one", "[" + doc_json() + "]"},
        {"array of three", "[" + doc_json() + ",5,6]"},
        {"artifact of two", replaced(cache_json(), artifact_json(), R"(["a-b","1.0.0"])")},
        {"second value", cache_json() + " {}"},
        {"text after a NUL byte", cache_json() + std::string("\0{}", 3)},
        {"NUL byte at the end", cache_json() + std::string(1, '\0')},
        {"byte-order mark", "\xEF\xBB\xBF" + cache_json()},
        {"not JSON", "{"},
        {"empty", ""},
    };
    for (const auto& [name, text] : bad)
        EXPECT_FALSE(parse_revocation_cache(text)) << name;
    // A final line feed is fine, so the trailing-data cases above fail because of what follows the
    // value and not because something follows it.
    EXPECT_TRUE(parse_revocation_cache(cache_json() + "\n"));
}

TEST(RevocationDocumentReader, ParsedValueKeepsLastRepeatedMemberButRefusesUnknownOnes) {
    // Version 3 is overridden by the later 4, so the result equals the plain document. This
    // leniency comes from the parse option; the text reader refuses the same repetition.
    auto value = common::parse_strict(replaced(doc_json(), R"("version":4,)", R"("version":3,"version":4,)"),
                                      common::ReadOptions{.last_duplicate_wins = true});
    ASSERT_TRUE(value);
    auto d = deserialize_revocation_document(*value);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->version, 4u);
    EXPECT_EQ(*d, parse_revocation_document(doc_json()).value());

    // Parsing succeeds because an unknown member is still valid JSON. The refusal has to come from
    // the deserializer, which knows the allowed names.
    auto unknown = common::parse_strict(replaced(doc_json(), R"("version":4,)", R"("version":4,"x":0,)"));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(deserialize_revocation_document(*unknown));
    EXPECT_FALSE(deserialize_revocation_document(common::Json("text")));
    EXPECT_FALSE(deserialize_revocation_document(common::Json(nullptr)));
}

TEST(RevocationCacheWriter, EmptyListsAndEscapes) {
    // The root id contains a quote, a backslash, a slash and é. The first two must be escaped and
    // the others written as they are, and reading the text back must restore the same cache.
    RevocationCache cache{revocation::Document{1, 1, 0, 1, "r\"1\\/é", {}, {}, kSig}, 0};
    auto text = write_revocation_cache(cache);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"document":{"schema_version":1,"version":1,"issued_at":0,"valid_until":1,"root_key_id":"r\"1\\/é",)"
        R"("revoked_keys":[],"revoked_artifacts":[],"signature":")" +
            kSig + R"("},"seen":0})");
    EXPECT_EQ(parse_revocation_cache(*text).value(), cache);
}

TEST(RevocationCacheWriter, RefusesTextItsReaderWouldRefuse) {
    // A list that passes every rule (4,096 artifacts with the longest fields) but outgrows the reader's
    // limit once written: refused, so the previous cache file stays in place.
    revocation::Document d{1, 1, 0, 1, "r1", {}, {}, kSig};
    // Adding 1000 keeps the suffix at four digits (1000 to 5095), so the ids are distinct and
    // exactly 64 characters long. With the version and digest, one artifact holds 64 + 128 + 64 =
    // 256 characters, which makes 1,048,576 for the 4096 before names and punctuation.
    for (int i = 0; i < 4096; ++i)
        d.revoked_artifacts.push_back(
            {std::string(60, 't') + std::to_string(1000 + i), std::string(128, '1'), std::string(64, 'a')});
    // These two checks establish that the list obeys the document rules and really exceeds the
    // limit, so the error below can be put down to size.
    ASSERT_TRUE(revocation_text(d));
    ASSERT_GT(write_revocation_document_compact(d).size(), kRevocationCacheMaxBytes);
    EXPECT_EQ(write_revocation_cache({d, 1}).error(), CacheWriteError::TooLarge);

    // Cutting the list to 100 entries brings it under the limit with the other fields unchanged,
    // and the same writer then accepts it.
    d.revoked_artifacts.resize(100);
    EXPECT_TRUE(write_revocation_cache({d, 1}));
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. The list is small by now, so the error is
    // about the text and not the size.
    d.revoked_keys = {std::string("\xff\xfe")};
    EXPECT_EQ(write_revocation_cache({d, 1}).error(), CacheWriteError::InvalidText);
}

} // namespace
} // namespace nembra::verify
