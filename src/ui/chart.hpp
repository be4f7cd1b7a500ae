// The "svg-chart" node: caption, a 600 x 220 SVG of bars or lines, and the same numbers as a table.
#pragma once

#include <string>

#include "common/json.hpp"
#include "ui/render_node.hpp"
#include "view/component.hpp"
#include "view/element.hpp"

namespace nembra::ui {

// `props` of a validated "svg-chart" node (every series has as many values as there are labels).
view::Element chart_markup(const common::Json& props);

// Number texts of the chart: three decimals (bars, points) and the shortest plain form (label x, zero line).
std::string fixed3(double v);
std::string shortest_plain(double v);

// Stateless and eventless; redrawn only when the node's props change.
class Chart : public view::Component<ChartProps> {
protected:
    view::Node render() override { return chart_markup(props().props); }
};

} // namespace nembra::ui
