// Listing a library of 50 installed tools, beside `sha256sum` over the same 50 package files. The first
// listing verifies each current package in full (digest, signatures, archive, module interface); later
// ones check that the files, the trust document and the time still match what that verification saw.
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true for medians.
#include <filesystem>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "library/listing.hpp"
#include "library/packages.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the child
// gets this process's environment.
extern char** environ;

namespace {

using namespace nembra;
using namespace nembra::library;
using namespace nembra::library::testing;

constexpr int kTools = 50;

// Builds a library on disk in its own temporary folder: trust file, packages with their
// descriptors, and the index. The object owns that folder and deletes it when destroyed, so it
// must be shared by reference; a copy's destructor would delete the files under the original.
struct Library50 {
    fs::path dir;
    platform::DesktopConfig config;
    std::vector<std::string> packages;
    std::uint64_t bytes = 0;

    Library50() {
        std::string pattern = (fs::temp_directory_path() / "nembra-bench-library-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so it needs a modifiable
        // buffer, and dir can be set only afterwards.
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        config.api_origin = "https://staging-api.nembra.app";
        config.environment = "staging";
        config.data_dir = dir / "data";
        config.trust_path = dir / "trust.json";
        write_text(config.trust_path, verify::write_host_trust_pretty(host_trust()));
        LibraryIndex index;
        for (int i = 0; i < kTools; ++i) {
            const std::string id = "tool-" + std::to_string(i);
            ToolVersion v = make_tool(id, "1.0.0");
            const fs::path folder = config.data_dir / "installed" / id / "1.0.0";
            write_text(folder / "package.tool", v.package);
            write_text(folder / "package.tool.json", verify::write_descriptor_json(v.detail.descriptor));
            packages.push_back((folder / "package.tool").string());
            // Counts package files alone, the same files sha256sum reads, so both benchmarks
            // report their rate over equal bytes.
            bytes += v.package.size();
            // The version here has to match the folder name above, and the digest comes from the
            // same descriptor that was written beside the package.
            index.tools[id] = LibraryEntry{
                "1.0.0", std::nullopt, {{"1.0.0", {v.detail.descriptor.sha256, false}}}, std::nullopt};
        }
        if (!save_library_index(config, index)) std::abort();
    }
    ~Library50() {
        // The error_code form keeps a failed removal from throwing out of the destructor, which
        // would end the program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call and kept until exit. The benchmark library may call a function several
// times while choosing an iteration count, and every call sees the same files.
const Library50& library50() {
    static Library50 l;
    return l;
}

void BM_ListLibrary50(benchmark::State& state) {
    const Library50& l = library50();
    for (auto _ : state) {
        LibraryListing listing = list_library(l.config);
        if (listing.tools.size() != kTools) state.SkipWithError("tools missing from the listing");
        benchmark::DoNotOptimize(listing);
    }
    // Credits the full package size to each listing, including later ones that reuse an earlier
    // verification, so the rate is comparable with sha256sum but is not a count of bytes read.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
}
BENCHMARK(BM_ListLibrary50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum50(benchmark::State& state) {
    const Library50& l = library50();
    std::vector<std::string> argv = {"sha256sum"};
    argv.insert(argv.end(), l.packages.begin(), l.packages.end());
    std::vector<char*> args;
    // args points into the strings of argv, so argv must not change from here until the last
    // spawn. The closing null marks the end of the list for the child.
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so the digests do not mix with the benchmark
    // report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            state.SkipWithError("cannot start sha256sum");
            // SkipWithError does not leave the loop by itself, and after a failed spawn there is
            // no valid pid to wait for.
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
}
// The hashing runs in a child process, so wall time is used; this process's own CPU time would
// miss it.
BENCHMARK(BM_Sha256sum50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
