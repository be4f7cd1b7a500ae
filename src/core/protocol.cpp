/*
 * Turns requests into bounded JSON text and reply text into checked records. A request passes
 * through write_request, which checks version, identifier, payload and depth before it writes, and
 * leaves as an EncodedRequest. A reply passes through decode_reply, which checks the size, parses,
 * reads the record and then applies the reply rules. check_outcome holds those rules once, for
 * replies read, replies written and capability.result payloads. The record readers fail with
 * JsonError, which as_protocol turns into the ProtocolError that callers see.
 */
#include "core/protocol.hpp"

#include <array>

#include "common/record.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace nembra::core {

namespace {

ProtocolError invalid(std::string_view text) {
    return {ProtocolError::Invalid, std::string(text)};
}
ProtocolError json_error(std::string text) {
    return {ProtocolError::Json, std::move(text)};
}

using common::Fields;
using common::JsonError;

// Here `data` and `error` are merely optional; which of them must be there depends on `ok` and is
// decided later by check_outcome. The three required fields are also the minimum that read_reply
// asks of the array form.
constexpr std::array<common::FieldSpec, 5> kReplyFields = {{
    {"v", true},
    {"request_id", true},
    {"ok", true},
    {"data", false},
    {"error", false},
}};
constexpr std::array<common::FieldSpec, 3> kHostErrorFields = {{
    {"code", true},
    {"message", true},
    {"retryable", true},
}};
constexpr std::array<common::FieldSpec, 4> kCapabilityResultFields = {{
    {"capability_request_id", true},
    {"ok", true},
    {"data", false},
    {"error", false},
}};

// Every failure to read a message's records is a Json error carrying the reader's message.
template <class T> std::expected<T, ProtocolError> as_protocol(std::expected<T, JsonError>&& read) {
    if (!read) return std::unexpected(json_error(std::move(read.error().message)));
    return std::move(*read);
}

std::expected<HostError, JsonError> read_host_error(const Json& value) {
    auto f =
        TRY(Fields::read(value, kHostErrorFields, {.record = "error", .allow_array = true, .min_array = 3}));
    HostError e;
    e.code = TRY(f.string("code"));
    e.message = TRY(f.string("message"));
    e.retryable = TRY(f.boolean("retryable"));
    return e;
}

// Optional object member: absent means none, present must be an object (null included is refused). Taken
// from a document the caller owns, so it moves rather than being copied (a render's tree can run to
// hundreds of kilobytes).
std::expected<std::optional<Json>, JsonError> take_data(const Json* value) {
    if (value == nullptr) return std::optional<Json>();
    if (!value->is_object()) return std::unexpected(Fields::type_error("data", "an object"));
    // The cast is valid only because read_reply holds the document as a non-const Json. The member
    // is left moved-from, so nothing may read `data` from that document afterwards.
    return std::optional<Json>(std::move(const_cast<Json&>(*value)));
}

std::expected<std::optional<HostError>, JsonError> read_optional_error(const Json* value) {
    if (value == nullptr) return std::optional<HostError>();
    // Only a missing member means no error: an explicit null is neither an object nor an array and
    // is refused.
    if (!value->is_object() && !value->is_array())
        return std::unexpected(Fields::type_error("error", "a record"));
    return std::optional<HostError>(TRY(read_host_error(*value)));
}

// `value` is the caller's own document: its data is moved out.
std::expected<Reply, JsonError> read_reply(Json& value) {
    auto f = TRY(Fields::read(value, kReplyFields, {.allow_array = true, .min_array = 3}));
    Reply reply;
    reply.v = TRY(f.u8("v"));
    reply.request_id = TRY(f.string("request_id"));
    reply.ok = TRY(f.boolean("ok"));
    reply.data = TRY(take_data(f.get("data")));
    reply.error = TRY(read_optional_error(f.get("error")));
    return reply;
}

// What the reply rules ask of a capability result: whether data is there, never the value itself, which
// may be nested far deeper than a copy can recurse (the depth bound is checked after this).
struct CapabilityOutcomeParts {
    // Points into the payload that was read, so these parts must not outlive it.
    std::string_view request_id;
    bool ok = false;
    bool has_data = false;
    std::optional<HostError> error;
};

std::expected<CapabilityOutcomeParts, JsonError> read_capability_result(const Json& payload) {
    auto f = TRY(Fields::read(payload, kCapabilityResultFields));
    CapabilityOutcomeParts parts;
    const Json* id = f.get("capability_request_id");
    if (id == nullptr || !id->is_string())
        return std::unexpected(Fields::type_error("capability_request_id", "a string"));
    // Taken by reference from the payload's own string; a view of a temporary copy would dangle
    // once this function returns.
    parts.request_id = id->get_ref<const std::string&>();
    parts.ok = TRY(f.boolean("ok"));
    const Json* data = f.get("data");
    if (data != nullptr && !data->is_object())
        return std::unexpected(Fields::type_error("data", "an object"));
    parts.has_data = data != nullptr;
    parts.error = TRY(read_optional_error(f.get("error")));
    return parts;
}

void write_host_error(common::RecordWriter& w, const HostError& e) {
    w.begin_object()
        .field("code", e.code)
        .field("message", e.message)
        .field("retryable", e.retryable)
        .end_object();
}

// Both bounds are inclusive: 1 byte and 1,048,576 bytes pass, 0 gives Empty and 1,048,577 gives
// TooLarge. Used on text before it is parsed and on text after it is written.
std::expected<void, ProtocolError> check_size(std::size_t size) {
    if (size == 0) return std::unexpected(ProtocolError{ProtocolError::Empty, {}});
    if (size > kMaxMessageBytes) return std::unexpected(ProtocolError{ProtocolError::TooLarge, {}});
    return {};
}

} // namespace

std::string_view kind_name(MessageKind kind) {
    // Indexed by the enum's value, so the order must follow MessageKind: CapabilityResult is 4 and
    // gives "capability.result". A value outside the enum gives "?".
    static constexpr std::array<std::string_view, 7> kNames = {
        "init", "render", "ui.event", "action.invoke", "capability.result", "state.restore", "shutdown",
    };
    auto i = static_cast<std::size_t>(kind);
    return i < kNames.size() ? kNames[i] : std::string_view("?");
}

bool is_request_id(std::string_view text) {
    // Fixing the length first keeps every text[i] below within bounds. The UUID's version and
    // variant digits are not checked, only the shape.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string request_id_for(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "00000000-0000-4000-8000-000000000000";
    // Fills the last group from right to left, four bits at a time, over indexes 35 down to 24.
    // For 31 (0x1f), index 35 gets 'f' and 34 gets '1', so the text ends in "00000000001f". Bits
    // above the 48th are dropped, which is why kMaxCounter stops at twelve digits.
    for (std::size_t i = 0; i < 12; ++i)
        out[35 - i] = digits[(value >> (4 * i)) & 0xf];
    return out;
}

std::expected<std::uint64_t, CoreError> draw_counter(std::uint64_t& counter) {
    // Tested before the increment, so kMaxCounter itself is still handed out, once, by the draw
    // that reaches it. A counter at 0 gives 1 first, so 0 is not drawn.
    if (counter >= kMaxCounter) return std::unexpected(CoreError::CounterExhausted);
    return ++counter;
}

std::expected<ToolRequest, CoreError> new_request(std::uint64_t& counter, MessageKind kind, Json payload) {
    auto value = TRY(draw_counter(counter));
    return ToolRequest{1, request_id_for(value), kind, std::move(payload)};
}

namespace {

// The reply rules over a reply's parts, so that a capability result is checked without building a reply.
std::expected<void, ProtocolError> check_outcome(std::uint8_t v, std::string_view request_id, bool ok,
                                                 bool has_data, const std::optional<HostError>& error) {
    if (v != 1) return std::unexpected(invalid(kUnsupportedVersion));
    if (!is_request_id(request_id)) return std::unexpected(invalid(kBadRequestId));
    // A success may come with or without data but not with an error; a failure needs an error and
    // may not carry data. So ok with neither passes, while a failure with both is refused.
    if (ok ? error.has_value() : (!error.has_value() || has_data))
        return std::unexpected(invalid(kInconsistentOutcome));
    if (!ok) {
        // The outcome check above has established that a failure has its error, so this
        // dereference depends on that order.
        const HostError& e = *error;
        if (e.code.empty() || e.message.empty()) return std::unexpected(invalid(kEmptyErrorFields));
        // Texts that are not UTF-8 cannot come from a parsed document; count them as too long.
        auto code_chars = common::checked_code_point_count(e.code);
        auto message_chars = common::checked_code_point_count(e.message);
        // The limits count code points, not bytes: a code of 100 two-byte letters takes 200 bytes
        // and passes, one of 101 letters does not.
        if (!code_chars || *code_chars > 100 || !message_chars || *message_chars > 2000)
            return std::unexpected(invalid(kEmptyErrorFields));
    }
    return {};
}

} // namespace

std::expected<void, ProtocolError> validate_reply(const Reply& reply) {
    // Only the presence of data is judged here. That it is an object is checked by take_data when
    // reading and by encode_reply when writing.
    return check_outcome(reply.v, reply.request_id, reply.ok, reply.data.has_value(), reply.error);
}

std::expected<void, ProtocolError> check_capability_result_payload(MessageKind kind, const Json& payload) {
    if (kind != MessageKind::CapabilityResult) return {};
    auto parts = TRY(as_protocol(read_capability_result(payload)));
    // The payload has no version field, so 1 is passed to satisfy that rule; the others apply as
    // they do to a reply.
    return check_outcome(1, parts.request_id, parts.ok, parts.has_data, parts.error);
}

namespace {

// The checks and the written form of a request.
std::expected<std::string, ProtocolError> write_request(const ToolRequest& request) {
    if (request.v != 1) return std::unexpected(invalid(kUnsupportedVersion));
    if (!is_request_id(request.request_id)) return std::unexpected(invalid(kBadRequestId));
    TRY(check_capability_result_payload(request.kind, request.payload));
    if (!request.payload.is_object()) return std::unexpected(json_error("payload: expected an object"));
    // The added 1 is the request object around the payload: a payload of depth 999 passes and one
    // of 1000 is refused. This must come before the writer, which recurses into the payload.
    if (common::json_depth(request.payload) + 1 > kMaxRequestDepth)
        return std::unexpected(json_error("payload nested too deeply"));
    common::RecordWriter writer;
    writer.begin_object().field("v", 1).field("request_id", request.request_id);
    writer.field("kind", kind_name(request.kind)).field("payload", request.payload).end_object();
    auto bytes = writer.finish();
    if (!bytes) return std::unexpected(json_error(bytes.error().message));
    // The written size is known only now, escapes and envelope included, so a request can still
    // fail here after every other check has passed.
    TRY(check_size(bytes->size()));
    return std::move(*bytes);
}

} // namespace

std::expected<EncodedRequest, ProtocolError> encode_request(const ToolRequest& request) {
    auto bytes = TRY(write_request(request));
    return EncodedRequest(request, std::move(bytes));
}

std::expected<EncodedRequest, ProtocolError> encode_request(ToolRequest&& request) {
    // The bytes must be written before the request is moved from on the next line. On failure the
    // caller's request is untouched.
    auto bytes = TRY(write_request(request));
    return EncodedRequest(std::move(request), std::move(bytes));
}

std::expected<Reply, ProtocolError> decode_reply(std::string_view bytes) {
    // Checked ahead of the parser so that empty or oversized input is reported as Empty or
    // TooLarge rather than as a Json error.
    TRY(check_size(bytes.size()));
    auto doc = common::parse_strict(bytes, {.max_depth = kMaxReplyDepth, .max_bytes = kMaxMessageBytes});
    if (!doc) return std::unexpected(json_error(doc.error().message));
    // Empties `data` out of `doc`, which is local and not read again.
    auto reply = TRY(as_protocol(read_reply(*doc)));
    TRY(validate_reply(reply));
    return reply;
}

Json host_error_to_json(const HostError& error) {
    return Json{{"code", error.code}, {"message", error.message}, {"retryable", error.retryable}};
}

std::expected<std::string, ProtocolError> encode_reply(const Reply& reply) {
    TRY(validate_reply(reply));
    // validate_reply has seen only that data is present, and a Reply built in code can hold any
    // JSON value there.
    if (reply.data && !reply.data->is_object())
        return std::unexpected(json_error("data: expected an object"));
    // The data came from a guest: bound the writer's recursion as for requests.
    if (reply.data && common::json_depth(*reply.data) + 1 > kMaxRequestDepth)
        return std::unexpected(json_error("data nested too deeply"));
    common::RecordWriter writer;
    writer.begin_object().field("v", 1).field("request_id", reply.request_id).field("ok", reply.ok);
    // Absent members are left out rather than written as null, because decode_reply refuses a null
    // `data` or `error`.
    if (reply.data) writer.field("data", *reply.data);
    if (reply.error)
        writer.field("error", [&](common::RecordWriter& w) { write_host_error(w, *reply.error); });
    auto bytes = writer.end_object().finish();
    if (!bytes) return std::unexpected(json_error(bytes.error().message));
    TRY(check_size(bytes->size()));
    return std::move(*bytes);
}

} // namespace nembra::core
