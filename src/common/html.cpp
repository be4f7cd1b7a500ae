/*
 * Appends text byte by byte, swapping markup characters for character references; multi-byte UTF-8
 * passes unchanged, and every ampersand is escaped, so text that goes through twice gains a second
 * layer.
 */
#include "common/html.hpp"

namespace nembra::common {

void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes) {
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            if (quotes == HtmlQuotes::Escape)
                out += "&quot;";
            else
                out += c;
            break;
        default:
            out += c;
        }
    }
}

} // namespace nembra::common
