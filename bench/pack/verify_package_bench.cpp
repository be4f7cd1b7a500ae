// Verifying a 25 MiB package end to end, beside `openssl dgst -sha256`, `sha256sum` and `unzip -tq` on
// the same file: the verification hashes the package once and reads its archive once, so one hash of
// the file is its peer. compare_with_openssl.py runs the two in interleaved rounds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "pack/installed.hpp"
#include "pack/module_abi.hpp"
#include "pack/package.hpp"
#include "pack/package_fixture.hpp"

extern char** environ;

namespace {

using namespace nembra;

// The fixed time at which verification is asked to judge the package. The trust data below is
// valid from 0 to 10 * kNow, so it does not expire as the real clock moves on.
constexpr std::uint64_t kNow = 1'000'000;

// One large signed package, held in memory for the in-process benchmarks and written to disk for
// the external tools and the installed-package check. Key numbers and random seed are fixed, so
// the noise is the same on every run.
struct BigPackage {
    pack::Bytes bytes;
    verify::Descriptor descriptor;
    verify::HostTrust trust;
    std::filesystem::path file;
    std::filesystem::path trust_file;

    BigPackage() {
        const testing::TestKey root(50), signer(51);
        std::mt19937_64 random(7);
        // Keeps the low byte of each 64-bit draw. Random bytes hardly compress, so the archive
        // stays about as large as its contents.
        auto noise = [&](std::size_t n) {
            pack::Bytes b(n);
            for (auto& x : b)
                x = static_cast<std::uint8_t>(random());
            return b;
        };
        // A module of 20 MiB: the interface plus a custom section of incompressible bytes.
        pack::Bytes module = testing::module_bytes();
        // The 16 bytes held back cover the section's own overhead: one id byte, four size bytes
        // and four name bytes. That makes 9, so the module ends 7 bytes under 20 MiB.
        const std::size_t pad = 20 * 1024 * 1024 - module.size() - 16;
        // A WebAssembly custom section starts with its name, here a length byte of 3 and then
        // "pad". The noise after it is free-form content, so the module's interface is unchanged.
        pack::Bytes section{'\x03', 'p', 'a', 'd'};
        const pack::Bytes body = noise(pad);
        section.insert(section.end(), body.begin(), body.end());
        // Section id 0 marks a custom section.
        module.push_back(0);
        // Writes seven bits at a time, lowest first, with the high bit set while more follow. A
        // size of 300 gives 0xAC and then 0x02. The test for the end comes after the write, so
        // even zero would produce one byte.
        for (std::uint64_t v = section.size();;) { // section size as LEB128
            const std::uint8_t b = v & 0x7F;
            v >>= 7;
            module.push_back(static_cast<std::uint8_t>(b | (v ? 0x80 : 0)));
            if (!v) break;
        }
        module.insert(module.end(), section.begin(), section.end());

        testing::PackageSpec spec;
        spec.module = std::move(module);
        spec.icon = noise(1024);
        // A trial build with a 1,024-byte icon measures everything else in the archive. The second
        // icon replaces those 1,024 bytes and fills the rest, so the package comes out about 4,096
        // bytes under kMaxPackageBytes.
        const std::size_t small = testing::build_package(spec).size();
        spec.icon = noise(pack::kMaxPackageBytes - small - 4096 + 1024);
        bytes = testing::build_package(spec);
        // Has to follow the final build, since the descriptor describes exactly these bytes.
        descriptor = testing::descriptor_for(bytes, signer);
        // The root key signs the list that holds the signer's key, and the signer is the key used
        // for the descriptor above, so the two must stay in step.
        trust = verify::HostTrust{
            testing::root_key(root),
            testing::signed_keys(root, {testing::trust_key(signer, "release-1", 0, 10 * kNow)}, 3, 0,
                                 10 * kNow),
            1};
        file = std::filesystem::temp_directory_path() / "nembra-bench-package.zip";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The descriptor sits beside the package under the same name plus ".json";
        // BM_VerifyInstalledPackage passes the package path and no descriptor.
        std::ofstream(file.string() + ".json") << verify::write_descriptor_json(descriptor);
        trust_file = std::filesystem::temp_directory_path() / "nembra-bench-trust.json";
        std::ofstream(trust_file) << verify::write_host_trust_pretty(trust);
        std::fprintf(stderr, "package: %zu bytes at %s\n", bytes.size(), file.c_str());
    }
};

// Built on first use, which each benchmark reaches before its timed loop, so the building is never
// measured.
const BigPackage& big_package() {
    static const BigPackage package;
    return package;
}

void BM_VerifyPackageWithHostTrust(benchmark::State& state) {
    const BigPackage& p = big_package();
    for (auto _ : state) {
        // Verification takes its bytes by move, so each iteration needs a new copy. The clock is
        // stopped while those megabytes are copied.
        state.PauseTiming();
        pack::Bytes copy = p.bytes;
        state.ResumeTiming();
        auto artifact = pack::verify_package_with_host_trust(std::move(copy), p.descriptor, p.trust, kNow);
        if (!artifact) state.SkipWithError("package refused");
        benchmark::DoNotOptimize(artifact);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}
BENCHMARK(BM_VerifyPackageWithHostTrust)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same from the installed files: the package, its descriptor and the trust file read from disk.
void BM_VerifyInstalledPackage(benchmark::State& state) {
    const BigPackage& p = big_package();
    for (auto _ : state) {
        // The clock is passed as a function; returning kNow keeps the check inside the trust
        // data's validity period.
        auto artifact =
            pack::verify_installed_package(p.file, p.trust_file, std::nullopt, [] { return kNow; });
        if (!artifact) state.SkipWithError("package refused");
        benchmark::DoNotOptimize(artifact);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}
BENCHMARK(BM_VerifyInstalledPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The digest alone over the same bytes, to show how much of the full verification is hashing.
void BM_Sha256InProcess(benchmark::State& state) {
    const BigPackage& p = big_package();
    for (auto _ : state)
        benchmark::DoNotOptimize(verify::sha256_hex(p.bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}
BENCHMARK(BM_Sha256InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadArchive(benchmark::State& state) {
    const BigPackage& p = big_package();
    for (auto _ : state)
        benchmark::DoNotOptimize(pack::read_archive(p.bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}
BENCHMARK(BM_ReadArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckModuleAbi(benchmark::State& state) {
    const BigPackage& p = big_package();
    // The archive is read once outside the loop. files must stay alive while the loop runs,
    // because module refers to an entry in it.
    auto files = pack::read_archive(p.bytes);
    const pack::Bytes& module = files->at("module.wasm");
    for (auto _ : state)
        benchmark::DoNotOptimize(pack::check_module_abi(module));
}
BENCHMARK(BM_CheckModuleAbi)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs a program on the package file, output discarded.
void run_tool(benchmark::State& state, std::vector<std::string> argv) {
    // The path becomes the last argument, as in "unzip -tq <package>". It has to be added before
    // the pointers are collected, since growing the vector can move the strings.
    argv.push_back(big_package().file.string());
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            state.SkipWithError("cannot start the tool");
            // Needed because SkipWithError does not end the loop, and pid holds nothing usable
            // after a failed spawn.
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The exit code means something only after a normal exit, so that is tested first; a tool
        // killed by a signal counts as failed too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the tool failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_package().bytes.size()));
}

void BM_OpensslDgstTool(benchmark::State& state) {
    run_tool(state, {"openssl", "dgst", "-sha256"});
}
BENCHMARK(BM_OpensslDgstTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumTool(benchmark::State& state) {
    run_tool(state, {"sha256sum"});
}
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// With -t, unzip decompresses each entry and checks its CRC without writing files, which makes it
// the outside counterpart to BM_ReadArchive.
void BM_UnzipTestTool(benchmark::State& state) {
    run_tool(state, {"unzip", "-tq"});
}
BENCHMARK(BM_UnzipTestTool)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
