// The failure codes of every capability operation and the wire code a tool receives for each.
#pragma once

#include <cstdint>
#include <string_view>

#include "capabilities/texts.hpp"

namespace nembra::capabilities {

// A byte: the named values below, and any value from 8 up counts as Unavailable.
enum class NativeError : std::uint8_t {
    Denied = 0,        // no longer valid, refused by the policy, file or storage access refused
    ConsentNeeded = 1, // the policy would have to ask the user
    InvalidHandle = 2, // file handle unknown, expired, of another instance or access
    InvalidInput = 3,  // payload member missing, mistyped or malformed
    Quota = 4,         // size or count limit
    NetworkDenied = 5, // network target refused
    RedirectLimit = 6, // more than 5 redirects
    Unsupported = 7,   // permission does not fit the scope
    Unavailable = 8,   // host-side failure
};

constexpr std::string_view wire_code(NativeError error) {
    switch (static_cast<std::uint8_t>(error)) {
    case 0:
    case 1:
        return text::kPermission;
    case 2:
        return text::kInvalidHandle;
    case 3:
        return text::kInvalidInput;
    case 4:
        return text::kQuota;
    case 5:
    case 6:
        return text::kNetworkDenied;
    case 7:
        return text::kUnsupported;
    default:
        return text::kUnavailable;
    }
}

} // namespace nembra::capabilities
