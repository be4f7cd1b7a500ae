#include "ui/ui_boundary.hpp"

#include <atomic>

#include "ui/render_node.hpp"
#include "ui/texts.hpp"
#include "ui/validate.hpp"

namespace nembra::ui {

namespace {
// Only grows: prefixes are never reused within the process, so element ids never collide.
std::atomic<std::uint64_t> next_renderer_number{1};
} // namespace

view::Node UiBoundary::render() {
    if (!checker_.check(props().tree)) {
        // Every kind of failure shows the same message; the kind goes nowhere.
        view::Element error = view::Element::html("p");
        error.attr("class", "nembra-error").attr("role", "alert").add_text(std::string(text::invalid_ui));
        return error;
    }
    return view::component<UiRenderer>(UiRendererProps{props().tree, props().on_event});
}

void UiRenderer::on_create() {
    id_prefix_ = "nembra-" + std::to_string(next_renderer_number.fetch_add(1, std::memory_order_relaxed));
}

view::Node UiRenderer::render() {
    view::Element tool = view::Element::html("div");
    tool.attr("class", "nembra-tool")
        .child(view::component<RenderNode>(NodeProps{id_prefix_, props().tree, props().on_event}));
    return tool;
}

} // namespace nembra::ui
