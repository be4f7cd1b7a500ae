// Host-tool message protocol, version 1: the records, their checks and their exact written form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "core/error.hpp"

namespace nembra::core {

using common::Json;

// Bounds of every request and reply document, inclusive.
inline constexpr std::size_t kMaxMessageBytes = 1'048'576;
// Deepest nesting accepted in a reply, the top-level value counting as 1.
inline constexpr std::size_t kMaxReplyDepth = 127;
// Deepest payload nesting a request (or a reply's data) may have, the enclosing object counting as 1.
inline constexpr std::size_t kMaxRequestDepth = 1000;
// Largest value of a core's counter (2^48 - 1, twelve hexadecimal digits).
inline constexpr std::uint64_t kMaxCounter = 0xffff'ffff'ffffULL;

enum class MessageKind : std::uint8_t {
    Init,
    Render,
    UiEvent,
    ActionInvoke,
    CapabilityResult,
    StateRestore,
    Shutdown,
};

// "init", "render", "ui.event", "action.invoke", "capability.result", "state.restore", "shutdown".
std::string_view kind_name(MessageKind kind);

// Host to tool. `payload` is a JSON object (never null; {} where the kind carries nothing).
struct ToolRequest {
    std::uint8_t v = 1;
    std::string request_id;
    MessageKind kind = MessageKind::Init;
    Json payload = Json::object();
};

// Tool to host. `data` and `error`, when present, hold an object and a refusal.
struct Reply {
    std::uint8_t v = 1;
    std::string request_id;
    bool ok = false;
    std::optional<Json> data;
    std::optional<HostError> error;
};

// The record form of a `capability.result` payload, read only to check it.
struct CapabilityResult {
    std::string capability_request_id;
    bool ok = false;
    std::optional<Json> data;
    std::optional<HostError> error;
};

struct ProtocolError {
    enum Kind : std::uint8_t { Empty, TooLarge, Json, Invalid };
    Kind kind;
    // Json: the reader's or writer's message; Invalid: one of the texts below.
    std::string detail;
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

inline constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
inline constexpr std::string_view kBadRequestId = "request_id must be an opaque UUID";
inline constexpr std::string_view kInconsistentOutcome = "inconsistent reply outcome";
inline constexpr std::string_view kEmptyErrorFields = "empty error fields";

// 36 bytes, '-' at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_request_id(std::string_view text);

// "00000000-0000-4000-8000-" and the value as 12 lower-case hexadecimal digits.
std::string request_id_for(std::uint64_t value);

// Draws the next value of a core's counter: fails with CounterExhausted (counter unchanged) once it
// holds kMaxCounter. Shared by request identifiers and instance numbers.
std::expected<std::uint64_t, CoreError> draw_counter(std::uint64_t& counter);

// A request {v = 1, new identifier, kind, payload}. On failure the counter is unchanged.
std::expected<ToolRequest, CoreError> new_request(std::uint64_t& counter, MessageKind kind, Json payload);

class EncodedRequest;

// Checks and writes a request: the request with its document bytes, or why it cannot be sent. The request
// is copied (or moved) only once it has passed the checks, so a value nested too deep is never copied.
std::expected<EncodedRequest, ProtocolError> encode_request(const ToolRequest& request);
std::expected<EncodedRequest, ProtocolError> encode_request(ToolRequest&& request);

// A request that passed encode_request, with the bytes it wrote: what a guest call takes, so that the
// request is checked and written once on its way to the tool.
class EncodedRequest {
public:
    const ToolRequest& request() const { return request_; }
    const std::string& request_id() const { return request_.request_id; }
    const std::string& bytes() const { return bytes_; }

private:
    friend std::expected<EncodedRequest, ProtocolError> encode_request(const ToolRequest& request);
    friend std::expected<EncodedRequest, ProtocolError> encode_request(ToolRequest&& request);
    EncodedRequest(ToolRequest request, std::string bytes)
        : request_(std::move(request)), bytes_(std::move(bytes)) {}

    ToolRequest request_;
    std::string bytes_;
};

// For capability.result, reads the payload as a CapabilityResult and checks it; other kinds pass.
std::expected<void, ProtocolError> check_capability_result_payload(MessageKind kind, const Json& payload);

// Reads and checks a reply document.
std::expected<Reply, ProtocolError> decode_reply(std::string_view bytes);

// The reply rules (version, identifier form, outcome consistency, error field lengths).
std::expected<void, ProtocolError> validate_reply(const Reply& reply);

// validate_reply, then the written reply.
std::expected<std::string, ProtocolError> encode_reply(const Reply& reply);

// A HostError as the JSON object {code, message, retryable}.
Json host_error_to_json(const HostError& error);

} // namespace nembra::core
