/*
 * Implements the core's error value: a kind and, for guest, engine and cleanup errors, a
 * separately allocated payload. The factories attach the payload, and the accessors give a pointer
 * into it only when the kind matches. Comparison and text rendering go through those accessors and
 * cope with a missing payload, since an error can also be built from a bare kind. Cleanup failures
 * hold two further errors, so copying, comparing and rendering them recurse.
 */
#include "core/error.hpp"

#include <array>
#include <cstdio>

namespace nembra::core {

// One struct serves all three payload kinds: host_error for GuestError, text for Engine, cause and
// cleanup for CleanupFailure. The fields that a kind does not use keep their defaults.
struct CoreError::Payload {
    HostError host_error;
    std::string text;
    std::unique_ptr<CoreError> cause;
    std::unique_ptr<CoreError> cleanup;
};

CoreError::CoreError(Kind kind) : kind_(kind) {}

CoreError CoreError::guest_error(HostError error) {
    CoreError out(GuestError);
    out.payload_ = std::make_unique<Payload>();
    out.payload_->host_error = std::move(error);
    return out;
}

CoreError CoreError::engine(std::string text) {
    CoreError out(Engine);
    out.payload_ = std::make_unique<Payload>();
    out.payload_->text = std::move(text);
    return out;
}

// release_after_failure passes the failed operation's error as cause and the release's own error
// as cleanup, so neither hides the other.
CoreError CoreError::cleanup_failure(CoreError cause, CoreError cleanup) {
    CoreError out(CleanupFailure);
    out.payload_ = std::make_unique<Payload>();
    out.payload_->cause = std::make_unique<CoreError>(std::move(cause));
    out.payload_->cleanup = std::make_unique<CoreError>(std::move(cleanup));
    return out;
}

// Deep copy: nested errors are copied through this same constructor, so the two errors share
// nothing afterwards.
CoreError::CoreError(const CoreError& other) : kind_(other.kind_) {
    if (!other.payload_) return;
    payload_ = std::make_unique<Payload>();
    payload_->host_error = other.payload_->host_error;
    payload_->text = other.payload_->text;
    if (other.payload_->cause) payload_->cause = std::make_unique<CoreError>(*other.payload_->cause);
    if (other.payload_->cleanup) payload_->cleanup = std::make_unique<CoreError>(*other.payload_->cleanup);
}

CoreError& CoreError::operator=(const CoreError& other) {
    // The copy is complete before this object changes, so a failed allocation leaves the old
    // value, and assigning an error from its own nested cause works.
    if (this != &other) *this = CoreError(other);
    return *this;
}

// Defaulted here rather than in the class because destroying the payload needs the full definition
// of Payload.
CoreError::~CoreError() = default;
CoreError::CoreError(CoreError&&) noexcept = default;
CoreError& CoreError::operator=(CoreError&&) noexcept = default;

// The pointer refers to this error's payload and must not be used after the error is destroyed or
// assigned.
const HostError* CoreError::host_error() const {
    return kind_ == GuestError && payload_ ? &payload_->host_error : nullptr;
}

const std::string* CoreError::engine_text() const {
    return kind_ == Engine && payload_ ? &payload_->text : nullptr;
}

const CoreError* CoreError::cause() const {
    return kind_ == CleanupFailure && payload_ ? payload_->cause.get() : nullptr;
}

const CoreError* CoreError::cleanup() const {
    return kind_ == CleanupFailure && payload_ ? payload_->cleanup.get() : nullptr;
}

bool operator==(const CoreError& a, const CoreError& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
    // A missing payload counts as a default HostError, so a bare GuestError equals one made from
    // an empty HostError.
    case CoreError::GuestError: {
        static const HostError none;
        const HostError* x = a.host_error();
        const HostError* y = b.host_error();
        return (x ? *x : none) == (y ? *y : none);
    }
    case CoreError::Engine: {
        const std::string* x = a.engine_text();
        const std::string* y = b.engine_text();
        return (x ? *x : std::string()) == (y ? *y : std::string());
    }
    case CoreError::CleanupFailure: {
        // Two missing errors are equal, a missing one never equals a present one, and two present
        // ones are compared in full.
        auto same = [](const CoreError* x, const CoreError* y) { return x && y ? *x == *y : x == y; };
        return same(a.cause(), b.cause()) && same(a.cleanup(), b.cleanup());
    }
    default:
        return true;
    }
}

const char* kind_name(CoreError::Kind kind) {
    // Indexed by the enumerator's value, so the names must stay in enumerator order. Raising the
    // size without adding a name would leave a null pointer in the table.
    static constexpr std::array<const char*, 18> kNames = {
        "UnknownInstance", "InvalidState",     "QueueFull",      "QueueBusy",        "InvalidInput",
        "InvalidOutput",   "UnsupportedAbi",   "IntegrityError", "UntrustedKey",     "SignatureInvalid",
        "Timeout",         "GuestCrash",       "GuestError",     "CorrelationError", "InvalidReply",
        "Engine",          "CounterExhausted", "CleanupFailure",
    };
    return kind < kNames.size() ? kNames[kind] : "?";
}

namespace {

// A quoted string with quotation marks, backslashes and control characters escaped by a backslash.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
        // pass for control characters below.
        unsigned char c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are control characters too (UTF-8 C2 80 to C2 9F).
        if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
            out += buf;
            ++i;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                // Other bytes from 0x80 up pass through as they are, which keeps multi-byte UTF-8
                // characters whole.
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// A kind without payload gives just its name, such as Timeout. A nested example is CleanupFailure
// { cause: Timeout, cleanup: Engine("x") }.
void append_text(std::string& out, const CoreError& error) {
    out += kind_name(error.kind());
    switch (error.kind()) {
    case CoreError::GuestError: {
        static const HostError none;
        const HostError& e = error.host_error() ? *error.host_error() : none;
        out += "(HostError { code: ";
        append_quoted(out, e.code);
        out += ", message: ";
        append_quoted(out, e.message);
        out += ", retryable: ";
        out += e.retryable ? "true" : "false";
        out += " })";
        break;
    }
    case CoreError::Engine:
        out += '(';
        append_quoted(out, error.engine_text() ? *error.engine_text() : std::string());
        out += ')';
        break;
    case CoreError::CleanupFailure:
        // Iterative on the cause chain would not help: the cleanup side nests too. Depth is bounded by
        // construction (no operation nests more than one level).
        out += " { cause: ";
        // A missing side leaves its label with nothing after it.
        if (error.cause()) append_text(out, *error.cause());
        out += ", cleanup: ";
        if (error.cleanup()) append_text(out, *error.cleanup());
        out += " }";
        break;
    default:
        break;
    }
}

} // namespace

std::string CoreError::text() const {
    std::string out;
    append_text(out, *this);
    return out;
}

} // namespace nembra::core
