/*
 * Checks that HTML escaping leaves apostrophes and non-ASCII text alone, escapes an existing
 * entity again, and can keep double quotes.
 */
#include "common/html.hpp"

#include <gtest/gtest.h>

namespace nembra::common {
namespace {

TEST(HtmlEscape, AttributeValuesAndElementText) {
    const std::string_view text = "a&b<c>\"d' &amp; é";
    EXPECT_EQ(html_escaped(text), "a&amp;b&lt;c&gt;&quot;d' &amp;amp; é");
    std::string out = "<p>";
    append_html_escaped(out, text, HtmlQuotes::Keep);
    EXPECT_EQ(out, "<p>a&amp;b&lt;c&gt;\"d' &amp;amp; é");
}

} // namespace
} // namespace nembra::common
