// The WebAssembly feature set of tool modules, shared by the module check and the tool engine: the check
// validates under exactly the engine's configuration, so a module that passes it also compiles.
#pragma once

#include <span>
#include <string_view>

namespace wasmtime {
class Config;
}

namespace nembra::pack {

struct ModuleFeature {
    std::string_view name;
    bool allowed;
};

// Every proposal the configuration sets, allowed or not. Besides these, the compact import encoding is
// refused by the check itself: the validator does not apply its switch, and wasmtime 48 cannot compile it.
std::span<const ModuleFeature> module_features();

// Switches each proposal of module_features() on or off in `config`, leaving everything else alone.
void apply_module_features(wasmtime::Config& config);

} // namespace nembra::pack
