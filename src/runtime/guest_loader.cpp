// load_guest: the package checks that run on the worker before the engine sees the module.
#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/json.hpp"
#include "contract/records.hpp"
#include "pack/content.hpp"
#include "pack/module_abi.hpp"
#include "runtime/guest_engine.hpp"
#include "runtime/guest_runtime.hpp"
#include "verify/primitives.hpp"

namespace nembra::runtime {

namespace {

constexpr std::array<std::uint8_t, 8> kWasmHeader = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};

bool member_is_string(const common::Json& document, std::string_view name, std::string_view expected) {
    if (!document.is_object()) return false;
    auto it = document.find(name);
    return it != document.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The cache key: the hash its verification computed; hashed here only for artifacts built by hand.
std::string package_sha256(const core::VerifiedArtifact& artifact) {
    return artifact.package_sha256.empty() ? verify::sha256_hex(verify::ByteView(artifact.package))
                                           : artifact.package_sha256;
}

// Every runtime's engine comes from make_engine, so one fingerprint serves the whole process. Empty when
// it cannot be computed (the cache is then left alone).
const std::string& runtime_engine_fingerprint(wasmtime::Engine& engine) {
    static const std::string fingerprint = engine_fingerprint(engine).value_or("");
    return fingerprint;
}

// Packages whose module passed the interface check in this process. The check reads the module's bytes
// alone and the package's SHA-256 covers them, so reopening a tool does not validate its code again.
class CheckedModules {
public:
    bool contains(const std::string& package_sha256) {
        std::lock_guard lock(mutex_);
        return passed_.contains(package_sha256);
    }
    void add(const std::string& package_sha256) {
        std::lock_guard lock(mutex_);
        if (passed_.size() >= kMaxKept) passed_.clear();
        passed_.insert(package_sha256);
    }

private:
    static constexpr std::size_t kMaxKept = 4096;
    std::mutex mutex_;
    std::unordered_set<std::string> passed_;
};

CheckedModules& checked_modules() {
    static CheckedModules checked;
    return checked;
}

// The module of a verified artifact, once its package's entries agree with the artifact and the module
// passed the interface check. `read` keeps the entries of an artifact that did not keep its own.
std::expected<pack::ByteView, CoreError> checked_module(const core::VerifiedArtifact& artifact,
                                                        const std::string& sha256,
                                                        pack::PackageEntries& read) {
    auto entries = pack::open_entries(artifact, read);
    if (!entries) return std::unexpected(CoreError::IntegrityError);
    const pack::ByteView module = entries->module;
    if (module.size() < kWasmHeader.size() ||
        !std::equal(kWasmHeader.begin(), kWasmHeader.end(), module.begin())) {
        return std::unexpected(CoreError::UnsupportedAbi);
    }
    if (!member_is_string(entries->manifest, "id", artifact.manifest.id)) {
        return std::unexpected(CoreError::IntegrityError);
    }
    if (!member_is_string(entries->manifest, "version", artifact.manifest.version)) {
        return std::unexpected(CoreError::IntegrityError);
    }
    if (!common::json_equal(contract::manifest_to_value(artifact.manifest), entries->manifest)) {
        return std::unexpected(CoreError::IntegrityError);
    }
    if (!common::json_equal(contract::contract_to_value(artifact.contract), entries->contract)) {
        return std::unexpected(CoreError::IntegrityError);
    }
    if (!checked_modules().contains(sha256)) {
        if (!pack::check_module_abi(module)) return std::unexpected(CoreError::UnsupportedAbi);
        checked_modules().add(sha256);
    }
    return module;
}

} // namespace

std::expected<std::unique_ptr<LoadedGuest>, CoreError>
load_guest(const core::VerifiedArtifact& artifact, wasmtime::Engine& engine,
           std::shared_ptr<GuestQueue> queue, std::uint64_t generation, const ModuleCache* cache,
           const AbandonedCheck& abandoned) {
    pack::PackageEntries read; // filled only for artifacts without the entries their verification kept
    const std::string sha256 = package_sha256(artifact);
    const pack::ByteView module = TRY(checked_module(artifact, sha256, read));

    ImportBinding binding{artifact.manifest.permissions, std::move(queue), generation};
    if (!cache) return instantiate_guest(engine, module, std::move(binding), abandoned);
    const std::string& fingerprint = runtime_engine_fingerprint(engine);
    if (fingerprint.empty()) return instantiate_guest(engine, module, std::move(binding), abandoned);
    auto compiled = TRY(cache->load_or_compile(engine, fingerprint, sha256, module));
    return instantiate_module(engine, compiled.module, std::move(binding), abandoned);
}

std::expected<ModuleSource, CoreError> fill_module_cache(const core::VerifiedArtifact& artifact,
                                                         const ModuleCache& cache) {
    pack::PackageEntries read;
    const std::string sha256 = package_sha256(artifact);
    const pack::ByteView module = TRY(checked_module(artifact, sha256, read));
    auto engine = TRY(make_engine());
    const std::string& fingerprint = runtime_engine_fingerprint(engine);
    if (fingerprint.empty()) return std::unexpected(CoreError::GuestCrash);
    auto compiled = TRY(cache.load_or_compile(engine, fingerprint, sha256, module));
    return compiled.source;
}

} // namespace nembra::runtime
