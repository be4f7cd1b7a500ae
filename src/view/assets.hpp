// What the web view loads, served from memory under the app origin: the page, its script, the base
// stylesheet and whatever the application adds (its stylesheets, fonts).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nembra::view {

inline constexpr std::string_view kAppOrigin = "app://nembra";
inline constexpr std::string_view kPageUri = "app://nembra/";
// Requested by the page right after its script, while the document is still being parsed: what the host
// drew before the page was there comes with the page instead of after it, in its first paint.
inline constexpr std::string_view kOpeningScriptUri = "app://nembra/opening.js";

// The opening script for the batches queued before the page loaded: one call applying them, joined, marked
// as what the window opens with. The batch goes in as a JSON string literal (quotes, backslashes and
// controls escaped), so no text of the tree can end the literal. Empty without batches.
std::string opening_script(const std::vector<std::string>& batches);

// The page may load scripts, styles, images and fonts from the app origin only; it may connect, frame
// and submit nowhere. Inline scripts and styles are refused too (the page script sets styles through the
// CSS object model), except the style elements whose exact text an application names (Assets).
std::string_view content_security_policy();

struct Asset {
    std::string mime;
    std::string_view body; // points into the Assets table or into the program
};

class Assets {
public:
    // The page ("/" and "/index.html"), "/page.js", "/base.css" and, when built in, "/fonts/geist.woff2".
    // The opening script is the web view host's to serve: it changes with the tree.
    Assets();

    // Serves `body` at `path` ("/store.css"). Replaces an asset already at that path.
    void add(std::string path, std::string mime, std::string body);
    // Serves a stylesheet and links it from the page, after the base stylesheet, in the order added.
    void add_stylesheet(std::string path, std::string css);
    // Admits a `style` element of the element tree whose text is exactly `css`, by its SHA-256 in the
    // policy; any other inline style stays refused.
    void allow_style_element(std::string_view css);

    // The policy of the page and of every response: the base one with the admitted style elements.
    const std::string& policy() const { return policy_; }

    // The asset for a full URI of the app origin ("app://nembra/page.js?v=1"); nothing for another
    // origin, an unknown path or a path with dot segments.
    std::optional<Asset> find(std::string_view uri) const;

private:
    void render_page();

    std::map<std::string, std::pair<std::string, std::string>, std::less<>> owned_; // path -> mime, body
    std::map<std::string, Asset, std::less<>> builtin_;
    std::vector<std::string> stylesheets_;
    std::vector<std::string> style_hashes_;
    std::string policy_;
    std::string page_;
};

} // namespace nembra::view
