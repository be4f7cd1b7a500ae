// Error kinds of the verification library; the numbering is part of the interface.
#pragma once

#include <cstdint>
#include <string_view>

namespace nembra::verify {

// The numbers are written out because callers may rely on them; a new kind takes an unused number
// and a case in verify_error_name.
enum class VerifyError : std::uint8_t {
    Malformed = 0,
    SizeOutOfRange = 1,
    DigestMismatch = 2,
    Untrusted = 3,
    BadSignature = 4,
    MalformedDocument = 5,
    BelowMinimum = 6,
};

constexpr std::string_view verify_error_name(VerifyError e) {
    switch (e) {
    case VerifyError::Malformed:
        return "Malformed";
    case VerifyError::SizeOutOfRange:
        return "SizeOutOfRange";
    case VerifyError::DigestMismatch:
        return "DigestMismatch";
    case VerifyError::Untrusted:
        return "Untrusted";
    case VerifyError::BadSignature:
        return "BadSignature";
    case VerifyError::MalformedDocument:
        return "MalformedDocument";
    case VerifyError::BelowMinimum:
        return "BelowMinimum";
    }
    // Reached only when the enum holds a number outside the list, such as 7 cast to VerifyError;
    // each named kind returns inside the switch.
    return "Unknown";
}

} // namespace nembra::verify
