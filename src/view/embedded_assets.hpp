// The page's files, embedded at build time (see embed_assets.cmake).
#pragma once

#include <string_view>

namespace nembra::view::embedded {
extern const std::string_view page_html;
extern const std::string_view page_js;
extern const std::string_view base_css;
extern const std::string_view geist_font; // empty when the font was not fetched at set-up
} // namespace nembra::view::embedded
