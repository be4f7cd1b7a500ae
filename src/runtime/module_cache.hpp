// Compiled modules kept between opens. Compiling is nearly all of a tool's opening time, so the compiled
// form of each verified module is written to the user's cache folder and loaded from there the next time.
// Loading a cache entry maps native code into the process: an entry is only ever written by this program,
// only looked up for a package that has just passed its checks, and named after the package's SHA-256
// together with the engine's fingerprint, so a package or engine change always misses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <wasmtime.hh>

#include "core/error.hpp"
#include "platform/config.hpp"

namespace nembra::runtime {

// Where a compiled module came from.
enum class ModuleSource {
    Compiled,   // no entry: compiled, entry written
    Cached,     // loaded from its entry
    Recompiled, // the entry did not load: deleted, compiled, entry written again
};

struct CompiledModule {
    wasmtime::Module module;
    ModuleSource source;
};

// SHA-256 (lower-case hex) of what `engine` writes for an empty module: the serialized form carries the
// engine's version, target, compiler flags, enabled features and settings such as fuel and epochs, so two
// engines share a fingerprint exactly when their compiled code is interchangeable.
std::expected<std::string, core::CoreError> engine_fingerprint(wasmtime::Engine& engine);

class ModuleCache {
public:
    explicit ModuleCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }

    // The entry file for a package under an engine fingerprint.
    std::filesystem::path entry_path(std::string_view package_sha256, std::string_view fingerprint) const;

    // The compiled `module_bytes` of the verified package whose SHA-256 (hex) is `package_sha256`, for
    // `engine`, whose engine_fingerprint is `fingerprint` (given, as computing it costs a compile): loaded
    // from its entry when that is a plain file the engine accepts, else compiled, with the entry (removed
    // first when it did not load) written whole (synced temporary file, then rename) or, when the folder
    // cannot be written, simply not kept. Fails only as compiling fails.
    std::expected<CompiledModule, core::CoreError>
    load_or_compile(wasmtime::Engine& engine, std::string_view fingerprint, std::string_view package_sha256,
                    std::span<const std::uint8_t> module_bytes) const;

private:
    std::filesystem::path folder_;
};

// $XDG_CACHE_HOME/nembra/modules when XDG_CACHE_HOME is absolute, else $HOME/.cache/nembra/modules;
// nothing when neither is usable.
std::optional<std::filesystem::path> user_module_cache_folder(const platform::Environment& env);

// Compiles `module_bytes` with `engine`, without any cache.
std::expected<wasmtime::Module, core::CoreError> compile_module(wasmtime::Engine& engine,
                                                                std::span<const std::uint8_t> module_bytes);

} // namespace nembra::runtime
