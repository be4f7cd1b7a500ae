// What a catalogue page and a package check cost: manifest validation (typical and at the 1 MiB bound)
// and loading a 100-item search page.
#include <benchmark/benchmark.h>

#include "common/json.hpp"
#include "contract/fixtures.hpp"
#include "contract/loaders.hpp"
#include "contract/validation.hpp"

using namespace nembra::contract;

namespace {

// A manifest whose compact text is exactly 1 MiB, the largest the size stage lets through; its long
// description then fails the schema's length rule after a full code-point count.
Json megabyte_manifest() {
    Json m = fixtures::manifest();
    const std::size_t base =
        nembra::common::write_compact(m)->size() - m["description"].get<std::string>().size();
    m["description"] = std::string(1'048'576 - base, 'd');
    return m;
}

// Peers measured in the same run: reading the typical manifest's text, and writing the 1 MiB one.
void BM_PeerParseTypicalManifest(benchmark::State& state) {
    const std::string text = *nembra::common::write_compact(fixtures::manifest());
    for (auto _ : state) {
        auto value = nembra::common::parse_strict(text);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_PeerParseTypicalManifest);

void BM_PeerWriteOneMebibyteManifest(benchmark::State& state) {
    const Json manifest = megabyte_manifest();
    for (auto _ : state) {
        auto text = nembra::common::write_compact(manifest);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1'048'576);
}
BENCHMARK(BM_PeerWriteOneMebibyteManifest);

void BM_ValidateManifestTypical(benchmark::State& state) {
    const Json manifest = fixtures::manifest();
    for (auto _ : state) {
        auto result = validate_manifest(manifest);
        if (!result) state.SkipWithError("typical manifest refused");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ValidateManifestTypical);

void BM_ValidateManifestOneMebibyte(benchmark::State& state) {
    const Json manifest = megabyte_manifest();
    for (auto _ : state) {
        auto result = validate_manifest(manifest);
        if (result || result.error().front().kind != "SCHEMA")
            state.SkipWithError("expected a schema violation");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1'048'576);
}
BENCHMARK(BM_ValidateManifestOneMebibyte);

void BM_ValidateManifestOverLimit(benchmark::State& state) {
    Json manifest = megabyte_manifest();
    manifest["description"] = manifest["description"].get<std::string>() + "d";
    for (auto _ : state) {
        auto result = validate_manifest(manifest);
        if (result || result.error().front().kind != "LIMIT") state.SkipWithError("expected the size limit");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ValidateManifestOverLimit);

void BM_ValidateContractTypical(benchmark::State& state) {
    const Json contract = fixtures::contract();
    for (auto _ : state) {
        auto result = validate_contract(contract);
        if (!result) state.SkipWithError("typical contract refused");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ValidateContractTypical);

// The loader consumes its document: each iteration hands it a fresh copy, whose cost is measured apart.
void BM_CopyToolList100(benchmark::State& state) {
    const Json page = fixtures::tool_list(100);
    for (auto _ : state) {
        Json copy = page;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyToolList100);

void BM_LoadToolList100(benchmark::State& state) {
    const Json page = fixtures::tool_list(100);
    for (auto _ : state) {
        auto result = load_tool_list(Json(page));
        if (!result) state.SkipWithError("page refused");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_LoadToolList100);

void BM_LoadToolDetail(benchmark::State& state) {
    const Json detail = fixtures::detail();
    for (auto _ : state) {
        auto result = load_tool_detail(Json(detail), "text-tools");
        if (!result) state.SkipWithError("detail refused");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_LoadToolDetail);

} // namespace
