/*
 * Turns a chart's labels and series into one figure: a caption naming the series, an SVG of bars
 * or lines, and a folded table of the same numbers. A first pass over the values finds their span,
 * from which two small functions map a label index to x and a value to y; the zero line, bars,
 * points and label texts are placed with these. Nothing is kept between calls.
 */
#include "ui/chart.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "ui/node_json.hpp"
#include "ui/texts.hpp"

namespace nembra::ui {

using common::Json;
using view::Element;

std::string fixed3(double v) {
    // The longest finite result is a minus sign, 309 integer digits, the point and three decimals:
    // 314 characters, which fit. to_chars ignores the locale, so the decimal mark is the point SVG
    // needs.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    return std::string(buf, res.ptr);
}

// Writes just the digits needed to read the same double back, without an exponent: 90.0 becomes
// "90", 62.5 stays "62.5".
std::string shortest_plain(double v) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

namespace {

using node_json::array;

std::string text_of(const Json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::string series_label(const Json& series) {
    return node_json::text(series, "label").value_or("");
}

double number_of(const Json& v) {
    return v.is_number() ? v.get<double>() : 0.0;
}

} // namespace

Element chart_markup(const Json& props) {
    const Json& labels = array(props, "labels");
    const Json& series = array(props, "series");
    const bool bars = node_json::text(props, "kind") == "bar";

    const std::size_t label_count = labels.size();
    const std::size_t series_count = series.size();
    // Splits the 560 units from x = 20 to x = 580 into one slot per label, with each centre in
    // mid-slot: 4 labels give slots of 140 and centres 90, 230, 370 and 510. Counting at least one
    // label avoids a division by zero.
    const double b = 560.0 / static_cast<double>(std::max<std::size_t>(label_count, 1));
    auto cx = [b](std::size_t i) { return (static_cast<double>(i) + 0.5) * b + 20.0; };

    // Both ends start at zero, so the span includes zero and the zero line stays inside the plot.
    double m = 0.0, top = 0.0;
    for (const auto& s : series)
        for (const auto& v : array(s, "values")) {
            const double d = number_of(v);
            m = std::min(m, d);
            top = std::max(top, d);
        }
    // The lowest value lands at y = 180 and the highest at y = 20, since SVG y grows downwards.
    // For values from -5 to 15 the span is 20 and zero sits at 5 / 20 * -160 + 180 = 140. When all
    // values are zero, a span of 1 avoids 0 / 0.
    const double r = top == m ? 1.0 : top - m;
    auto y = [m, r](double v) { return (v - m) / r * (-160.0) + 180.0; };
    const double y0 = y(0.0);
    const double w = (b * 0.8) / static_cast<double>(std::max<std::size_t>(series_count, 1));

    Element caption = Element::html("figcaption");
    caption.add_text(std::string(text::chart_caption));
    for (const auto& s : series)
        caption.child(std::move(Element::html("span").add_text(series_label(s) + " ")));

    Element svg = Element::svg("svg");
    svg.attr("viewBox", "0 0 600 220").attr("role", "img").attr("aria-label", std::string(text::chart_name));
    svg.attr("focusable", "false");
    svg.child(std::move(Element::svg("line")
                            .attr("x1", "20")
                            .attr("x2", "580")
                            .attr("y1", shortest_plain(y0))
                            .attr("y2", shortest_plain(y0))
                            .attr("stroke", "currentColor")));
    for (std::size_t s = 0; s < series_count; ++s) {
        const Json& values = array(series[s], "values");
        const std::string cls = "nembra-series s" + std::to_string(s);
        if (bars) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                const double yv = y(number_of(values[i]));
                // The bars of one label fill 80% of its slot: with slots of 140 and two series
                // each is 56 wide, and around centre 90 they start at 34 and 90. A rect cannot
                // have a negative height, so a value below zero starts at the zero line and hangs
                // down from it.
                svg.child(std::move(Element::svg("rect")
                                        .attr("x", fixed3((b * (-0.4) + cx(i)) + w * static_cast<double>(s)))
                                        .attr("y", fixed3(std::min(yv, y0)))
                                        .attr("width", fixed3(w))
                                        .attr("height", fixed3(std::abs(yv - y0)))
                                        .attr("class", cls)));
            }
        } else {
            std::string points;
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i) points += ' ';
                points += fixed3(cx(i)) + "," + fixed3(y(number_of(values[i])));
            }
            svg.child(std::move(Element::svg("polyline")
                                    .attr("points", std::move(points))
                                    .attr("fill", "none")
                                    .attr("stroke-width", "2")
                                    .attr("class", cls)));
        }
    }
    for (std::size_t i = 0; i < label_count; ++i)
        svg.child(std::move(Element::svg("text")
                                .attr("x", shortest_plain(cx(i)))
                                .attr("y", "210")
                                .attr("text-anchor", "middle")
                                .add_text(text_of(labels[i]))));

    Element head_row = Element::html("tr");
    head_row.child(
        std::move(Element::html("th").attr("scope", "col").add_text(std::string(text::chart_category))));
    for (const auto& s : series)
        head_row.child(std::move(Element::html("th").attr("scope", "col").add_text(series_label(s))));
    Element body = Element::html("tbody");
    for (std::size_t i = 0; i < label_count; ++i) {
        Element row = Element::html("tr");
        row.child(std::move(Element::html("th").attr("scope", "row").add_text(text_of(labels[i]))));
        for (const auto& s : series) {
            // Cells show the value's own JSON text. A series shorter than the labels gets empty
            // cells, so the columns stay aligned.
            const Json& values = array(s, "values");
            row.child(std::move(Element::html("td").add_text(
                i < values.size() ? node_json::json_text(values[i]) : std::string())));
        }
        body.child(std::move(row));
    }
    Element table = Element::html("table");
    table.child(std::move(Element::html("caption").add_text(std::string(text::chart_table_caption))));
    table.child(std::move(Element::html("thead").child(std::move(head_row))));
    table.child(std::move(body));

    Element details = Element::html("details");
    details.child(std::move(Element::html("summary").add_text(std::string(text::chart_summary))));
    details.child(std::move(table));

    Element figure = Element::html("figure");
    figure.attr("class", "nembra-chart");
    figure.child(std::move(caption)).child(std::move(svg)).child(std::move(details));
    return figure;
}

} // namespace nembra::ui
