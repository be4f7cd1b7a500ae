/*
 * Draws charts from JSON props and compares the result with exact numbers and markup. Two golden
 * tests pin the whole figure for bars and for lines, sharing the text around the marks because
 * only the marks differ. A case table then reads coordinates back from the element tree to pin the
 * scale for zero, negative, mixed and empty data. The last tests cover a chart without series, the
 * cell texts and the two number formatters that the coordinates depend on.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "ui/chart.hpp"
#include "ui/markup.hpp"

using namespace nembra;
using nembra::common::Json;
using nembra::ui::test::by_tag;
using nembra::ui::test::markup;

namespace {

// The parse result is dereferenced without a check, so the text must be valid JSON.
Json props(std::string_view text) {
    return *common::parse_strict(text);
}

// The data table repeats the chart's numbers for readers who can't use the drawing: one row per
// label, one column per series. Series A holds 1 and 2, so its values run down the first number
// column, not along a row.
const char* const table_ab =
    R"(<details><summary>Données du graphique</summary><table><caption>Valeurs du graphique</caption>)"
    R"(<thead><tr><th scope="col">Catégorie</th><th scope="col">A</th><th scope="col">B</th></tr></thead>)"
    R"(<tbody><tr><th scope="row">a</th><td>1</td><td>3</td></tr><tr><th scope="row">b</th><td>2</td><td>4</td></tr>)"
    R"(</tbody></table></details></figure>)";

// The horizontal line is the zero line. With no negative value it lies at the bottom of the plot,
// y 180.
const char* const head_ab =
    R"(<figure class="nembra-chart"><figcaption>Graphique — <span>A </span><span>B </span></figcaption>)"
    R"(<svg viewBox="0 0 600 220" role="img" aria-label="Graphique : données disponibles dans le tableau" focusable="false">)"
    R"(<line x1="20" x2="580" y1="180" y2="180" stroke="currentColor"></line>)";

const char* const labels_ab =
    R"(<text x="160" y="210" text-anchor="middle">a</text><text x="440" y="210" text-anchor="middle">b</text></svg>)";

} // namespace

// The plot spans x 20 to 580 and y 20 to 180. Two labels give bands of 280, and a tenth of the
// band stays free on each side, so the first bar starts at 20 + 28 = 48. The remaining 224 is
// split between two series, 112 each. The largest value is 4, so one unit is 160 / 4 = 40 high:
// value 3 gives height 120 and y 180 - 120 = 60.
TEST(Chart, BarsGolden) {
    auto chart = ui::chart_markup(props(
        R"({"kind":"bar","labels":["a","b"],"series":[{"label":"A","values":[1,2]},{"label":"B","values":[3,4]}]})"));
    EXPECT_EQ(
        markup(chart),
        std::string(head_ab) +
            R"(<rect x="48.000" y="140.000" width="112.000" height="40.000" class="nembra-series s0"></rect>)"
            R"(<rect x="328.000" y="100.000" width="112.000" height="80.000" class="nembra-series s0"></rect>)"
            R"(<rect x="160.000" y="60.000" width="112.000" height="120.000" class="nembra-series s1"></rect>)"
            R"(<rect x="440.000" y="20.000" width="112.000" height="160.000" class="nembra-series s1"></rect>)" +
            labels_ab + table_ab);
    // Everything inside the svg is in the SVG namespace, the rest is HTML.
    for (const auto* tag : {"svg", "line", "rect", "text"})
        for (const auto* e : by_tag(chart, tag))
            EXPECT_EQ(e->ns, view::Element::Namespace::Svg) << tag;
    for (const auto* e : by_tag(chart, "figcaption"))
        EXPECT_EQ(e->ns, view::Element::Namespace::Html);
}

// Same data and scale as the bars, but each point sits in the middle of its band: 20 + 140 = 160,
// then 160 + 280 = 440. A series is one polyline, not one element per value.
TEST(Chart, LinesGolden) {
    auto chart = ui::chart_markup(props(
        R"({"kind":"line","labels":["a","b"],"series":[{"label":"A","values":[1,2]},{"label":"B","values":[3,4]}]})"));
    EXPECT_EQ(
        markup(chart),
        std::string(head_ab) +
            R"(<polyline points="160.000,140.000 440.000,100.000" fill="none" stroke-width="2" class="nembra-series s0"></polyline>)"
            R"(<polyline points="160.000,60.000 440.000,20.000" fill="none" stroke-width="2" class="nembra-series s1"></polyline>)" +
            labels_ab + table_ab);
}

TEST(Chart, ScalesAndEdgeShapes) {
    struct Case {
        const char* props;
        std::vector<std::string> marks; // rect "x y w h" or polyline points, in order
        std::string zero;
        std::vector<std::string> label_x;
    };
    // The value range includes 0 even when no value is 0. For 3 and -1 the range is 4, a unit is
    // 40, and the zero line lies at 20 + 3 * 40 = 140. For three equal values of 1 the range is 1,
    // so the points lie at the top, y 20.
    const Case cases[] = {
        // all zero: r = 1, bars of height 0 on the zero line at 180
        {R"({"kind":"bar","labels":["a"],"series":[{"label":"S","values":[0]}]})",
         {"76.000 180.000 448.000 0.000"},
         "180",
         {"300"}},
        // only negative: the zero line at 20, bars hang down, the lowest reaches 180
        {R"({"kind":"bar","labels":["a","b"],"series":[{"label":"S","values":[-1,-2]}]})",
         {"48.000 20.000 224.000 80.000", "328.000 20.000 224.000 160.000"},
         "20",
         {"160", "440"}},
        // mixed signs: positive bars end at y0 = 140, negative ones start there
        {R"({"kind":"bar","labels":["a","b"],"series":[{"label":"S","values":[3,-1]}]})",
         {"48.000 20.000 224.000 120.000", "328.000 140.000 224.000 40.000"},
         "140",
         {"160", "440"}},
        // no labels: band 560, an empty polyline per series
        {R"({"kind":"line","labels":[],"series":[{"label":"S","values":[]}]})", {""}, "180", {}},
        // three labels: the label x keeps every digit, the points three decimals
        {R"({"kind":"line","labels":["a","b","c"],"series":[{"label":"S","values":[1,1,1]}]})",
         {"113.333,20.000 300.000,20.000 486.667,20.000"},
         "180",
         {"113.33333333333333", "300", "486.66666666666663"}},
    };
    for (const auto& c : cases) {
        auto chart = ui::chart_markup(props(c.props));
        std::vector<std::string> marks;
        // Marks are collected in document order, so the comparison also pins the drawing order.
        for (const auto* r : by_tag(chart, "rect"))
            marks.push_back(*r->attribute("x") + " " + *r->attribute("y") + " " + *r->attribute("width") +
                            " " + *r->attribute("height"));
        for (const auto* p : by_tag(chart, "polyline"))
            marks.push_back(*p->attribute("points"));
        EXPECT_EQ(marks, c.marks) << c.props;
        auto line = by_tag(chart, "line");
        // Fatal, because the next lines index the first element.
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(*line[0]->attribute("y1"), c.zero) << c.props;
        EXPECT_EQ(*line[0]->attribute("y2"), c.zero) << c.props;
        std::vector<std::string> xs;
        for (const auto* t : by_tag(chart, "text"))
            xs.push_back(*t->attribute("x"));
        EXPECT_EQ(xs, c.label_x) << c.props;
    }
}

TEST(Chart, NoSeriesAndCellTexts) {
    auto empty = ui::chart_markup(props(R"({"kind":"bar","labels":["a","b"],"series":[]})"));
    EXPECT_EQ(markup(*by_tag(empty, "figcaption")[0]), "<figcaption>Graphique — </figcaption>");
    EXPECT_TRUE(by_tag(empty, "rect").empty());
    EXPECT_EQ(markup(*by_tag(empty, "thead")[0]),
              R"(<thead><tr><th scope="col">Catégorie</th></tr></thead>)");
    // Rows come from the labels, so two labels give two rows even without series.
    EXPECT_EQ(by_tag(empty, "tbody")[0]->children.size(), 2u);

    // Table cells are the numbers as the JSON writer writes them: 3 stays 3, 2.5 stays 2.5, 1.0 keeps ".0".
    auto cells = ui::chart_markup(
        props(R"({"kind":"bar","labels":["a","b","c"],"series":[{"label":"S","values":[3,2.5,1.0]}]})"));
    std::vector<std::string> texts;
    // Row labels are th elements, so td finds the numbers alone. The text of a cell is a child
    // element of its own.
    for (const auto* td : by_tag(cells, "td"))
        texts.push_back(std::get<view::Element>(td->children[0]).text);
    EXPECT_EQ(texts, (std::vector<std::string>{"3", "2.5", "1.0"}));
}

TEST(Chart, NumberTexts) {
    EXPECT_EQ(ui::fixed3(48.0), "48.000");
    // 0.0625 lies exactly between 0.062 and 0.063 and takes the even last digit, 2. By the same
    // rule 0.1875 goes up to 0.188.
    EXPECT_EQ(ui::fixed3(0.0625), "0.062"); // an exact tie rounds to even
    EXPECT_EQ(ui::fixed3(0.1875), "0.188");
    EXPECT_EQ(ui::fixed3(1.0005), "1.000"); // 1.0005 is a little below the tie as a double
    EXPECT_EQ(ui::shortest_plain(160.0), "160");
    // Large values are written out in full, with no exponent.
    EXPECT_EQ(ui::shortest_plain(1e21), "1000000000000000000000");
}
