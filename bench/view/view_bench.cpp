// What users wait for in the framework: one event through the host and back into the document, and
// drawing plus diffing a tree of about 500 elements.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/headless_host.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::view {
namespace {

struct GridProps {
    State<int> round;
    friend bool operator==(const GridProps&, const GridProps&) = default;
};

// 100 rows of a keyed item holding a label, an input and a button: about 500 elements and text nodes.
class Grid : public Component<GridProps> {
protected:
    Node render() override {
        const int round = props().round.get();
        auto list = Element::html("div").attr("class", "grid");
        for (int i = 0; i < 100; ++i) {
            const int k = (i + round) % 100; // every round rotates the rows by one
            list.child(
                Element::html("div")
                    .with_key(std::to_string(k))
                    .attr("class", "row")
                    .child(Element::html("span").add_text("Ligne " + std::to_string(k)))
                    .child(
                        Element::html("input").attr("type", "text").prop("value", std::to_string(k * round)))
                    .child(Element::html("button")
                               .attr("type", "button")
                               .add_text("OK")
                               .on("click", [](const DomEvent&) {})));
        }
        return list;
    }
};

void BM_RenderAndDiff500(benchmark::State& state) {
    HeadlessHost host(1);
    State<int> round{0};
    host.render<Grid>({.round = round});
    int r = 0;
    for (auto _ : state) {
        round.set(++r);
        host.loop().run_ready();
    }
    state.counters["dom_nodes"] = static_cast<double>(host.nodes_created());
}
BENCHMARK(BM_RenderAndDiff500);

void BM_FirstRender500(benchmark::State& state) {
    for (auto _ : state) {
        HeadlessHost host(1);
        State<int> round{0};
        host.render<Grid>({.round = round});
        benchmark::DoNotOptimize(host.document());
    }
}
BENCHMARK(BM_FirstRender500);

class Counter : public Component<> {
    State<int> count_{0};

protected:
    Node render() override {
        return Element::html("div").child(
            Element::html("button")
                .attr("class", "go")
                .add_text(std::to_string(count_.get()))
                .on("click", [this](const DomEvent&) { count_.set(count_.peek() + 1); }));
    }
};

// The page's message text is parsed and checked, the handler writes state, the redraw runs and the
// patch lands in the document.
void BM_EventRoundTrip(benchmark::State& state) {
    HeadlessHost host(1);
    host.render<Counter>();
    const auto* button = host.by_class("go");
    for (auto _ : state) {
        auto ok = host.click(*button);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_EventRoundTrip);

} // namespace
} // namespace nembra::view
