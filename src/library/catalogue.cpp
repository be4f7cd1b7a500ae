/*
 * Turns a catalogue error into the text to show: fixed sentences for three kinds, the error's own
 * message for the other.
 */
#include "library/catalogue.hpp"

#include "library/texts.hpp"

namespace nembra::library {

std::string api_error_message(const ApiError& error) {
    switch (error.kind) {
    case ApiError::Offline:
        return std::string(text::offline);
    case ApiError::NotFound:
        return std::string(text::tool_gone);
    case ApiError::Request:
        return std::string(text::catalogue_unavailable);
    // This kind brings its own wording, so it leaves the switch for the return below.
    case ApiError::Message:
        break;
    }
    return error.message;
}

} // namespace nembra::library
