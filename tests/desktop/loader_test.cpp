// The loader's fixed tree: its classes, texts as text, and the finished state.
#include "desktop/tool/loader.hpp"

#include <gtest/gtest.h>

#include "support/headless_host.hpp"

namespace nembra::desktop {
namespace {

TEST(Loader, TreeTextsAndFinishedState) {
    view::HeadlessHost host;
    host.render<Loader>({.name = "<b>Outil</b>", .text = "Ouverture de l’outil…", .done = false});
    const view::DomNode* root = host.document();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(*root->attribute("class"), "n-loader");
    EXPECT_EQ(*root->attribute("aria-hidden"), "true");
    EXPECT_EQ(root->outer_html(), "<div aria-hidden=\"true\" class=\"n-loader\"><div "
                                  "class=\"n-loader-logo\"><span class=\"n-loader-halo\"></span>"
                                  "<span class=\"n-loader-ring\"></span><span "
                                  "class=\"n-loader-mark\"></span></div><p class=\"n-loader-text\">"
                                  "<strong>&lt;b&gt;Outil&lt;/b&gt;</strong><span>Ouverture de "
                                  "l’outil…</span></p><span class=\"n-loader-bar\">"
                                  "</span></div>");
    host.render<Loader>({.name = "", .text = "", .done = true});
    host.settle();
    EXPECT_EQ(*host.document()->attribute("class"), "n-loader is-done");
    EXPECT_EQ(host.by_tag("strong")->text_content(), "");
    EXPECT_NE(host.by_class("n-loader-bar"), nullptr) << "done keeps the loader in the tree";

    // Once faded out, only the finished root stays, out of the drawing: nothing inside it animates any
    // more, and its blurred layer no longer repaints with the tool under it.
    host.loop().advance(kLoaderFadeOut);
    host.settle();
    EXPECT_EQ(host.document()->outer_html(),
              "<div aria-hidden=\"true\" class=\"n-loader is-done\" hidden=\"\"></div>");
    // Not done again (a retry): the whole loader comes back.
    host.render<Loader>({.name = "Outil", .text = "", .done = false});
    host.settle();
    EXPECT_EQ(*host.document()->attribute("class"), "n-loader");
    EXPECT_EQ(host.by_tag("strong")->text_content(), "Outil");
    host.loop().advance(kLoaderFadeOut);
    host.settle();
    EXPECT_NE(host.by_class("n-loader-bar"), nullptr) << "an unfinished loader is never emptied";
}

} // namespace
} // namespace nembra::desktop
