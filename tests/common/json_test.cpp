/*
 * Pins down the JSON layer: which texts parse_strict takes, the exact bytes write_compact
 * produces, the size compact_size predicts for them and what json_equal calls equal. Several tests
 * chain these calls, so that a parsed value is written, or an expected text is parsed back and
 * compared by number kind. Others cover records read through Fields and written through
 * RecordWriter, and the UTF-8 helpers. Very large and very deep values check that the limits
 * refuse input and that the walks do not exhaust the stack.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"

using namespace nembra::common;

TEST(StrictReader, RefusesWhatTheStockParserAccepts) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"a":1})", true},
        {" \n{\"a\":1}\t ", true},
        {R"({"a":1,"a":2})", false},       // duplicate key
        {R"({"x":{"a":1,"a":1}})", false}, // duplicate key nested
        {R"({"a":1} x)", false},           // trailing data
        {R"({"a":1}{})", false},           // two documents
        {"", false},
        {"1e400", false},            // not a finite double
        {"\"\xff\"", false},         // invalid UTF-8
        {"\"\xed\xa0\x80\"", false}, // encoded surrogate
        {R"("\ud800")", false},      // lone surrogate escape
        {"[1,]", false},
        {"NaN", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
    // A raw NUL byte ends nlohmann's input early: what follows it must not slip through.
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length; a plain C string would stop at the NUL and hide the
    // bytes under test.
    for (auto text : {"{\"a\":1}\0{}"sv, "{\"a\":1}\0"sv, "\"a\0b\""sv, "[1,\0 2]"sv})
        EXPECT_FALSE(parse_strict(text)) << text.size();
    // Nor is a byte-order mark white space; inside a string it is an ordinary character.
    EXPECT_FALSE(parse_strict("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(parse_strict(" \xEF\xBB\xBF{}"));
    EXPECT_TRUE(parse_strict("\"\xEF\xBB\xBF\""));
}

TEST(StrictReader, KeepsNumberKinds) {
    // The last number is 2^64 - 1, which does not fit a signed 64-bit integer and so must come
    // back unsigned.
    auto v = parse_strict(R"([1,-1,1.0,1e2,18446744073709551615])");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_integer());
    EXPECT_TRUE((*v)[1].is_number_integer());
    EXPECT_TRUE((*v)[2].is_number_float());
    EXPECT_TRUE((*v)[3].is_number_float());
    EXPECT_TRUE((*v)[4].is_number_unsigned());
    // "-0" keeps its sign as a float, as strict readers do; inside strings nothing changes.
    auto zeros = parse_strict(R"({"a":-0,"b":[0,-0 ,-0.5,-0e1],"c":"-0","d":"x\"-0"})");
    ASSERT_TRUE(zeros);
    EXPECT_TRUE((*zeros)["a"].is_number_float());
    EXPECT_TRUE(std::signbit((*zeros)["a"].get<double>()));
    EXPECT_TRUE((*zeros)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*zeros)["b"][1].is_number_float());
    EXPECT_EQ((*zeros)["b"][2].get<double>(), -0.5);
    EXPECT_EQ((*zeros)["c"], "-0");
    EXPECT_EQ((*zeros)["d"], "x\"-0");
    // The special case for -0 must not let a leading zero through.
    EXPECT_FALSE(parse_strict("-01"));
    EXPECT_EQ(*write_compact(*parse_strict("-0")), "-0.0");
}

TEST(StrictReader, DepthLimitCountsTheTopLevelContainer) {
    // Builds n arrays inside one another, so nested(127) just meets a limit of 127 and nested(128)
    // exceeds it by one.
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse_strict(nested(127), {.max_depth = 127}));
    EXPECT_FALSE(parse_strict(nested(128), {.max_depth = 127}));
    // A scalar opens no container, so it passes even the smallest limit tried here.
    EXPECT_TRUE(parse_strict("1", {.max_depth = 1}));
}

TEST(StrictReader, HostileMegabyteDocumentsDoNotCrash) {
    const std::size_t mib = 1 << 20;
    EXPECT_FALSE(parse_strict(std::string(mib, '['), {.max_depth = 128}));
    std::string objects;
    // Each round adds five bytes, so 209,716 objects are opened before the text reaches 1 MiB.
    for (std::size_t i = 0; objects.size() < mib; ++i)
        objects += "{\"a\":";
    EXPECT_FALSE(parse_strict(objects, {.max_depth = 128}));
    // The two quotes make the text 1,048,578 bytes, which is why a max_bytes of exactly 1 MiB
    // refuses it below although the string inside is just 1 MiB.
    std::string big = "\"" + std::string(mib, 'x') + "\"";
    auto v = parse_strict(big);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_ref<const std::string&>().size(), mib);
    EXPECT_FALSE(parse_strict(big, {.max_bytes = mib}));
}

TEST(CompactWriter, EscapesOnlyWhatJsonRequires) {
    Json v = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f é");
    EXPECT_EQ(*write_compact(v), "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
}

TEST(CompactWriter, SortsKeysByBytesAndWritesNoSpace) {
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = Json::array({true, nullptr, "x"});
    v["B"] = Json::object();
    // By bytes the keys sort as B (0x42), a (0x61), b (0x62), then é, whose first byte is 0xc3.
    v["\xc3\xa9"] = 2;
    EXPECT_EQ(*write_compact(v), "{\"B\":{},\"a\":[true,null,\"x\"],\"b\":1,\"\xc3\xa9\":2}");
}

TEST(CompactWriter, NumbersInShortestRoundTripForm) {
    struct Case {
        Json value;
        const char* text;
    };
    // Floats keep a ".0" or an exponent so that they read back as floats. The switch to an
    // exponent lies between 1e15 and 1e16 for large values, and between 0.00001 and 1.5e-7 for
    // small ones.
    const Case cases[] = {
        {Json(1), "1"},
        {Json(-7), "-7"},
        {Json(1.0), "1.0"},
        {Json(-0.0), "-0.0"},
        {Json(0.1), "0.1"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(1e16), "1e16"},
        {Json(1e15), "1000000000000000.0"},
        {Json(123.456), "123.456"},
        {Json(0.00001), "0.00001"},
        {Json(1.7976931348623157e308), "1.7976931348623157e308"},
        {Json(18446744073709551615ull), "18446744073709551615"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(*write_compact(c.value), c.text);
    // Reading each text back must give the same kind as well as the same value, so 1.0 may not
    // return as the integer 1.
    for (const auto& c : cases) {
        auto back = parse_strict(c.text);
        ASSERT_TRUE(back);
        EXPECT_TRUE(json_equal(*back, c.value)) << c.text;
    }
}

TEST(CompactWriter, RefusesWhatIsNotJson) {
    EXPECT_FALSE(write_compact(Json(std::string("\xff"))));
    EXPECT_FALSE(write_compact(Json(std::numeric_limits<double>::infinity())));
    // The check also reaches values inside containers.
    EXPECT_FALSE(write_compact(Json::object({{"k", std::numeric_limits<double>::quiet_NaN()}})));
}

TEST(JsonEqual, ComparesNumbersByKind) {
    EXPECT_FALSE(json_equal(Json(1), Json(1.0)));
    EXPECT_TRUE(json_equal(Json(1), Json(1u)));
    // Both have the same 64 bits when cast, so a comparison that converted one to the other's type
    // would call them equal.
    EXPECT_FALSE(json_equal(Json(-1), Json(18446744073709551615ull)));
    // Member order does not matter in objects, whereas element order does in arrays.
    EXPECT_TRUE(json_equal(*parse_strict(R"({"a":[1,{"b":2}],"c":"x"})"),
                           *parse_strict(R"({"c":"x","a":[1,{"b":2}]})")));
    EXPECT_FALSE(json_equal(*parse_strict(R"([1,2])"), *parse_strict(R"([2,1])")));
    EXPECT_FALSE(json_equal(*parse_strict(R"({"a":1})"), *parse_strict(R"({"a":1.0})")));
}

TEST(Records, ObjectOrArrayForm) {
    // The order of this table gives the positions for the array form, and "data" alone may be
    // missing.
    const FieldSpec fields[] = {{"v"}, {"id"}, {"data", false}};
    auto obj = Fields::read(*parse_strict(R"({"id":"x","v":1})"), fields);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->get("data"), nullptr);
    EXPECT_FALSE(Fields::read(*parse_strict(R"({"id":"x","v":1,"z":0})"), fields));
    EXPECT_FALSE(Fields::read(*parse_strict(R"({"v":1})"), fields));
    EXPECT_FALSE(Fields::read(*parse_strict(R"([1,"x"])"), fields));
    const Json pair = *parse_strict(R"([1,"x"])");
    auto arr = Fields::read(pair, fields, {.allow_array = true});
    ASSERT_TRUE(arr);
    EXPECT_EQ(*arr->get("id"), Json("x"));
    // One element leaves the required "id" without a value, and four are more than the three
    // declared fields.
    EXPECT_FALSE(Fields::read(*parse_strict(R"([1])"), fields, {.allow_array = true}));
    EXPECT_FALSE(Fields::read(*parse_strict(R"([1,"x",{},4])"), fields, {.allow_array = true}));
}

TEST(RecordWriter, KeepsDeclaredOrder) {
    RecordWriter w;
    w.begin_object()
        .field("v", 1)
        .field("request_id", "a")
        .field("payload", Json::object({{"z", 1}, {"a", 2}}));
    EXPECT_EQ(w.end_object().finish().value(), R"({"v":1,"request_id":"a","payload":{"a":2,"z":1}})");
}

TEST(Utf8, ValidityAndCounts) {
    EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    // One sequence each of one, two, three and four bytes: ten bytes, four code points.
    EXPECT_EQ(code_point_count("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
    // In order: two overlong forms, a surrogate, a value above U+10FFFF, a sequence cut short and
    // a lone continuation byte.
    for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    std::string s;
    append_utf8(s, U'\U0001F600');
    EXPECT_EQ(s, "\xf0\x9f\x98\x80");
    // The explicit length is needed because the first byte is NUL.
    EXPECT_EQ(to_hex_lower(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

TEST(CompactWriter, SizeIsCountedWithoutWriting) {
    const char* texts[] = {R"({"b":[1,-2,1.5,true,null,"x\"\\\n\u0001é"],"a":{},"c":[]})", R"("")", "0",
                           "[[],{}]"};
    for (const char* text : texts) {
        auto v = parse_strict(text);
        ASSERT_TRUE(v);
        EXPECT_EQ(compact_size(*v).value(), write_compact(*v)->size()) << text;
    }
    Json deep = Json::array();
    for (int i = 0; i < 200'000; ++i) {
        Json outer = Json::array();
        // Moving avoids copying the whole tree built so far on each round.
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    // The first empty array plus 200,000 wrappers, at two brackets each, gives 400,002 bytes.
    EXPECT_EQ(compact_size(deep).value(), 2u * 200'001u);
    EXPECT_FALSE(compact_size(Json::array({std::string("\xff")})));
}

TEST(CompactWriter, WritesAndComparesValuesDeeperThanAnyCapWithoutRecursion) {
    // Depth 200,001 would overflow the stack of a recursive walk; the writer and the comparison keep their
    // own stacks.
    auto nest = [](Json leaf) {
        Json root = Json::array();
        Json* at = &root;
        // Indexing a null value turns it into an array, so each step opens one more level and
        // leaves `at` on a new null inside it.
        for (int i = 0; i < 100'000; ++i)
            at = &(*at)[0];
        // Each round adds an array holding an object, so with the arrays above the leaf sits
        // inside 300,000 containers.
        for (int i = 0; i < 100'000; ++i) {
            at->push_back(Json::object());
            at = &(*at)[0]["k"];
        }
        *at = std::move(leaf);
        return root;
    };
    // These differ only at the leaf, so json_equal must get to the bottom to tell them apart.
    const Json one = nest(1), also_one = nest(1u), other = nest(2), as_float = nest(1.0);
    auto text = write_compact(one);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), compact_size(one).value());
    EXPECT_TRUE(text->starts_with("[[[")) << text->substr(0, 10);
    EXPECT_NE(text->find(R"({"k":[{"k":1}]})"), std::string::npos);
    // After the outermost object closes, the array around it and the 100,000 plain arrays remain
    // to be closed.
    EXPECT_TRUE(text->ends_with("}" + std::string(100'001, ']')));
    EXPECT_TRUE(json_equal(one, also_one));
    EXPECT_FALSE(json_equal(one, other));
    EXPECT_FALSE(json_equal(one, as_float));
    EXPECT_FALSE(write_compact(nest(std::string("\xff"))));
}
