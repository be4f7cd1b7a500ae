/*
 * Builds in memory what the runtime tests feed to a guest runtime, and counts the threads a
 * runtime leaves behind. An artifact starts as manifest and contract records; the same records are
 * then serialised and zipped with the module, so package and records agree until a test swaps one
 * of them. The archive writer works on plain byte vectors through two little-endian helpers.
 * Thread counts rest on a one-time warm-up inside the counting function, so a test takes its
 * baseline through it before starting a runtime.
 */
#include "runtime/fixtures.hpp"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "contract/records.hpp"
#include "core/host_hooks.hpp"
#include "runtime/guest_engine.hpp"
#include "runtime/module_cache.hpp"

namespace nembra::runtime::testing {

namespace {

// Low byte first, as ZIP fields are stored. Bits above 16 are dropped: 0x12345 is written as 45
// 23.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low half first, so 0x04034b50 comes out as 50 4b 03 04, the bytes a ZIP reader looks for at a
// local header.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace

// A missing file throws with its path, so a tool that was not built shows up as such and not as a
// failed load of an empty module.
std::vector<std::uint8_t> tool_bytes(std::string_view name) {
    std::filesystem::path path = std::filesystem::path(NEMBRA_TOOLS_DIR) / (std::string(name) + ".wasm");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing test tool " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Local headers and data go straight to the output while the matching directory records gather in
// a second buffer, which is appended after the last entry and followed by the end record. Sizes
// and offsets are cut to 32 bits, and names are not checked for duplicates.
std::vector<std::uint8_t>
make_zip(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> central;
    for (const auto& [name, data] : files) {
        auto crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
        // Read before the local header is written, because the directory must point at the
        // header's first byte. The header takes 30 bytes plus the name: after a 100-byte
        // manifest.json (13 characters) the second entry starts at 143.
        auto offset = static_cast<std::uint32_t>(out.size());
        auto size = static_cast<std::uint32_t>(data.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0); // stored
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        // Compressed and uncompressed size are equal because the data is stored as it is.
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());

        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        // Checksum, sizes and name repeat the local header's values; a reader may compare the two,
        // so both places must change together.
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central.insert(central.end(), name.begin(), name.end());
    }
    // Taken before the directory is appended; afterwards out.size() would give the directory's end
    // and not its start.
    auto cd_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(files.size()));
    put16(out, static_cast<std::uint32_t>(files.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

core::VerifiedArtifact make_artifact(std::vector<std::uint8_t> module, std::vector<std::string> permissions) {
    core::VerifiedArtifact artifact;
    contract::Manifest& m = artifact.manifest;
    m.format_version = "1.0";
    m.id = "scripted-tool";
    m.version = "1.2.3";
    m.name = "Outil de test";
    m.summary = "Un outil de test.";
    m.description = "Un outil qui sert aux essais du bac à sable.";
    m.category = "developer";
    m.tags = {"test"};
    m.seo = {"Outil de test", "Un outil de test."};
    m.icon_path = "assets/icon.svg";
    m.abi_version = "1.0";
    m.ui_schema_version = "1.0";
    // Passed on without a check, so a test can declare a name that is no permission and see the
    // runtime refuse it.
    m.permissions = std::move(permissions);
    m.entrypoint = "module.wasm";
    m.min_runtime = "1.0.0";

    contract::Contract& c = artifact.contract;
    c.contract_version = "1.0";
    c.tool_id = m.id;
    contract::Action action;
    action.id = "run";
    action.description = "Runs the script.";
    action.input_schema = common::Json::object({{"type", "object"}});
    action.output_schema = common::Json::object({{"type", "object"}});
    action.side_effect = "none";
    action.idempotent = true;
    action.timeout_ms = 30'000;
    c.actions.push_back(action);

    // Comes last because it serialises the finished records. A record changed after this no longer
    // matches its package, and the load reports that as IntegrityError.
    artifact.package = package_for(artifact, module);
    return artifact;
}

std::vector<std::uint8_t> package_for(const core::VerifiedArtifact& artifact,
                                      const std::vector<std::uint8_t>& module) {
    auto manifest = common::write_compact(contract::manifest_to_value(artifact.manifest)).value();
    auto contract = common::write_compact(contract::contract_to_value(artifact.contract)).value();
    // The module and icon names repeat the entrypoint and icon_path set in make_artifact, so they
    // have to change together.
    return make_zip({
        {"manifest.json", bytes_of(manifest)},
        {"contract.json", bytes_of(contract)},
        {"module.wasm", module},
        {"assets/icon.svg", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")},
    });
}

core::ToolRequest request(std::uint64_t n, core::MessageKind kind, common::Json payload) {
    core::ToolRequest r;
    r.request_id = core::request_id_for(n);
    r.kind = kind;
    r.payload = std::move(payload);
    return r;
}

core::EncodedRequest encoded(std::uint64_t n, core::MessageKind kind, common::Json payload) {
    return core::encode_request(request(n, kind, std::move(payload))).value();
}

std::size_t thread_count() {
    // The compiler's worker pool and the host's timer thread are started by the process's first compile
    // and first sleep and live as long as the process; they are started here so that counts compare the
    // runtimes' own threads only.
    static const bool pool_started = [] {
        auto engine = make_engine();
        auto bytes = wasmtime::wat2wasm("(module (func) (func))");
        // Polling once for a deadline an hour ahead makes the timer thread start without waiting
        // for it; the pending sleep is dropped at the end of the statement.
        auto hooks = core::system_host_hooks();
        (void)hooks.sleep_until_deadline(hooks.now_ms() + 3'600'000)->poll(std::make_shared<core::Waker>());
        // The order of the operands matters: the engine and the bytes are used only after both are
        // known to be good.
        return engine && bytes && compile_module(*engine, bytes.ok()).has_value();
    }();
    (void)pool_started;
    // The directory holds one entry per thread, the calling one included, so the result is at
    // least 1.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// A joined thread can stay listed in /proc for a moment after pthread_join returns (the kernel wakes the
// joiner before it unlists the task), so counts are read until they settle on the expected value.
std::size_t settled_thread_count(std::size_t expected) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t n = thread_count();
    while (n != expected && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    // On a time-out the last reading is returned and no failure is raised here, so the caller's
    // EXPECT_EQ prints the count that was really found.
    return n;
}

std::uint64_t now_ms() {
    return core::system_now_ms();
}

} // namespace nembra::runtime::testing
