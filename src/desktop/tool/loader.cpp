#include "desktop/tool/loader.hpp"

namespace nembra::desktop {

using view::Element;

view::Node Loader::render() {
    if (!props().done) {
        if (fade_timer_) cancel_timer(*fade_timer_);
        fade_timer_.reset();
        faded_ = false;
    } else if (!faded_ && !fade_timer_) {
        fade_timer_ = start_timer(kLoaderFadeOut, [this] {
            fade_timer_.reset();
            faded_ = true;
            redraw();
        });
    }
    // Once faded it leaves the page's drawing: even at opacity 0 its blurred layer over the tool costs
    // a repaint of the whole tool on every key without a GPU.
    Element root = Element::html("div")
                       .attr("class", props().done ? "n-loader is-done" : "n-loader")
                       .attr("aria-hidden", "true");
    if (faded_) return root.attr("hidden", "");
    root.child(Element::html("div")
                   .attr("class", "n-loader-logo")
                   .child(Element::html("span").attr("class", "n-loader-halo"))
                   .child(Element::html("span").attr("class", "n-loader-ring"))
                   .child(Element::html("span").attr("class", "n-loader-mark")))
        .child(Element::html("p")
                   .attr("class", "n-loader-text")
                   .child(Element::html("strong").add_text(props().name))
                   .child(Element::html("span").add_text(props().text)))
        .child(Element::html("span").attr("class", "n-loader-bar"));
    return root;
}

} // namespace nembra::desktop
