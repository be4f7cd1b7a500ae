// Escaping text for HTML: element content and double-quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace nembra::common {

// Whether `"` is escaped too: attribute values need it, element text (as a DOM serializer writes it)
// keeps it.
enum class HtmlQuotes : bool { Escape, Keep };

// Appends `text` with & < > (and " unless kept) as character references.
void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes = HtmlQuotes::Escape);

inline std::string html_escaped(std::string_view text) {
    std::string out;
    append_html_escaped(out, text);
    return out;
}

} // namespace nembra::common
