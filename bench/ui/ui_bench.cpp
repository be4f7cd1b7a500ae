// What a tool's screen costs the host: checking and drawing a 500-node tree, redrawing it after one
// change, and one event from the page back to a new tree.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/json.hpp"
#include "support/headless_host.hpp"
#include "ui/render_node.hpp"
#include "ui/ui_boundary.hpp"
#include "ui/validate.hpp"
#include "view/main_loop.hpp"
#include "view/root.hpp"
#include "view/state.hpp"
#include "view/thread_pool.hpp"

using namespace nembra;
using common::Json;

namespace {

Json node(std::string type, std::string key, Json props, Json children = Json::array()) {
    return Json{{"type", std::move(type)},
                {"key", std::move(key)},
                {"props", std::move(props)},
                {"children", std::move(children)}};
}

// Root, one chart and 83 cards of six nodes: 500 nodes. `progress` sets the first card's progress.
Json tree_500(double progress = 10) {
    Json children = Json::array();
    Json labels = Json::array(), values = Json::array();
    for (int i = 0; i < 12; ++i) {
        labels.push_back("m" + std::to_string(i));
        values.push_back(i * 3 - 10);
    }
    children.push_back(node("svg-chart", "chart",
                            {{"kind", "bar"},
                             {"labels", labels},
                             {"series", Json::array({{{"label", "S"}, {"values", values}}})}}));
    for (int i = 0; i < 83; ++i) {
        const std::string k = std::to_string(i);
        children.push_back(
            node("card", "card" + k, {{"title", "Carte " + k}},
                 Json::array({
                     node("text", "text" + k, {{"text", "Ligne de texte numéro " + k}}),
                     node("input", "input" + k, {{"label", "Champ " + k}, {"value", "valeur"}}),
                     node("button", "button" + k, {{"text", "Valider"}}),
                     node("checkbox", "check" + k, {{"label", "Option"}, {"checked", i % 2 == 0}}),
                     node("progress", "progress" + k,
                          {{"label", "Avancement"}, {"value", i == 0 ? progress : 50.0}}),
                 })));
    }
    return node("column", "root", {{"gap", 8}}, std::move(children));
}

using SharedTree = std::shared_ptr<const Json>;
SharedTree shared(Json tree) {
    return std::make_shared<const Json>(std::move(tree));
}

// As the tool session holds it: each tree from the tool is parsed once and shared, read-only.
struct SessionProps {
    view::State<SharedTree> tree;
    ui::UiEventHandler on_event;
    friend bool operator==(const SessionProps&, const SessionProps&) = default;
};

class Session : public view::Component<SessionProps> {
protected:
    view::Node render() override {
        return view::component<ui::UiBoundary>({props().tree.get(), props().on_event});
    }
};

void BM_Validate(benchmark::State& state) {
    const Json tree = tree_500();
    for (auto _ : state) {
        auto r = ui::validate_ui_tree(tree);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);

void BM_RenderElements(benchmark::State& state) {
    const Json tree = tree_500();
    for (auto _ : state) {
        auto e = ui::render_tree_static("nembra-1", tree, {});
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_RenderElements)->Unit(benchmark::kMicrosecond);

// Validate, draw every component and build the document from the patches.
void BM_BoundaryFirstDraw(benchmark::State& state) {
    view::HeadlessHost host(1);
    const SharedTree tree = shared(tree_500());
    for (auto _ : state) {
        host.render<Session>({view::State<SharedTree>(tree), {}});
        host.unmount();
    }
}
BENCHMARK(BM_BoundaryFirstDraw)->Unit(benchmark::kMicrosecond);

// The host's own share of the same draw: validate, draw every component and write the patches, as the
// window sends them, without a document to apply them to (the page does that in the web process).
void BM_BoundaryFirstDrawPatchesOnly(benchmark::State& state) {
    view::ManualLoop loop;
    view::ThreadPool pool(1);
    std::size_t bytes = 0;
    view::Root root(loop, pool, [&](const std::string& ops) { bytes += ops.size(); });
    const SharedTree tree = shared(tree_500());
    for (auto _ : state) {
        root.mount(view::component<Session>({view::State<SharedTree>(tree), {}}));
        root.unmount();
        loop.run_ready();
    }
    state.counters["bytes_per_draw"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BoundaryFirstDrawPatchesOnly)->Unit(benchmark::kMicrosecond);

// A new tree that differs in one node: validate again, redraw only that subtree, patch the document.
void BM_BoundaryRedrawOneChange(benchmark::State& state) {
    view::HeadlessHost host(1);
    const SharedTree a = shared(tree_500(10)), b = shared(tree_500(20));
    view::State<SharedTree> tree(a);
    host.render<Session>({tree, {}});
    bool flip = false;
    for (auto _ : state) {
        tree.set((flip = !flip) ? b : a);
        host.settle();
    }
}
BENCHMARK(BM_BoundaryRedrawOneChange)->Unit(benchmark::kMicrosecond);

// A click from the page reaches the handler as a UiEvent, which answers with a new tree (as a tool's
// next render would) that is validated and drawn.
void BM_EventRoundTrip(benchmark::State& state) {
    view::HeadlessHost host(1);
    const SharedTree a = shared(tree_500(10)), b = shared(tree_500(20));
    view::State<SharedTree> tree(a);
    bool flip = false;
    std::size_t events = 0;
    ui::UiEventHandler on_event{[&](const ui::UiEvent&) {
        ++events;
        tree.set((flip = !flip) ? b : a);
    }};
    host.render<Session>({tree, on_event});
    for (auto _ : state) {
        const view::DomNode* button = host.by_text("Valider");
        if (!button || !host.click(*button)) state.SkipWithError("no button");
        host.settle();
    }
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_EventRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace
