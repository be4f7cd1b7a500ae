/*
 * Serves the page, scripts and styles from memory and keeps the page's security policy in step
 * with them. Registering a stylesheet or an inline style ends in render_page, which rebuilds
 * policy_ and page_ from the stored lists, so neither is edited in place. find only reads, and the
 * bodies it gives for the page and for added assets are views into members: a later render, or an
 * add at the same path, leaves earlier views stale.
 */
#include "view/assets.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/html.hpp"
#include "common/json.hpp"
#include "view/embedded_assets.hpp"
#include "view/patch_pacer.hpp"

namespace nembra::view {

std::string_view content_security_policy() {
    return "default-src 'none'; script-src app://nembra; style-src app://nembra; img-src app://nembra; "
           "font-src app://nembra; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
           "form-action 'none'";
}

namespace {
// CSP's hash source: 'sha256-' and the standard base64 of the digest of the text.
std::string style_hash_source(std::string_view css) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(css.data()), css.size(), digest);
    // For a 32-byte digest this is 4 * 11 + 1 = 45: 44 base64 characters and the terminating NUL
    // that EVP_EncodeBlock writes, which the string built below relies on.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

void replace_once(std::string& text, std::string_view marker, std::string_view with) {
    if (auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), with);
}
} // namespace

Assets::Assets() {
    builtin_["/page.js"] = {"text/javascript", embedded::page_js};
    builtin_["/base.css"] = {"text/css", embedded::base_css};
    if (!embedded::geist_font.empty()) builtin_["/fonts/geist.woff2"] = {"font/woff2", embedded::geist_font};
    render_page();
}

void Assets::add(std::string path, std::string mime, std::string body) {
    // Must run before path is moved from on the next line.
    builtin_.erase(path);
    owned_[std::move(path)] = {std::move(mime), std::move(body)};
}

void Assets::add_stylesheet(std::string path, std::string css) {
    // A path added again keeps its place and its single link; only the body changes.
    if (std::find(stylesheets_.begin(), stylesheets_.end(), path) == stylesheets_.end())
        stylesheets_.push_back(path);
    add(std::move(path), "text/css", std::move(css));
    render_page();
}

void Assets::allow_style_element(std::string_view css) {
    std::string source = style_hash_source(css);
    if (std::ranges::find(style_hashes_, source) == style_hashes_.end()) style_hashes_.push_back(source);
    render_page();
}

void Assets::render_page() {
    policy_ = std::string(content_security_policy());
    if (!style_hashes_.empty()) {
        std::string sources;
        for (const auto& h : style_hashes_)
            sources += " " + h;
        const std::string_view directive = "style-src app://nembra";
        policy_.insert(policy_.find(directive) + directive.size(), sources);
    }
    std::string links;
    for (const auto& path : stylesheets_) {
        links += "<link rel=\"stylesheet\" href=\"";
        common::append_html_escaped(links, std::string(kAppOrigin) + path);
        links += "\">\n";
    }
    page_ = std::string(embedded::page_html);
    // The policy goes in before the links, so marker text inside a stylesheet path is never
    // searched for.
    replace_once(page_, "@CSP@", common::html_escaped(policy_));
    replace_once(page_, "@STYLESHEETS@", links);
}

std::optional<Asset> Assets::find(std::string_view uri) const {
    if (!uri.starts_with(kAppOrigin) || uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] != '/')
        return std::nullopt;
    std::string_view path = uri.substr(kAppOrigin.size());
    // Without a query or fragment the search gives npos and the whole path is kept.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.find("/.") != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return std::nullopt;
    if (path == "/" || path == "/index.html") return Asset{"text/html", page_};
    if (auto it = owned_.find(path); it != owned_.end()) return Asset{it->second.first, it->second.second};
    if (auto it = builtin_.find(path); it != builtin_.end()) return it->second;
    return std::nullopt;
}

std::string opening_script(const std::vector<std::string>& batches) {
    if (batches.empty()) return {};
    std::string script = "window.nembra.apply(";
    // The call adds the surrounding quotes itself, so apply receives one string.
    common::append_json_string(script, join_batches(batches));
    script += ", true);\n";
    return script;
}

} // namespace nembra::view
