/*
 * Checks what the page's asset store serves and what its pages and scripts may contain. Assets are
 * looked up by full URI, and the page is built from the stylesheets and style elements registered
 * before the lookup, so the tests register first and then call find(). The remaining tests compare
 * the content policy with the page that carries it, search the page script for calls that parse
 * text, and decode the opening script to show that tree text stays data.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "view/assets.hpp"

namespace nembra::view {
namespace {

TEST(ViewAssets, ServesOnlyTheAppOriginsKnownPaths) {
    Assets assets;
    assets.add_stylesheet("/store.css", ".x{color:red}");
    struct Case {
        std::string uri;
        const char* mime; // null: refused
    };
    // The query and the fragment play no part in the lookup. The host must match as a whole, so a
    // longer name with the same start is refused, and so is a bare host without a slash. Dot
    // segments are refused and not resolved: "/./page.js" would otherwise lead to a known file.
    const Case cases[] = {
        {"app://nembra/", "text/html"},
        {"app://nembra/index.html", "text/html"},
        {"app://nembra/page.js", "text/javascript"},
        {"app://nembra/page.js?v=2#x", "text/javascript"},
        {"app://nembra/base.css", "text/css"},
        {"app://nembra/store.css", "text/css"},
        {"app://nembra", nullptr},
        {"app://nembra.evil/page.js", nullptr},
        {"app://other/page.js", nullptr},
        {"https://nembra/page.js", nullptr},
        {"app://nembra/../page.js", nullptr},
        {"app://nembra/./page.js", nullptr},
        {"app://nembra/missing.js", nullptr},
    };
    for (const auto& c : cases) {
        auto asset = assets.find(c.uri);
        if (!c.mime) {
            EXPECT_FALSE(asset) << c.uri;
            continue;
        }
        ASSERT_TRUE(asset) << c.uri;
        EXPECT_EQ(asset->mime, c.mime) << c.uri;
        EXPECT_FALSE(asset->body.empty()) << c.uri;
    }
}

TEST(ViewAssets, PageCarriesThePolicyAndLinksStylesheetsInOrder) {
    Assets assets;
    assets.add_stylesheet("/a.css", "");
    assets.add_stylesheet("/b.css", "");
    const std::string page(assets.find("app://nembra/")->body);
    EXPECT_NE(page.find(std::string(content_security_policy())), std::string::npos);
    const auto base = page.find("app://nembra/base.css");
    const auto a = page.find("app://nembra/a.css");
    const auto b = page.find("app://nembra/b.css");
    const auto script = page.find("app://nembra/page.js");
    ASSERT_NE(a, std::string::npos);
    // Order matters because, between rules of equal weight, CSS lets the later one win: added
    // sheets can override the base sheet, and later ones the earlier.
    EXPECT_TRUE(base < a && a < b && b < script);
    EXPECT_EQ(page.find('@'), std::string::npos) << "every placeholder is filled";
    // Nothing may run or load from elsewhere, and no inline script or style is admitted.
    const std::string csp(content_security_policy());
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    // One search covers both 'unsafe-inline' and 'unsafe-eval', and the next one rules out
    // wildcard sources.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_EQ(csp.find('*'), std::string::npos);
}

// A style element of the tree is admitted by the SHA-256 of its exact text, in the page and in every
// response's policy; nothing else inline is.
TEST(ViewAssets, AdmittedStyleElementsAreNamedByTheirHash) {
    Assets assets;
    EXPECT_EQ(assets.policy(), content_security_policy());
    assets.allow_style_element(".x{color:red}");
    // The same text is admitted twice on purpose: the policy must list its hash once.
    assets.allow_style_element(".x{color:red}");
    const std::string source = "'sha256-6tnv1NgzCZ8YpDqzqUegq54ruKoFBTNP/3/q4O3rLy4='";
    const std::string& policy = assets.policy();
    EXPECT_NE(policy.find("style-src app://nembra " + source + ";"), std::string::npos) << policy;
    // The first and the last position are equal only if the text occurs once.
    EXPECT_EQ(policy.find(source), policy.rfind(source)) << "named once";
    EXPECT_NE(policy.find("script-src app://nembra;"), std::string::npos) << "scripts stay external only";
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    const std::string page(assets.find("app://nembra/")->body);
    // The policy's own quotes are single, so it fits unchanged into the double-quoted attribute.
    EXPECT_NE(page.find("content=\"" + policy + "\""), std::string::npos);
}

TEST(ViewAssets, PageScriptNeverParsesMarkup) {
    // The Assets object is a temporary, so the script is copied into a string before the statement
    // ends.
    const std::string script(Assets{}.find("app://nembra/page.js")->body);
    for (const char* banned :
         {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "Function("})
        EXPECT_EQ(script.find(banned), std::string::npos) << banned;
    // These two make sure that the script really builds nodes, since an empty script would pass
    // the loop above.
    EXPECT_NE(script.find("createTextNode"), std::string::npos);
    EXPECT_NE(script.find("createElementNS"), std::string::npos);
}

// The opening script hands the joined batches over as one JSON string literal: text of the tree that
// looks like script stays inside the literal.
TEST(ViewAssets, OpeningScriptCarriesTheBatchesAsOneLiteral) {
    EXPECT_EQ(opening_script({}), "");
    // The first text tries to close the string and the call. The second holds a closing tag, the
    // line separator U+2028 and a backslash, written as four here, two in the JSON and one in the
    // value.
    const std::vector<std::string> batches = {
        R"js([{"op":"text","id":1,"text":"\"); window.__pwned = 1; (\""}])js",
        "[{\"op\":\"text\",\"id\":2,\"text\":\"</script>\u2028\\\\\"}]",
    };
    const std::string script = opening_script(batches);
    const std::string head = "window.nembra.apply(", tail = ", true);\n";
    // This must hold before the cut below, because the length is found by subtracting both parts
    // from the script's size.
    ASSERT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
    auto literal =
        common::parse_strict(script.substr(head.size(), script.size() - head.size() - tail.size()));
    ASSERT_TRUE(literal && literal->is_string()) << script;
    // The first parse gives the text inside the literal, the second gives the operations. Two
    // batches of one operation each become one flat array of two.
    auto ops = common::parse_strict(literal->get<std::string>());
    ASSERT_TRUE(ops && ops->is_array() && ops->size() == 2);
    EXPECT_EQ((*ops)[0]["text"], "\"); window.__pwned = 1; (\"");
    EXPECT_EQ((*ops)[1]["text"], "</script>\u2028\\");
}

} // namespace
} // namespace nembra::view
