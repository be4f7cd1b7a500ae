#include "runtime/module_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "runtime/engine_try.hpp"
#include "verify/primitives.hpp"
#include <cerrno>
#include <cstdlib>

namespace nembra::runtime {

namespace {

constexpr std::uint8_t kEmptyModule[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};

enum class Entry { Missing, Present, Unusable };

// The entry itself must be a plain file; the folders above it may be links (a cache folder moved to
// another disk often is).
Entry entry_state(const std::filesystem::path& path) {
    auto kind = platform::path_kind(path);
    if (!kind) return Entry::Unusable;
    if (*kind == platform::PathKind::Nothing) return Entry::Missing;
    return *kind == platform::PathKind::File ? Entry::Present : Entry::Unusable;
}

// Temporary file beside the entry, synced, then renamed over it: a reader sees the whole entry or none,
// also after a crash (a torn entry would be native code with holes in it).
void write_entry(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto temp = platform::TempFile::beside(path);
    if (!temp) return;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    bool written = platform::write_all(temp->fd(), text) && ::fsync(temp->fd()) == 0;
    written = temp->close() && written;
    if (written) temp->keep_as(path.filename().string());
}

} // namespace

std::expected<wasmtime::Module, core::CoreError> compile_module(wasmtime::Engine& engine,
                                                                std::span<const std::uint8_t> module_bytes) {
    wasmtime::Span<uint8_t> bytes(const_cast<std::uint8_t*>(module_bytes.data()), module_bytes.size());
    return TRY(wasmtime::Module::compile(engine, bytes));
}

std::expected<std::string, core::CoreError> engine_fingerprint(wasmtime::Engine& engine) {
    auto empty = TRY(compile_module(engine, kEmptyModule));
    auto serialized = TRY(empty.serialize());
    return verify::sha256_hex(verify::ByteView(serialized));
}

std::filesystem::path ModuleCache::entry_path(std::string_view package_sha256,
                                              std::string_view fingerprint) const {
    std::string key = verify::sha256_hex(std::string(package_sha256) + "|" + std::string(fingerprint));
    return folder_ / (key + ".cwasm");
}

std::expected<CompiledModule, core::CoreError>
ModuleCache::load_or_compile(wasmtime::Engine& engine, std::string_view fingerprint,
                             std::string_view package_sha256,
                             std::span<const std::uint8_t> module_bytes) const {
    const auto path = entry_path(package_sha256, fingerprint);

    ModuleSource source = ModuleSource::Compiled;
    switch (entry_state(path)) {
    case Entry::Missing:
        break;
    case Entry::Present:
        if (auto cached = wasmtime::Module::deserialize_file(engine, path.string())) {
            return CompiledModule{cached.ok(), ModuleSource::Cached};
        }
        [[fallthrough]];
    case Entry::Unusable:
        // Damaged, written by another engine, or not a plain file: never tried again. unlink removes a link
        // itself, never what it points to.
        ::unlink(path.c_str());
        source = ModuleSource::Recompiled;
        break;
    }

    auto module = TRY(compile_module(engine, module_bytes));
    // A cache that cannot be written only costs the next open its compile.
    if (auto serialized = module.serialize()) write_entry(path, serialized.ok());
    return CompiledModule{std::move(module), source};
}

std::optional<std::filesystem::path> user_module_cache_folder(const platform::Environment& env) {
    if (auto xdg = env("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg) / "nembra" / "modules";
    }
    if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') {
        return std::filesystem::path(*home) / ".cache" / "nembra" / "modules";
    }
    return std::nullopt;
}

} // namespace nembra::runtime
