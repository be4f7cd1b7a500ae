/*
 * Checks how runtime envelopes are written and read back, in the cache file and as a request body.
 * The writer emits compact JSON in one fixed member order; the reader accepts objects or arrays
 * and is strict about types and unknown members. Reading settles only the shape, and the meaning
 * of values and the signatures are left to verify_runtime_envelope. The helpers below make a valid
 * cache text and edit it in one place, so each refusal can be traced to one change.
 */
#include "verify/runtime_records.hpp"

#include <gtest/gtest.h>

#include "verify/documents.hpp"

namespace nembra::verify {
namespace {

using testing::TestKey;

const TestKey kRoot(40), kSigner(41);

// Changes the first match only. A missing pattern is reported as a failure, since the caller would
// otherwise test unchanged text; the second check keeps replace from throwing on npos.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Several tests search for "seen":3 at the end of the text, so they depend on this default.
std::string cache_text(const Envelope& e, std::uint64_t seen = 3) {
    return write_runtime_channels_cache({e, seen}).value();
}

TEST(RuntimeChannelsCache, WriteThenReadGivesTheSameRecord) {
    const Envelope e = testing::envelope(kRoot, kSigner);
    const std::string text = cache_text(e);
    // Members follow the order of the records here, with schema_version first. The signed text
    // sorts them by name instead, so the two forms are not interchangeable.
    EXPECT_TRUE(
        text.starts_with(R"({"envelope":{"document":{"schema_version":1,"sequence":7,"issued_at":10000,)"
                         R"("expires":1000000,"channels":{"stable":{"runtime_version":"2.1.0",)"
                         R"("abi_versions":["1.0"],"protocol_versions":[1],"ui_schema_versions":["1.0"],)"
                         R"("web":{"origin":"https://app.example",)"));
    EXPECT_NE(text.find(R"("code_signed":true}},"staging":)"), std::string::npos);
    EXPECT_NE(text.find(R"(,"keys":{"schema_version":1,"version":1,)"), std::string::npos);
    // The closing quote ends the last string of the key list, and the two braces close keys and
    // envelope before seen.
    EXPECT_TRUE(text.ends_with(R"("}},"seen":3})"));
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

    auto back = parse_runtime_channels_cache(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->envelope, e);
    EXPECT_EQ(back->seen, 3u);
    // Line ends after the value are accepted, while a second value or a NUL byte there is refused
    // further down.
    EXPECT_TRUE(parse_runtime_channels_cache(text + "\r\n"));
}

TEST(RuntimeChannelsCache, OptionalRecordsMayBeAbsentOrNullAndAreWrittenAsNull) {
    Envelope e = testing::envelope(kRoot, kSigner);
    e.document.channels = {};
    const std::string text = cache_text(e);
    EXPECT_NE(text.find(R"("channels":{"stable":null,"staging":null})"), std::string::npos);
    // An empty channels object must read the same as one with two nulls.
    const std::string empty_channels = replaced(text, R"({"stable":null,"staging":null})", "{}");
    EXPECT_EQ(parse_runtime_channels_cache(empty_channels).value().envelope.document.channels, Channels{});
    EXPECT_EQ(parse_runtime_channels_cache(text).value().envelope.document.channels, Channels{});

    Envelope no_desktop = testing::envelope(kRoot, kSigner);
    no_desktop.document.channels.stable->desktop.reset();
    const std::string with_null = cache_text(no_desktop);
    const auto at = with_null.find(R"(,"desktop":null)");
    ASSERT_NE(at, std::string::npos);
    std::string without = with_null;
    // Removes the first match, which is the stable channel's; the staging channel still has its
    // desktop.
    without.erase(at, std::string_view(R"(,"desktop":null)").size());
    auto read = parse_runtime_channels_cache(without);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->envelope.document.channels.stable->desktop);
    // Absent and null read as the same record, and writing it again brings back the explicit null.
    EXPECT_EQ(cache_text(read->envelope), with_null);
}

TEST(RuntimeChannelsCache, RefusesShapeAndTypeDeviations) {
    const std::string text = cache_text(testing::envelope(kRoot, kSigner));
    // Starts with a comma so that cutting it out leaves valid JSON, and the missing member is the
    // only fault.
    const std::string web = R"(,"web":)" + write_web_compact(testing::release().web);
    // Protocol versions must be integers from 0 to 255, so 256 and -1 must not wrap and 1.0 must
    // not be converted. The NUL case passes an explicit length of 3, because a string built from
    // the literal alone would end at the NUL and add nothing.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"release without web", replaced(text, web, "")},
        {"web null", replaced(text, web, R"(,"web":null)")},
        {"protocol 256", replaced(text, R"("protocol_versions":[1])", R"("protocol_versions":[256])")},
        {"protocol -1", replaced(text, R"("protocol_versions":[1])", R"("protocol_versions":[-1])")},
        {"protocol 1.0", replaced(text, R"("protocol_versions":[1])", R"("protocol_versions":[1.0])")},
        {"protocol string", replaced(text, R"("protocol_versions":[1])", R"("protocol_versions":["1"])")},
        {"code_signed 1", replaced(text, R"("code_signed":true)", R"("code_signed":1)")},
        {"code_signed string", replaced(text, R"("code_signed":true)", R"("code_signed":"true")")},
        {"unknown member", replaced(text, R"("sequence":7,)", R"("sequence":7,"note":"x",)")},
        {"repeated member", replaced(text, R"("sequence":7,)", R"("sequence":7,"sequence":7,)")},
        {"unknown in keys",
         replaced(text, R"("keys":{"schema_version":1,)", R"("keys":{"schema_version":1,"x":1,)")},
        {"seen float", replaced(text, R"("seen":3})", R"("seen":3.0})")},
        {"extra cache member", replaced(text, R"("seen":3})", R"("seen":3,"x":0})")},
        {"second value", text + "[]"},
        {"text after a NUL byte", text + std::string("\0[]", 3)},
    };
    for (const auto& [name, t] : bad)
        EXPECT_FALSE(parse_runtime_channels_cache(t)) << name;
}

TEST(RuntimeEnvelopeReader, ArrayFormsAndEmptyProtocolList) {
    Envelope e = testing::envelope(kRoot, kSigner);
    // The reader accepts an empty list, and below also 255, because it checks the type only. Which
    // versions are supported is a rule of runtime_channels_text, which refuses 2, for example.
    e.document.channels.staging->protocol_versions = {};
    e.document.channels.stable->protocol_versions = {1, 255};
    const Release& s = *e.document.channels.stable;
    common::Json web =
        common::Json::array({s.web.origin, s.web.version_url, s.web.bundle_sha256, s.web.script_integrity});
    // Values stand in member order without names: index 4 is web and index 5 is desktop, here
    // null.
    common::Json release =
        common::Json::array({s.runtime_version, s.abi_versions, common::Json::array({1, 255}),
                             s.ui_schema_versions, web, nullptr});
    auto parsed_keys = common::parse_strict(write_signed_keys_compact(e.keys)).value();
    auto staging = common::parse_strict(write_release_compact(*e.document.channels.staging)).value();
    // Index 4 holds the channels as stable, then staging. Staging and the key list stay in object
    // form, so one envelope may mix both forms.
    common::Json doc = common::Json::array(
        {1, 7, 10000, 1000000, common::Json::array({release, staging}), "sign-1", e.document.signature});
    auto read = deserialize_runtime_envelope(common::Json::array({doc, parsed_keys}));
    ASSERT_TRUE(read) << read.error().message;
    Envelope expected = e;
    // The array gave null for the desktop, so the expected record must have none.
    expected.document.channels.stable->desktop.reset();
    EXPECT_EQ(*read, expected);

    // Array forms hold every member: an optional last one cannot be left out.
    common::Json short_release = release;
    // Leaves five of six values. As an object the release could omit desktop, but in an array only
    // the position tells members apart.
    short_release.erase(5);
    doc[4] = common::Json::array({short_release, nullptr});
    EXPECT_FALSE(deserialize_runtime_envelope(common::Json::array({doc, parsed_keys})));
    doc[4] = common::Json::array({nullptr});
    EXPECT_FALSE(deserialize_runtime_envelope(common::Json::array({doc, parsed_keys})));
}

TEST(RuntimeEnvelopeReader, ApiBodyKeepsLastRepeatedMember) {
    const std::string body = write_envelope_compact(testing::envelope(kRoot, kSigner));
    // The cache reader refuses this same repetition; only the option given here lets the later
    // value replace the earlier one.
    auto value = common::parse_strict(replaced(body, R"("sequence":7,)", R"("sequence":7,"sequence":8,)"),
                                      common::ReadOptions{.last_duplicate_wins = true});
    ASSERT_TRUE(value);
    EXPECT_EQ(deserialize_runtime_envelope(*value).value().document.sequence, 8u);
}

TEST(RuntimeDocumentValue, SortedMembersNullsAndEveryMemberCounts) {
    Envelope e = testing::envelope(kRoot, kSigner);
    e.document.channels.staging.reset();
    auto value = runtime_document_to_value(e.document);
    // The first 40 characters reach into abi_versions, which sorts first within a release.
    EXPECT_EQ(common::write_compact(value).value().substr(0, 40),
              R"({"channels":{"stable":{"abi_versions":[")");
    EXPECT_TRUE(value["channels"]["staging"].is_null());
    // The number must be held as unsigned, since canonical_json refuses floating-point values even
    // when they are whole.
    EXPECT_TRUE(value["channels"]["stable"]["protocol_versions"][0].is_number_unsigned());

    const runtime::Document a = testing::envelope(kRoot, kSigner).document;
    runtime::Document b = a;
    EXPECT_TRUE(common::json_equal(runtime_document_to_value(a), runtime_document_to_value(b)));
    // A valid value of the same length, deep inside staging: the comparison has to reach every
    // level.
    b.channels.staging->web.script_integrity = "sha256-" + encode_base64(Bytes(32, 8));
    EXPECT_FALSE(common::json_equal(runtime_document_to_value(a), runtime_document_to_value(b)));
}

TEST(RuntimeChannelsCache, WriterRefusesTextPastTheReaderLimit) {
    // The API body may hold up to 1 MiB; the cache reader takes 64 KiB.
    Envelope e = testing::envelope(kRoot, kSigner);
    // Starting at 100 keeps the suffix at three digits, from 100 to 354, so each id is distinct
    // and 63 characters long.
    for (int i = 0; i < 255; ++i)
        e.keys.keys.push_back(testing::trust_key(kSigner, std::string(60, 'k') + std::to_string(100 + i)));
    e.document.channels.stable->desktop->url += std::string(20'000, 'x');
    // Both halves were changed above, so both need new signatures for the verification below to
    // pass.
    testing::resign(e.keys, kRoot);
    testing::resign(e.document, kSigner);
    // Shows that the envelope is valid in every other way, which leaves its size as the only
    // reason for the refusal.
    ASSERT_TRUE(
        verify_runtime_envelope(e, RootKey{"chan-root", kRoot.public_b64()}, 1, 50'000, testing::kPrefix));
    ASSERT_GT(write_envelope_compact(e).size(), kRuntimeChannelsCacheMaxBytes);
    // Refusing at write time avoids storing a file that the reader would reject at the next start.
    EXPECT_EQ(write_runtime_channels_cache({e, 1}).error(), CacheWriteError::TooLarge);
}

} // namespace
} // namespace nembra::verify
