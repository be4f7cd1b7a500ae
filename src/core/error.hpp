// The one error type of the tool core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nembra::core {

// A tool's refusal: {code, message, retryable}.
struct HostError {
    std::string code;
    std::string message;
    bool retryable = false;
    friend bool operator==(const HostError&, const HostError&) = default;
};

class CoreError {
public:
    // Fixed order: the index is part of the contract.
    enum Kind : std::uint8_t {
        UnknownInstance,
        InvalidState,
        QueueFull,
        QueueBusy,
        InvalidInput,
        InvalidOutput,
        UnsupportedAbi,
        IntegrityError,
        UntrustedKey,
        SignatureInvalid,
        Timeout,
        GuestCrash,
        GuestError,
        CorrelationError,
        InvalidReply,
        Engine,
        CounterExhausted,
        CleanupFailure,
    };

    // A variant without payload. GuestError, Engine and CleanupFailure need the factories below; given
    // here they carry an empty payload.
    CoreError(Kind kind); // NOLINT(google-explicit-constructor): `return CoreError::Timeout` reads well

    static CoreError guest_error(HostError error);
    static CoreError engine(std::string text);
    static CoreError cleanup_failure(CoreError cause, CoreError cleanup);

    CoreError(const CoreError& other);
    CoreError& operator=(const CoreError& other);
    CoreError(CoreError&&) noexcept;
    CoreError& operator=(CoreError&&) noexcept;
    ~CoreError();

    Kind kind() const { return kind_; }

    // Payload readers; nullptr when the variant carries no such part.
    const HostError* host_error() const;
    const std::string* engine_text() const;
    const CoreError* cause() const;
    const CoreError* cleanup() const;

    // The structural text form, for example `CleanupFailure { cause: Timeout, cleanup: GuestCrash }`.
    std::string text() const;

    friend bool operator==(const CoreError& a, const CoreError& b);

private:
    struct Payload;
    Kind kind_;
    std::unique_ptr<Payload> payload_;
};

// Name of a variant ("UnknownInstance" ...).
const char* kind_name(CoreError::Kind kind);

} // namespace nembra::core
