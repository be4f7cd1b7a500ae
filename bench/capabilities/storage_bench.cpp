// Per-tool storage at its limits: a store holding the full 5 MiB quota is what a tool waits for. A read
// that finds the record unchanged since the root last read or wrote it takes the kept record; a fresh
// root reads and checks the whole file; every write rewrites it. Peer: sha256sum-like hashing of the same
// record bytes (the checksum alone). Run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true for medians of interleaved runs.
#include <benchmark/benchmark.h>

#include "capabilities/names.hpp"
#include "capabilities/storage.hpp"
#include "capabilities/temp_dir.hpp"
#include "verify/primitives.hpp"

namespace nembra::capabilities {
namespace {

struct FullStore {
    testing::TempDir dir;
    StorageRoot root;
    ToolStore store;
    FullStore() {
        root.root = *ensure_plain_dir(dir.path() / "tools");
        store = *ToolStore::make("local", "bench-tool", root);
        (void)store_write(store, "big", std::string(kStorageQuotaBytes - 16, 'v'));
    }
};

void BM_ReadFullStore(benchmark::State& state) {
    FullStore s;
    for (auto _ : state)
        benchmark::DoNotOptimize(store_read(s.store, "big"));
}
BENCHMARK(BM_ReadFullStore)->Unit(benchmark::kMillisecond);

// The same read by a root that has never seen the record: the whole file is read, parsed and checked.
void BM_ReadFullStoreFreshRoot(benchmark::State& state) {
    FullStore s;
    for (auto _ : state) {
        StorageRoot fresh;
        fresh.root = s.root.root;
        auto store = *ToolStore::make("local", "bench-tool", fresh);
        benchmark::DoNotOptimize(store_read(store, "big"));
    }
}
BENCHMARK(BM_ReadFullStoreFreshRoot)->Unit(benchmark::kMillisecond);

void BM_WriteSmallKeyIntoFullStore(benchmark::State& state) {
    FullStore s;
    (void)store_write(s.store, "big", std::string(kStorageQuotaBytes - 64, 'v'));
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store_write(s.store, "k", std::to_string(++i)));
}
BENCHMARK(BM_WriteSmallKeyIntoFullStore)->Unit(benchmark::kMillisecond);

void BM_HashRecordBytes(benchmark::State& state) {
    std::string text = record_text(1, StoredValues{{{1, "big"}, std::string(kStorageQuotaBytes - 16, 'v')}});
    for (auto _ : state)
        benchmark::DoNotOptimize(verify::sha256_hex(text));
}
BENCHMARK(BM_HashRecordBytes)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace nembra::capabilities
