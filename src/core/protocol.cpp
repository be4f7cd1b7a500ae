#include "core/protocol.hpp"

#include <array>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace nembra::core {

namespace {

ProtocolError invalid(std::string_view text) { return {ProtocolError::Invalid, std::string(text)}; }
ProtocolError json_error(std::string text) { return {ProtocolError::Json, std::move(text)}; }

constexpr std::array<common::FieldSpec, 5> kReplyFields = {{
    {"v", true}, {"request_id", true}, {"ok", true}, {"data", false}, {"error", false},
}};
constexpr std::array<common::FieldSpec, 3> kHostErrorFields = {{
    {"code", true}, {"message", true}, {"retryable", true},
}};
constexpr std::array<common::FieldSpec, 4> kCapabilityResultFields = {{
    {"capability_request_id", true}, {"ok", true}, {"data", false}, {"error", false},
}};

std::expected<HostError, ProtocolError> read_host_error(const Json& value) {
    auto fields = common::read_record(value, kHostErrorFields, {.allow_array = true, .min_array = 3});
    if (!fields) return std::unexpected(json_error("error: " + fields.error().message));
    const Json* code = (*fields)[0];
    const Json* message = (*fields)[1];
    const Json* retryable = (*fields)[2];
    if (!code->is_string()) return std::unexpected(json_error("error.code: expected a string"));
    if (!message->is_string()) return std::unexpected(json_error("error.message: expected a string"));
    if (!retryable->is_boolean()) return std::unexpected(json_error("error.retryable: expected a boolean"));
    return HostError{code->get<std::string>(), message->get<std::string>(), retryable->get<bool>()};
}

// Optional object member: absent means none, present must be an object (null included is refused).
std::expected<std::optional<Json>, ProtocolError> read_data(const Json* value) {
    if (value == nullptr) return std::optional<Json>();
    if (!value->is_object()) return std::unexpected(json_error("data: expected an object"));
    return std::optional<Json>(*value);
}

std::expected<std::optional<HostError>, ProtocolError> read_optional_error(const Json* value) {
    if (value == nullptr) return std::optional<HostError>();
    if (!value->is_object() && !value->is_array()) return std::unexpected(json_error("error: expected a record"));
    auto error = TRY(read_host_error(*value));
    return std::optional<HostError>(std::move(error));
}

std::expected<std::uint8_t, ProtocolError> read_version(const Json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        std::int64_t v = value.get<std::int64_t>();
        if (v >= 0 && v <= 255) return static_cast<std::uint8_t>(v);
    }
    return std::unexpected(json_error("v: expected an integer from 0 to 255"));
}

std::expected<void, ProtocolError> check_size(std::size_t size) {
    if (size == 0) return std::unexpected(ProtocolError{ProtocolError::Empty, {}});
    if (size > kMaxMessageBytes) return std::unexpected(ProtocolError{ProtocolError::TooLarge, {}});
    return {};
}

} // namespace

std::string_view kind_name(MessageKind kind) {
    static constexpr std::array<std::string_view, 7> names = {
        "init", "render", "ui.event", "action.invoke", "capability.result", "state.restore", "shutdown",
    };
    auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("?");
}

bool is_request_id(std::string_view text) {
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
    for (std::size_t i = 0; i < 12; ++i) out[35 - i] = digits[(value >> (4 * i)) & 0xf];
    return out;
}

std::expected<std::uint64_t, CoreError> draw_counter(std::uint64_t& counter) {
    if (counter >= kMaxCounter) return std::unexpected(CoreError::CounterExhausted);
    return ++counter;
}

std::expected<ToolRequest, CoreError> new_request(std::uint64_t& counter, MessageKind kind, Json payload) {
    auto value = TRY(draw_counter(counter));
    return ToolRequest{1, request_id_for(value), kind, std::move(payload)};
}

std::expected<void, ProtocolError> validate_reply(const Reply& reply) {
    if (reply.v != 1) return std::unexpected(invalid(kUnsupportedVersion));
    if (!is_request_id(reply.request_id)) return std::unexpected(invalid(kBadRequestId));
    if (reply.ok ? reply.error.has_value() : (!reply.error.has_value() || reply.data.has_value()))
        return std::unexpected(invalid(kInconsistentOutcome));
    if (!reply.ok) {
        const HostError& e = *reply.error;
        if (e.code.empty() || e.message.empty()) return std::unexpected(invalid(kEmptyErrorFields));
        // Texts that are not UTF-8 cannot come from a parsed document; count them as too long.
        auto code_chars = common::checked_code_point_count(e.code);
        auto message_chars = common::checked_code_point_count(e.message);
        if (!code_chars || *code_chars > 100 || !message_chars || *message_chars > 2000)
            return std::unexpected(invalid(kEmptyErrorFields));
    }
    return {};
}

std::expected<void, ProtocolError> check_capability_result_payload(MessageKind kind, const Json& payload) {
    if (kind != MessageKind::CapabilityResult) return {};
    auto fields = common::read_record(payload, kCapabilityResultFields);
    if (!fields) return std::unexpected(json_error(fields.error().message));
    const Json* id = (*fields)[0];
    const Json* ok = (*fields)[1];
    if (!id->is_string()) return std::unexpected(json_error("capability_request_id: expected a string"));
    if (!ok->is_boolean()) return std::unexpected(json_error("ok: expected a boolean"));
    // The reply rules only ask whether data is there: an empty stand-in spares copying a value that
    // may be nested far deeper than a copy can recurse (the depth bound is checked after this).
    const Json* data = (*fields)[2];
    if (data != nullptr && !data->is_object()) return std::unexpected(json_error("data: expected an object"));
    auto error = TRY(read_optional_error((*fields)[3]));
    std::optional<Json> present;
    if (data != nullptr) present = Json::object();
    Reply as_reply{1, id->get<std::string>(), ok->get<bool>(), std::move(present), std::move(error)};
    return validate_reply(as_reply);
}

std::expected<std::string, ProtocolError> encode_request(const ToolRequest& request) {
    if (request.v != 1) return std::unexpected(invalid(kUnsupportedVersion));
    if (!is_request_id(request.request_id)) return std::unexpected(invalid(kBadRequestId));
    TRY(check_capability_result_payload(request.kind, request.payload));
    if (!request.payload.is_object()) return std::unexpected(json_error("payload: expected an object"));
    if (common::json_depth(request.payload) + 1 > kMaxRequestDepth)
        return std::unexpected(json_error("payload nested too deeply"));
    common::OrderedObjectWriter writer;
    writer.field("v", 1).field("request_id", request.request_id).field("kind", std::string(kind_name(request.kind)))
        .field("payload", request.payload);
    auto bytes = writer.finish();
    if (!bytes) return std::unexpected(json_error(bytes.error().message));
    TRY(check_size(bytes->size()));
    return std::move(*bytes);
}

std::expected<Reply, ProtocolError> decode_reply(std::string_view bytes) {
    TRY(check_size(bytes.size()));
    auto doc = common::parse_strict(bytes, {.max_depth = kMaxReplyDepth, .max_bytes = kMaxMessageBytes});
    if (!doc) return std::unexpected(json_error(doc.error().message));
    auto fields = common::read_record(*doc, kReplyFields, {.allow_array = true, .min_array = 3});
    if (!fields) return std::unexpected(json_error(fields.error().message));
    auto v = TRY(read_version(*(*fields)[0]));
    const Json* id = (*fields)[1];
    const Json* ok = (*fields)[2];
    if (!id->is_string()) return std::unexpected(json_error("request_id: expected a string"));
    if (!ok->is_boolean()) return std::unexpected(json_error("ok: expected a boolean"));
    auto data = TRY(read_data((*fields)[3]));
    auto error = TRY(read_optional_error((*fields)[4]));
    Reply reply{v, id->get<std::string>(), ok->get<bool>(), std::move(data), std::move(error)};
    TRY(validate_reply(reply));
    return reply;
}

Json host_error_to_json(const HostError& error) {
    return Json{{"code", error.code}, {"message", error.message}, {"retryable", error.retryable}};
}

std::expected<std::string, ProtocolError> encode_reply(const Reply& reply) {
    TRY(validate_reply(reply));
    if (reply.data && !reply.data->is_object()) return std::unexpected(json_error("data: expected an object"));
    // The data came from a guest: bound the writer's recursion as for requests.
    if (reply.data && common::json_depth(*reply.data) + 1 > kMaxRequestDepth)
        return std::unexpected(json_error("data nested too deeply"));
    common::OrderedObjectWriter writer;
    writer.field("v", 1).field("request_id", reply.request_id).field("ok", reply.ok);
    if (reply.data) writer.field("data", *reply.data);
    if (reply.error) {
        common::OrderedObjectWriter error;
        error.field("code", reply.error->code).field("message", reply.error->message)
            .field("retryable", reply.error->retryable);
        auto text = error.finish();
        if (!text) return std::unexpected(json_error(text.error().message));
        writer.raw_field("error", *text);
    }
    auto bytes = writer.finish();
    if (!bytes) return std::unexpected(json_error(bytes.error().message));
    TRY(check_size(bytes->size()));
    return std::move(*bytes);
}

} // namespace nembra::core
