// The error of the platform layer: the French sentence the user sees, with its cause beneath it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace nembra::platform {

// A French sentence for the user (texts.hpp), carrying the cause for logs and tests: the operation that
// failed and its errno (empty and 0 when the refusal is the sentence itself, say a link found on the
// path). It is the sentence as a std::string, so a caller whose own error is the sentence passes it on
// unchanged and the cause stays below that edge.
class Message : public std::string {
public:
    Message() = default;
    Message(std::string text) : std::string(std::move(text)) {}
    Message(std::string_view text) : std::string(text) {}
    Message(const char* text) : std::string(text) {}
    Message(std::string_view text, std::string_view operation, int error_number)
        : std::string(text), operation_(operation), error_number_(error_number) {}

    // The system call or step that failed ("openat", "flock", ...), empty when none did.
    const std::string& operation() const { return operation_; }
    // Its errno, 0 when it set none.
    int error_number() const { return error_number_; }
    // The sentence followed by the cause, for a log: "… (openat: No such file or directory)".
    std::string with_cause() const;

private:
    std::string operation_;
    int error_number_ = 0;
};

} // namespace nembra::platform
