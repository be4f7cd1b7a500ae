// Codes that some operations hand back where the windows show a sentence.
#pragma once

#include <string>
#include <string_view>

#include "api/texts.hpp"
#include "desktop/texts.hpp"

namespace nembra::desktop {

// The text as a status line shows it: a code becomes its French sentence, any other text is kept.
inline std::string shown_text(std::string_view text) {
    if (text == text::revoked) return std::string(text::revoked_sentence);
    if (text == api::text::session_expired_marker) return std::string(api::text::session_expired);
    return std::string(text);
}

} // namespace nembra::desktop
