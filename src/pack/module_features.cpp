/*
 * Keeps one table that pairs each WebAssembly proposal with its permitted state and the wasmtime
 * setter that applies it. Both public functions draw on that table, one to list the states and the
 * other to write them into a configuration, so the list and the configuration cannot drift apart.
 */
#include "pack/module_features.hpp"

#include <array>

#include <wasmtime.hh>

namespace nembra::pack {
namespace {

struct Switch {
    ModuleFeature feature;
    // A plain function pointer: the captureless lambdas below convert to it, which lets the table
    // be constexpr.
    void (*set)(wasmtime::Config&, bool);
};

// Shared memories and 64-bit or multiple memories validate here; the interface rules then refuse them in
// the module itself.
constexpr std::array kSwitches = {
    Switch{{"reference types", true}, [](wasmtime::Config& c, bool on) { c.wasm_reference_types(on); }},
    Switch{{"multi-value", true}, [](wasmtime::Config& c, bool on) { c.wasm_multi_value(on); }},
    Switch{{"bulk memory", true}, [](wasmtime::Config& c, bool on) { c.wasm_bulk_memory(on); }},
    Switch{{"simd", true}, [](wasmtime::Config& c, bool on) { c.wasm_simd(on); }},
    Switch{{"relaxed simd", true}, [](wasmtime::Config& c, bool on) { c.wasm_relaxed_simd(on); }},
    Switch{{"tail call", true}, [](wasmtime::Config& c, bool on) { c.wasm_tail_call(on); }},
    Switch{{"multi-memory", true}, [](wasmtime::Config& c, bool on) { c.wasm_multi_memory(on); }},
    Switch{{"memory64", true}, [](wasmtime::Config& c, bool on) { c.wasm_memory64(on); }},
    Switch{{"function references", true},
           [](wasmtime::Config& c, bool on) { c.wasm_function_references(on); }},
    Switch{{"gc", true}, [](wasmtime::Config& c, bool on) { c.wasm_gc(on); }},
    Switch{{"wide arithmetic", true}, [](wasmtime::Config& c, bool on) { c.wasm_wide_arithmetic(on); }},
    Switch{{"exceptions", true}, [](wasmtime::Config& c, bool on) { c.wasm_exceptions(on); }},
    Switch{{"threads", true}, [](wasmtime::Config& c, bool on) { c.wasm_threads(on); }},
    Switch{{"custom page sizes", false}, [](wasmtime::Config& c, bool on) { c.wasm_custom_page_sizes(on); }},
    Switch{{"stack switching", false},
           [](wasmtime::Config& c, bool on) { wasmtime_config_wasm_stack_switching_set(c.capi(), on); }},
};

// Copied from kSwitches at compile time and in the same order, so a new row there appears here
// without a second edit.
constexpr auto kFeatures = [] {
    std::array<ModuleFeature, kSwitches.size()> out{};
    for (std::size_t i = 0; i < kSwitches.size(); ++i)
        out[i] = kSwitches[i].feature;
    return out;
}();

} // namespace

// The span points into static storage and stays valid for the life of the process.
std::span<const ModuleFeature> module_features() {
    return kFeatures;
}

void apply_module_features(wasmtime::Config& config) {
    // Disallowed proposals are set to false explicitly, so wasmtime's defaults do not decide them.
    for (const auto& s : kSwitches)
        s.set(config, s.feature.allowed);
}

} // namespace nembra::pack
