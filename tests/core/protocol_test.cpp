/*
 * Pins down the message format between host and tool: the exact bytes written for requests and
 * replies, and which received bytes are read or refused. Small helpers build a valid message
 * around the part under test, so a case differs from a good message only where it means to. Errors
 * fall into kinds that the tests keep apart: Json for text or shapes that cannot be read, Invalid
 * for readable messages that break a rule, and Empty and TooLarge for size. Size, nesting depth
 * and the request counter are tested on both sides of their limits.
 */
#include "core/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nembra::core {
namespace {

const std::string kId = "00000000-0000-4000-8000-000000000001";

// Builds the request without checking it, so tests can pass payloads that encode_request must
// refuse.
ToolRequest request(MessageKind kind, Json payload = Json::object()) {
    return ToolRequest{1, kId, kind, std::move(payload)};
}

// On failure it records a test failure and returns an empty string, so the caller's comparison
// goes on without reading a missing value.
std::string encoded(const ToolRequest& r) {
    auto encoded = encode_request(r);
    EXPECT_TRUE(encoded.has_value());
    return encoded ? encoded->bytes() : "";
}

// Expects a refusal. If the bytes decode after all, the failure is recorded and a placeholder
// error is returned so the caller can continue. The message is cut to 200 bytes because some
// inputs are as long as the size bound.
ProtocolError decode_error(std::string_view bytes) {
    auto reply = decode_reply(bytes);
    EXPECT_FALSE(reply.has_value()) << bytes.substr(0, 200);
    return reply ? ProtocolError{ProtocolError::Invalid, "decoded"} : reply.error();
}

// `rest` supplies the members after the version and id, without the closing brace: passing
// "ok":true gives a complete successful reply.
std::string reply_text(std::string_view rest) {
    return std::string(R"({"v":1,"request_id":")") + kId + "\"," + std::string(rest) + "}";
}

// The outer members keep the order v, request_id, kind, payload, while keys inside the payload are
// sorted at each level. The members are added below with ok first to show that insertion order has
// no effect.
TEST(Protocol, WrittenRequestBytesKeepFieldOrderAndSortPayloadKeys) {
    EXPECT_EQ(encoded(request(MessageKind::Init)),
              R"({"v":1,"request_id":")" + kId + R"(","kind":"init","payload":{}})");

    Json success = Json::object();
    success["ok"] = true;
    success["data"] = Json{{"z", 1}, {"a", "x"}};
    success["capability_request_id"] = kId;
    EXPECT_EQ(encoded(request(MessageKind::CapabilityResult, success)),
              R"({"v":1,"request_id":")" + kId +
                  R"(","kind":"capability.result","payload":{"capability_request_id":")" + kId +
                  R"(","data":{"a":"x","z":1},"ok":true}})");

    Json failure = Json::object();
    failure["ok"] = false;
    failure["error"] = host_error_to_json({"PERMISSION", "PERMISSION", false});
    failure["capability_request_id"] = kId;
    EXPECT_EQ(encoded(request(MessageKind::CapabilityResult, failure)),
              R"({"v":1,"request_id":")" + kId +
                  R"(","kind":"capability.result","payload":{"capability_request_id":")" + kId +
                  R"(","error":{"code":"PERMISSION","message":"PERMISSION","retryable":false},"ok":false}})");
}

TEST(Protocol, StringsAreEscapedExactly) {
    Json payload = {{"t", std::string("\"\\\b\t\n\f\r\x01\x1f/é\x7f", 13)}};
    EXPECT_EQ(encoded(request(MessageKind::Render, payload)),
              R"({"v":1,"request_id":")" + kId +
                  R"(","kind":"render","payload":{"t":"\"\\\b\t\n\f\r\u0001\u001f/é)" + "\x7f" + R"("}})");
}

TEST(Protocol, EveryKindIncludingStateRestoreIsWritten) {
    // The capability result is left out because its payload is checked, and the arbitrary {"any":
    // 1} used here would be refused.
    const std::pair<MessageKind, const char*> kinds[] = {
        {MessageKind::Init, "init"},
        {MessageKind::Render, "render"},
        {MessageKind::UiEvent, "ui.event"},
        {MessageKind::ActionInvoke, "action.invoke"},
        {MessageKind::StateRestore, "state.restore"},
        {MessageKind::Shutdown, "shutdown"},
    };
    for (auto [kind, name] : kinds)
        EXPECT_NE(encoded(request(kind, {{"any", 1}})).find(std::string("\"kind\":\"") + name + "\""),
                  std::string::npos);
}

// The form is 8-4-4-4-12 hex digits in either case, 36 characters with the hyphens. Nothing more
// is asked of the digits: a third group of 0000 passes.
TEST(Protocol, IdentifierForm) {
    EXPECT_TRUE(is_request_id("00000000-0000-4000-8000-00000000ABCD"));
    EXPECT_TRUE(is_request_id("ffffffff-FFFF-0000-AbCd-000000000000"));
    const char* bad[] = {
        "000000000-000-4000-8000-000000000001",  // first hyphen at 9
        "00000000-0000-4000-8000-00000000000-",  // hyphen in place of a digit
        "00000000-0000-4000-8000-00000000001",   // 35
        "00000000-0000-4000-8000-0000000000001", // 37
        "00000000-0000-4000-8000-00000000000g",  "",
    };
    for (const char* id : bad) {
        EXPECT_FALSE(is_request_id(id)) << id;
        // encode_request applies the same check, so an id that fails it can never be written out.
        auto r = encode_request(ToolRequest{1, id, MessageKind::Init, Json::object()});
        ASSERT_FALSE(r.has_value()) << id;
        EXPECT_EQ(r.error(), (ProtocolError{ProtocolError::Invalid, std::string(kBadRequestId)}));
    }
}

// The counter is raised first and then written as lower-case hex into the last twelve digits: 0
// gives ...001 and 254 gives ...0ff.
TEST(Protocol, NewRequestNumbersFromTheCounterAndStopsAtTwelveHexDigits) {
    std::uint64_t counter = 0;
    auto first = new_request(counter, MessageKind::Init, Json::object());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request_id, "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(first->v, 1);
    EXPECT_EQ(counter, 1u);
    counter = 254;
    EXPECT_EQ(new_request(counter, MessageKind::Render, Json::object())->request_id,
              "00000000-0000-4000-8000-0000000000ff");

    // This is 2^48 - 2, so one number is left: 2^48 - 1, which fills all twelve digits with f.
    counter = 281'474'976'710'654ULL;
    auto last = new_request(counter, MessageKind::Render, Json::object());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->request_id, "00000000-0000-4000-8000-ffffffffffff");
    // Asking twice shows that a refusal leaves the counter at its limit. If it moved or wrapped,
    // ids could repeat or outgrow their twelve digits.
    for (int i = 0; i < 2; ++i) {
        auto spent = new_request(counter, MessageKind::Render, Json::object());
        ASSERT_FALSE(spent);
        EXPECT_EQ(spent.error().kind(), CoreError::CounterExhausted);
        EXPECT_EQ(counter, kMaxCounter);
    }
}

// The first request has both a wrong version and a bad id, and the version must be the one
// reported.
TEST(Protocol, EncodeRequestChecksVersionFirstThenIdentifierThenCapabilityPayload) {
    auto v2 = encode_request(ToolRequest{2, "bad", MessageKind::Init, Json::object()});
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().detail, kUnsupportedVersion);

    struct Case {
        const char* name;
        Json payload;
        ProtocolError::Kind kind;
    };
    // Json marks payloads whose shape cannot be read: a missing ok, an unknown key, or null where
    // data may only be left out. Invalid marks payloads that read well but contradict themselves,
    // such as success with an error or failure with data.
    const Case cases[] = {
        {"no ok", {{"capability_request_id", kId}, {"data", Json::object()}}, ProtocolError::Json},
        {"unknown key", {{"capability_request_id", kId}, {"ok", true}, {"extra", 1}}, ProtocolError::Json},
        {"null data", {{"capability_request_id", kId}, {"ok", true}, {"data", nullptr}}, ProtocolError::Json},
        {"bad id", {{"capability_request_id", "x"}, {"ok", true}}, ProtocolError::Invalid},
        {"ok with error",
         {{"capability_request_id", kId}, {"ok", true}, {"error", host_error_to_json({"A", "B", false})}},
         ProtocolError::Invalid},
        {"failure with data",
         {{"capability_request_id", kId},
          {"ok", false},
          {"data", Json::object()},
          {"error", host_error_to_json({"A", "B", false})}},
         ProtocolError::Invalid},
        {"empty code",
         {{"capability_request_id", kId}, {"ok", false}, {"error", host_error_to_json({"", "B", false})}},
         ProtocolError::Invalid},
    };
    for (const auto& c : cases) {
        auto r = encode_request(request(MessageKind::CapabilityResult, c.payload));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    auto bad_id = encode_request(
        request(MessageKind::CapabilityResult, {{"capability_request_id", "x"}, {"ok", true}}));
    // The detail is the same as for a bad request id, although the faulty id sits inside the
    // payload.
    EXPECT_EQ(bad_id.error().detail, kBadRequestId);
    // Other kinds never look at the payload.
    EXPECT_TRUE(encode_request(request(MessageKind::Render, {{"ok", "whatever"}})));
}

// `head` and `tail` are the bytes written around the string, and the letter a needs no escape, so
// `fill` brings the message to exactly kMaxMessageBytes. That size is still allowed; one more
// letter is refused.
TEST(Protocol, EncodeRequestSizeBound) {
    const std::string head = R"({"v":1,"request_id":")" + kId + R"(","kind":"render","payload":{"s":")";
    const std::string tail = R"("}})";
    std::size_t fill = kMaxMessageBytes - head.size() - tail.size();
    auto at_bound = encode_request(request(MessageKind::Render, {{"s", std::string(fill, 'a')}}));
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->bytes().size(), kMaxMessageBytes);
    auto over = encode_request(request(MessageKind::Render, {{"s", std::string(fill + 1, 'a')}}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ProtocolError::TooLarge);
}

TEST(Protocol, DeeplyNestedPayloadIsRefusedNotWritten) {
    // Returns an object holding `levels` nested arrays. The loop starts at 1 because the innermost
    // array already counts as one.
    auto deep = [](std::size_t levels) {
        Json value = Json::array();
        for (std::size_t i = 1; i < levels; ++i)
            value = Json::array({std::move(value)});
        return Json{{"input", std::move(value)}};
    };
    // The request object and the payload object take two levels, so kMaxRequestDepth - 2 arrays
    // land exactly on the bound and one more goes past it.
    EXPECT_TRUE(encode_request(request(MessageKind::Render, deep(kMaxRequestDepth - 2))));
    auto refused = encode_request(request(MessageKind::Render, deep(kMaxRequestDepth - 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProtocolError::Json);
    EXPECT_EQ(encode_request(request(MessageKind::Render, deep(300'000))).error().kind, ProtocolError::Json);
    // The capability result check runs first and must not walk (or copy) the deep data either.
    Json capability{{"capability_request_id", kId}, {"ok", true}, {"data", deep(300'000)}};
    EXPECT_EQ(encode_request(request(MessageKind::CapabilityResult, std::move(capability))).error().kind,
              ProtocolError::Json);
}

// Members may come in any order with whitespace around the document, and data and error are simply
// absent when not sent. A reply may also be an array, read by position as v, request_id, ok, data,
// error.
TEST(Protocol, DecodeReplyReadsBothFormsAndOptionalMembers) {
    auto plain = decode_reply(reply_text(R"("ok":true)"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->ok);
    EXPECT_FALSE(plain->data);
    EXPECT_FALSE(plain->error);

    auto with_data = decode_reply(" \n" + reply_text(R"("data":{"b":[1,2]},"ok":true)") + "\t\r\n");
    ASSERT_TRUE(with_data);
    EXPECT_EQ(*with_data->data, (Json{{"b", {1, 2}}}));

    auto refusal =
        decode_reply(reply_text(R"("ok":false,"error":{"retryable":true,"message":"m","code":"C"})"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal->error, (HostError{"C", "m", true}));

    auto array = decode_reply(R"([1,")" + kId + R"(",false,null,["C","m",false]])");
    // null in place of data is refused even in the array form
    EXPECT_FALSE(array);
    auto array3 = decode_reply(R"([1,")" + kId + R"(",true])");
    ASSERT_TRUE(array3);
    EXPECT_TRUE(array3->ok);
    // Three elements are enough to be read, with data and error left absent. The refusal therefore
    // comes from the outcome rule, which wants an error when ok is false, and not from the reader.
    auto array5 = decode_reply(R"([1,")" + kId + R"(",false])");
    ASSERT_FALSE(array5);
    EXPECT_EQ(array5.error().detail, kInconsistentOutcome);
    auto array4 = decode_reply(R"([1,")" + kId + R"(",true,{"x":1}])");
    ASSERT_TRUE(array4);
    EXPECT_EQ(*array4->data, (Json{{"x", 1}}));
}

TEST(Protocol, DecodeReplyRefusesUnreadableDocuments) {
    const std::string id = kId;
    // Besides broken text, this covers null, unknown, duplicate, missing and wrongly typed
    // members, arrays that are too short or too long, and a string that is not UTF-8. The version
    // must be written as a plain integer, so 1.0 and 1e0 fail; 256 and -1 cannot be read at all,
    // whereas 0 and 2 are read and then refused as unsupported.
    const std::string cases[] = {
        reply_text(R"("ok":true,"data":null)"),
        reply_text(R"("ok":false,"error":null)"),
        reply_text(R"("ok":true,"extra":1)"),
        reply_text(R"("ok":true,"ok":true)"),
        reply_text(R"("ok":false,"error":{"code":"C","message":"m","retryable":false,"x":1})"),
        reply_text(R"("ok":false,"error":{"code":"C","message":"m"})"),
        reply_text(R"("ok":"true")"),
        reply_text(R"("ok":true,"data":[])"),
        R"({"v":1.0,"request_id":")" + id + R"(","ok":true})",
        R"({"v":256,"request_id":")" + id + R"(","ok":true})",
        R"({"v":-1,"request_id":")" + id + R"(","ok":true})",
        R"({"v":1e0,"request_id":")" + id + R"(","ok":true})",
        R"({"request_id":")" + id + R"(","ok":true})",
        reply_text(R"("ok":true} x)"),
        "[1,\"" + id + "\"]",
        "[1,\"" + id + "\",true,{},{\"code\":\"c\",\"message\":\"m\",\"retryable\":true},1]",
        "\"text\"",
        "{\"v\":1,",
        std::string("{\"v\":1,\"request_id\":\"") + id + "\",\"ok\":true,\"data\":{\"s\":\"\xff\"}}",
    };
    for (const auto& text : cases)
        EXPECT_EQ(decode_error(text).kind, ProtocolError::Json) << text;
}

// Only one broken rule is reported, in this order: version, id, outcome, error fields. The first
// case breaks both of the first two and must name the version.
TEST(Protocol, ReplyRulesAreCheckedInOrder) {
    struct Case {
        std::string text;
        std::string_view detail;
    };
    // The last four cases share one detail: a code or message that is too long, at 101 or 2001
    // characters, is reported just like an empty one.
    const Case cases[] = {
        {R"({"v":2,"request_id":"nope","ok":true})", kUnsupportedVersion},
        {R"({"v":0,"request_id":")" + kId + R"(","ok":true})", kUnsupportedVersion},
        {R"({"v":1,"request_id":"00000000-0000-4000-8000-00000000000","ok":true})", kBadRequestId},
        {reply_text(R"("ok":true,"error":{"code":"C","message":"m","retryable":false})"),
         kInconsistentOutcome},
        {reply_text(R"("ok":false)"), kInconsistentOutcome},
        {reply_text(R"("ok":false,"data":{},"error":{"code":"C","message":"m","retryable":false})"),
         kInconsistentOutcome},
        {reply_text(R"("ok":false,"error":{"code":"","message":"m","retryable":false})"), kEmptyErrorFields},
        {reply_text(R"("ok":false,"error":{"code":"C","message":"","retryable":false})"), kEmptyErrorFields},
        {reply_text(R"("ok":false,"error":{"code":")" + std::string(101, 'c') +
                    R"(","message":"m","retryable":false})"),
         kEmptyErrorFields},
        {reply_text(R"("ok":false,"error":{"code":"C","message":")" + std::string(2001, 'm') +
                    R"(","retryable":false})"),
         kEmptyErrorFields},
    };
    for (const auto& c : cases) {
        auto e = decode_error(c.text);
        EXPECT_EQ(e.kind, ProtocolError::Invalid) << c.text.substr(0, 120);
        EXPECT_EQ(e.detail, c.detail) << c.text.substr(0, 120);
    }
    // Limits count characters, not bytes: 100 two-byte characters and 2000 characters pass.
    std::string code;
    // Makes 100 characters in 200 bytes, which a limit counted in bytes would refuse.
    for (int i = 0; i < 100; ++i)
        code += "é";
    EXPECT_TRUE(decode_reply(reply_text(R"("ok":false,"error":{"code":")" + code + R"(","message":")" +
                                        std::string(2000, 'm') + R"(","retryable":false})")));
    // Upper-case identifiers have the form.
    EXPECT_TRUE(decode_reply(R"({"v":1,"request_id":"ABCDEF00-0000-4000-8000-00000000000A","ok":true})"));
}

// A reply whose nesting is `levels` deep, the top-level object counting as 1 (levels >= 3).
std::string nested(std::size_t levels) {
    std::string arrays;
    // Starts at 2 because the reply object and the data object are the first two levels:
    // nested(127) writes 125 arrays around the 0.
    for (std::size_t i = 2; i < levels; ++i)
        arrays += "[";
    arrays += "0";
    for (std::size_t i = 2; i < levels; ++i)
        arrays += "]";
    return reply_text(R"("ok":true,"data":{"a":)" + arrays + "}");
}

TEST(Protocol, NestingBoundIs127Levels) {
    EXPECT_TRUE(decode_reply(nested(127)));
    EXPECT_EQ(decode_error(nested(128)).kind, ProtocolError::Json);
    // A megabyte of brackets does not crash the reader.
    EXPECT_EQ(decode_error(std::string(kMaxMessageBytes, '[')).kind, ProtocolError::Json);
}

// No bytes at all has an error kind of its own, separate from text that cannot be read.
TEST(Protocol, ReceivedSizeBounds) {
    EXPECT_EQ(decode_error("").kind, ProtocolError::Empty);
    std::string base = reply_text(R"("ok":true,"data":{"s":""})");
    std::string exact = base;
    // The reply ends in a quote and two braces, so three bytes before the end is inside the empty
    // string. The filler goes there and the document stays valid at its full length.
    exact.insert(exact.size() - 3, std::string(kMaxMessageBytes - base.size(), 'a'));
    ASSERT_EQ(exact.size(), kMaxMessageBytes);
    EXPECT_TRUE(decode_reply(exact));
    std::string over = exact;
    over.insert(over.size() - 3, "a");
    EXPECT_EQ(decode_error(over).kind, ProtocolError::TooLarge);
    // Too large is decided before reading: trailing garbage past the bound is never looked at.
    EXPECT_EQ(decode_error(std::string(kMaxMessageBytes + 1, ' ')).kind, ProtocolError::TooLarge);
}

// The members come out as v, request_id, ok, then data or error, with the keys inside data sorted.
// The rules for received replies hold for written ones too, so an inconsistent reply is refused
// instead of sent.
TEST(Protocol, EncodeReplyWritesDeclaredOrderAndChecksRules) {
    Reply ok{1, kId, true, Json{{"b", 1}, {"a", 2}}, std::nullopt};
    EXPECT_EQ(encode_reply(ok).value(),
              R"({"v":1,"request_id":")" + kId + R"(","ok":true,"data":{"a":2,"b":1}})");
    Reply refusal{1, kId, false, std::nullopt, HostError{"C", "say \"hi\"", true}};
    EXPECT_EQ(encode_reply(refusal).value(),
              R"({"v":1,"request_id":")" + kId +
                  R"(","ok":false,"error":{"code":"C","message":"say \"hi\"","retryable":true}})");
    Reply inconsistent{1, kId, true, std::nullopt, HostError{"C", "m", false}};
    EXPECT_EQ(encode_reply(inconsistent).error().detail, kInconsistentOutcome);
    Json deep = Json::array();
    for (int i = 0; i < 300'000; ++i)
        deep = Json::array({std::move(deep)});
    Reply nested{1, kId, true, Json{{"d", std::move(deep)}}, std::nullopt};
    EXPECT_EQ(encode_reply(nested).error().kind, ProtocolError::Json);
    // The string alone fills the bound, so the members around it push the reply over.
    Reply big{1, kId, true, Json{{"s", std::string(kMaxMessageBytes, 'x')}}, std::nullopt};
    EXPECT_EQ(encode_reply(big).error().kind, ProtocolError::TooLarge);
    // A decoded reply writes back to the same bytes.
    std::string text = R"({"v":1,"request_id":")" + kId + R"(","ok":true,"data":{"n":[1,2.5,"x"]}})";
    // This works because the text is already in written form, with members in order and no spaces.
    // A reply with other spacing or key order would decode to the same value but be written back
    // differently.
    EXPECT_EQ(encode_reply(decode_reply(text).value()).value(), text);
}

} // namespace
} // namespace nembra::core
