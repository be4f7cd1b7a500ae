/*
 * Covers reading and writing the JSON forms of root keys, signed key lists and host trust records.
 * The readers accept a record as an object or as an array in declared order, and they judge shape
 * and types but neither signatures nor sense. Small helpers assemble a valid text from nested
 * pieces, which the tests then alter. The writers come in a pretty and a compact form, and both
 * are checked against exact text and by reading the result back.
 */
#include "verify/records.hpp"

#include <gtest/gtest.h>

#include "verify/signing.hpp"

namespace nembra::verify {
namespace {

// These have the text lengths of a 32-byte key and a 64-byte signature. Nothing here verifies a
// signature, so the form is what matters.
const std::string kKey = std::string(43, 'A') + "=";
const std::string kSig = std::string(86, 'A') + "==";

std::string root_json() {
    return R"({"id":"r1","public_key_base64":")" + kKey + R"("})";
}
std::string key_json() {
    return R"({"id":"k1","public_key_base64":")" + kKey +
           R"(","not_before":0,"expires":1500,"revoked":false})";
}
std::string doc_json(std::string keys = "") {
    // An empty argument selects the default list of one key; a document with no keys needs "[]"
    // instead.
    if (keys.empty()) keys = "[" + key_json() + "]";
    return R"({"schema_version":1,"version":3,"issued_at":1000,"expires":2000,"root_key_id":"r1","keys":)" +
           keys + R"(,"signature":")" + kSig + R"("})";
}
std::string trust_json() {
    return R"({"root":)" + root_json() + R"(,"document":)" + doc_json() + R"(,"minimum_version":2})";
}

TEST(HostTrustReader, ReadsObjectAndArrayFormsInAnyMemberOrder) {
    auto t = parse_host_trust(trust_json());
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->root.id, "r1");
    EXPECT_EQ(t->document.keys.at(0).expires, 1500u);
    EXPECT_EQ(t->minimum_version, 2u);

    // Members of an object are found by name, so their order is free. In the array form below the
    // position decides: root, document, minimum version.
    auto reordered = parse_host_trust(R"({"minimum_version":2,"document":)" + doc_json() + R"(,"root":)" +
                                      root_json() + "}");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, *t);

    auto array = parse_host_trust("[" + root_json() + "," + doc_json() + ",3]");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->minimum_version, 3u);
    EXPECT_EQ(array->document, t->document);

    // The array holds id, key, not_before, expires and revoked, in that order. It sits inside a
    // document written as an object, so the two forms may be mixed from level to level.
    const std::string key_array = R"(["k1",")" + kKey + R"(",0,1500,false])";
    auto mixed = parse_host_trust("[" + root_json() + "," + doc_json("[" + key_array + "]") + ",2]");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->document, t->document);

    EXPECT_TRUE(parse_host_trust(trust_json() + "\n \t\r\n"));
}

TEST(HostTrustReader, RefusesShapeAndTypeDeviations) {
    const std::string t = trust_json();
    // The first match is replaced, and it must exist or replace throws. The opening quote in the
    // patterns matters: "version" with its quote does not match inside "schema_version".
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = t;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Integers must be written as plain integers: 1.0 and 1e3 are refused although their values
    // are whole. 256 is one above the 8-bit limit and 18446744073709551616 is 2^64, one above the
    // 64-bit limit. The array cases have one element too few, one too many, and a trailing comma.
    const std::vector<std::string> bad = {
        replace(R"("root":)", R"("Root":)"),                                       // letter case
        replace(R"("minimum_version":2)", R"("minimum_version":2,"comment":"x")"), // unknown member
        replace(R"("version":3,)", R"("version":3,"version":3,)"),                 // repeated, equal values
        replace(R"(,"minimum_version":2)", ""),                                    // missing member
        replace(R"("schema_version":1)", R"("schema_version":1.0)"),
        replace(R"("schema_version":1)", R"("schema_version":"1")"),
        replace(R"("schema_version":1)", R"("schema_version":256)"),
        replace(R"("issued_at":1000)", R"("issued_at":-1)"),
        replace(R"("issued_at":1000)", R"("issued_at":1.5)"),
        replace(R"("issued_at":1000)", R"("issued_at":1e3)"),
        replace(R"("issued_at":1000)", R"("issued_at":"1000")"),
        replace(R"("issued_at":1000)", R"("issued_at":18446744073709551616)"),
        replace(R"("revoked":false)", R"("revoked":0)"),
        replace(R"("revoked":false)", R"("revoked":null)"),
        replace(R"("revoked":false)", R"("revoked":"false")"),
        replace(R"("id":"r1")", R"("id":null)"),
        "\xEF\xBB\xBF" + t, // byte-order mark
        t + " {}",          // second value
        t + ",",
        "[" + root_json() + "," + doc_json() + "]",
        "[" + root_json() + "," + doc_json() + ",2,2]",
        "[" + root_json() + "," + doc_json() + ",2,]",
        "\"text\"",
        "",
    };
    for (const auto& text : bad)
        EXPECT_FALSE(parse_host_trust(text)) << text;
}

TEST(HostTrustReader, IntegerBoundsAccepted) {
    std::string t = trust_json();
    // The lengths 16 and 18 must equal those of the searched texts. The new issue time is far
    // beyond the expiry of 2000 and is still read, because such rules belong to signed_keys_text
    // and not to the reader.
    t.replace(t.find(R"("issued_at":1000)"), 16, R"("issued_at":18446744073709551615)");
    t.replace(t.find(R"("schema_version":1)"), 18, R"("schema_version":255)");
    auto r = parse_host_trust(t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->document.issued_at, 18446744073709551615ULL);
    EXPECT_EQ(r->document.schema_version, 255);
}

TEST(HostTrustReader, ParsedValueKeepsLastRepeatedMember) {
    // Reading from an already parsed value cannot see repeated members, as the parser has merged
    // them by then. With last_duplicate_wins the values 1 and 5 give 5, whereas parse_host_trust
    // refuses such text.
    auto value = common::parse_strict(R"({"root":)" + root_json() + R"(,"document":)" + doc_json() +
                                          R"(,"minimum_version":1,"minimum_version":5})",
                                      {.last_duplicate_wins = true});
    ASSERT_TRUE(value);
    auto t = deserialize_host_trust(*value);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->minimum_version, 5u);
}

TEST(HostTrustList, ArrayOnly) {
    auto empty = parse_host_trust_list(" [] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto two = parse_host_trust_list("[" + trust_json() + "," + trust_json() + "]");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    // A single record is not taken as a list of one; the caller has to supply the brackets.
    EXPECT_FALSE(parse_host_trust_list(trust_json()));
    EXPECT_TRUE(parse_root_key(root_json() + "\n"));
    EXPECT_FALSE(parse_root_key(R"({"id":"r1"})"));
}

TEST(HostTrustPretty, ExactLayoutAndStableRoundTrip) {
    // "K" and "S" are not valid key or signature texts. The writer puts them out unchanged, so it
    // must not be relied on to validate a record.
    HostTrust t{RootKey{"r1", "K"}, SignedKeys{1, 3, 1000, 2000, "r1", {}, "S"}, 2};
    // Fixes the layout byte by byte: two spaces per level, an empty list kept on one line, and no
    // line feed at the end.
    EXPECT_EQ(write_host_trust_pretty(t), "{\n"
                                          "  \"root\": {\n"
                                          "    \"id\": \"r1\",\n"
                                          "    \"public_key_base64\": \"K\"\n"
                                          "  },\n"
                                          "  \"document\": {\n"
                                          "    \"schema_version\": 1,\n"
                                          "    \"version\": 3,\n"
                                          "    \"issued_at\": 1000,\n"
                                          "    \"expires\": 2000,\n"
                                          "    \"root_key_id\": \"r1\",\n"
                                          "    \"keys\": [],\n"
                                          "    \"signature\": \"S\"\n"
                                          "  },\n"
                                          "  \"minimum_version\": 2\n"
                                          "}");
    auto read = parse_host_trust(trust_json());
    ASSERT_TRUE(read);
    const std::string once = write_host_trust_pretty(*read);
    // A list with entries is broken over lines, unlike the empty one above, with its objects
    // indented by six spaces.
    EXPECT_NE(once.find("\"keys\": [\n      {\n        \"id\": \"k1\","), std::string::npos) << once;
    auto again = parse_host_trust(once);
    ASSERT_TRUE(again);
    // Writing what was read gives the same bytes, so saving a record repeatedly does not change
    // the file.
    EXPECT_EQ(write_host_trust_pretty(*again), once);
}

TEST(CompactWriters, DeclaredOrderEscapingNoSpaces) {
    // Mixes characters that need escaping with ones that do not. The quote, backslash, control
    // byte and line feed are escaped, while the slash and the two UTF-8 bytes of é pass through as
    // they are.
    Descriptor d{1, "text-tools", "1.0.0", "1.0", "ab", "k/\xC3\xA9", "sig\"\\\x01\n"};
    EXPECT_EQ(
        write_descriptor_json(d),
        R"({"schema_version":1,"tool_id":"text-tools","version":"1.0.0","abi_version":"1.0","sha256":"ab",)"
        "\"signing_key_id\":\"k/\xC3\xA9\",\"signature\":\"sig\\\"\\\\\\u0001\\n\"}");
    SignedKeys s{1, 3, 1000, 2000, "r1", {TrustKey{"k1", "K", 0, 1500, true}}, "S"};
    EXPECT_EQ(
        write_signed_keys_compact(s),
        R"({"schema_version":1,"version":3,"issued_at":1000,"expires":2000,"root_key_id":"r1",)"
        R"("keys":[{"id":"k1","public_key_base64":"K","not_before":0,"expires":1500,"revoked":true}],"signature":"S"})");
    // The reader takes the one-letter key and signature, which confirms that it does not judge
    // their length.
    auto back = parse_signed_keys(write_signed_keys_compact(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

} // namespace
} // namespace nembra::verify
