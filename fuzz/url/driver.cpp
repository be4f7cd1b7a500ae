// A small coverage-guided fuzzing driver for GCC builds, which have no libFuzzer.
//
// The code under test is built with -fsanitize-coverage=trace-pc, so every edge calls
// __sanitizer_cov_trace_pc below; an input that reaches a new (edge, hit-count bucket) pair joins the
// corpus, AFL-style. Mutations are stacked byte edits, dictionary tokens and splices.
//
//   fuzz_url --seconds N [--seeds urltestdata.json] [--corpus DIR] [--replay FILE...]
#include <sanitizer/common_interface_defs.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Has to stay a power of two: map_size - 1 serves as a bit mask in the coverage callback.
constexpr std::size_t map_size = 1 << 16;
std::uint8_t edges[map_size];
// For each slot, the hit-count buckets reached by any run so far, one bit per bucket. It is never
// cleared, unlike edges.
std::uint8_t seen[map_size];
std::uintptr_t previous_location = 0;
// Map slots hit by the current run, so a run costs what it touches rather than the whole map.
std::uint32_t touched[map_size];
std::size_t touched_count = 0;

} // namespace

// The instrumented code calls this by name, hence the C linkage. The driver itself must be built
// without the coverage flag, or the callback would call itself.
extern "C" void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    // Folds higher address bits into the lower 16. Two locations can share a slot, so the map is
    // an approximation of the real edges.
    std::uintptr_t location = (pc ^ (pc >> 15)) & (map_size - 1);
    const std::uintptr_t slot = location ^ previous_location;
    if (edges[slot]++ == 0) touched[touched_count++] = static_cast<std::uint32_t>(slot);
    // The 256th hit wraps the counter to 0 and is put back to 255. Left at 0, the slot would be
    // added to touched again on its next hit, and the list could outgrow its map_size entries.
    if (edges[slot] == 0) edges[slot] = 255; // saturate
    // The shift keeps direction apart. With locations 6 and 5, going 6 to 5 gives slot 5 ^ 3 = 6,
    // while 5 to 6 gives 6 ^ 2 = 4. Without it both would share a slot, and every jump from a
    // location to itself would land in slot 0.
    previous_location = location >> 1;
}

namespace {

namespace fs = std::filesystem;

std::string current_input;
std::string crash_folder = ".";

// Relies on run having stored the input beforehand. The file name is a hash of the content, so
// hitting the same crash input again overwrites its file instead of adding another.
void save_crash() {
    const auto path =
        fs::path(crash_folder) / ("crash-url-" + std::to_string(std::hash<std::string>{}(current_input)));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, current_input.data(), current_input.size());
        ::close(fd);
    }
    std::fprintf(stderr, "fuzz-url: input written to %s\n", path.c_str());
}

// A failed invariant aborts; keep the input that did it.
void on_abort(int) {
    save_crash();
    // Back to the default action first, so that the abort below ends the process instead of
    // entering this handler again.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// Maps a hit count to a single bit, so seen can hold all buckets of a slot in one byte. A loop
// going from 4 to 7 rounds stays in bucket 8 and is nothing new; 8 rounds give 16 and count as
// new.
std::uint8_t bucket(std::uint8_t hits) {
    if (hits == 0) return 0;
    if (hits <= 3) return static_cast<std::uint8_t>(1u << (hits - 1)); // 1, 2, 4
    if (hits <= 7) return 8;
    if (hits <= 15) return 16;
    if (hits <= 31) return 32;
    if (hits <= 127) return 64;
    return 128;
}

// Runs one input; true when it reached something new.
bool run(const std::string& input) {
    // Clears the slots of the previous run, so it needs the old touched_count and must come before
    // the reset below.
    for (std::size_t k = 0; k < touched_count; ++k)
        edges[touched[k]] = 0;
    touched_count = 0;
    // Otherwise the first edge would depend on where the previous input ended, and the same input
    // could look new twice.
    previous_location = 0;
    // Stored before the call, since a crash inside the target never returns here and save_crash
    // reads this copy.
    current_input = input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    bool fresh = false;
    for (std::size_t k = 0; k < touched_count; ++k) {
        const std::size_t i = touched[k];
        std::uint8_t b = bucket(edges[i]);
        if ((seen[i] & b) == 0) {
            seen[i] |= b;
            fresh = true;
        }
    }
    return fresh;
}

const std::vector<std::string> dictionary = {
    "http:",
    "https:",
    "HTTPS://",
    "//",
    "\\\\",
    "/",
    "\\",
    "?",
    "#",
    "@",
    ":",
    ":443",
    ":80",
    ":65536",
    "[",
    "]",
    "[::1]",
    "[::ffff:1.2.3.4]",
    "::",
    "%",
    "%2e",
    "%2E%2e",
    "%00",
    "%41",
    "%ff",
    "..",
    "./",
    "../",
    "0x",
    "0x7f.",
    "255.255.255.255",
    "4294967296",
    ".",
    "xn--",
    "\t",
    "\n",
    " ",
    "\x7f",
    "\xc3\xa9",
    "\xef\xbf\xbd",
    "\xff",
    "+",
    "&",
    "=",
    "'",
    "\"",
    "<",
    ">",
    "`",
    "{",
    "}",
    "^",
    "|",
    "user:pw@",
};

// Needs a non-empty corpus, because the splice case indexes into it. The base is copied, so corpus
// entries are never changed.
std::string mutate(const std::string& base, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
    std::string s = base;
    // Gives a number from 0 to n - 1, and 0 for an empty range, which avoids a division by zero.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int rounds = 1 + static_cast<int>(pick(6));
    for (int r = 0; r < rounds; ++r) {
        switch (pick(8)) {
        case 0:
            if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
            break;
        case 1:
            if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
            break;
        case 2:
            // The + 1 lets the position equal the size, so bytes can also be appended, and an
            // empty string can grow.
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(rng()));
            break;
        case 3:
            if (!s.empty()) {
                std::size_t at = pick(s.size());
                // Removes 1 to 8 bytes but never past the end: at the last position the range is
                // 1, so exactly one byte goes.
                s.erase(at, 1 + pick(std::min<std::size_t>(8, s.size() - at)));
            }
            break;
        case 4:
        // Two of the eight cases lead here, so dictionary tokens are picked twice as often as any
        // other edit.
        case 5:
            s.insert(pick(s.size() + 1), dictionary[pick(dictionary.size())]);
            break;
        case 6:
            if (!s.empty()) {
                std::size_t at = pick(s.size()), len = 1 + pick(std::min<std::size_t>(16, s.size() - at));
                s.insert(pick(s.size() + 1), s.substr(at, len));
            }
            break;
        case 7: {
            // Joins a prefix of this input to a suffix of another one; either part may be empty.
            const std::string& other = corpus[pick(corpus.size())];
            s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
            break;
        }
        }
    }
    // Repeated insertions and splices across generations would otherwise let corpus entries grow
    // and slow each run.
    if (s.size() > 4096) s.resize(4096);
    return s;
}

// A file that can't be opened yields an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::string seeds_path, corpus_dir;
    std::vector<std::string> replay;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option at the end of the line without its value gets an empty string; for --seconds
        // that becomes 0, so only the seeds run.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--seconds")
            seconds = std::atof(next().c_str());
        else if (arg == "--seeds")
            seeds_path = next();
        else if (arg == "--corpus")
            corpus_dir = next();
        else if (arg == "--crashes")
            crash_folder = next();
        else if (arg == "--replay") {
            // Takes every remaining argument as a file, so --replay has to be the last option.
            while (i + 1 < argc)
                replay.push_back(argv[++i]);
        } else {
            std::fprintf(
                stderr,
                "usage: %s --seconds N [--seeds FILE] [--corpus DIR] [--crashes DIR] [--replay FILE...]\n",
                argv[0]);
            return 2;
        }
    }
    // Two ways to keep the failing input: the sanitizer runtime calls save_crash before it ends
    // the process, and a failed check raises SIGABRT.
    __sanitizer_set_death_callback(save_crash);
    std::signal(SIGABRT, on_abort);

    if (!replay.empty()) {
        for (const auto& path : replay)
            run(read_file(path));
        std::printf("fuzz-url: replayed %zu inputs without a crash\n", replay.size());
        return 0;
    }

    std::vector<std::string> corpus = {"", "https://example.com/"};
    if (!seeds_path.empty()) {
        // Exceptions are off: malformed JSON gives a discarded value, which isn't an array, and so
        // adds no seeds.
        auto data = nlohmann::json::parse(read_file(seeds_path), nullptr, false);
        if (data.is_array())
            for (const auto& c : data)
                if (c.is_object())
                    for (const char* key : {"input", "base"})
                        if (c.contains(key) && c[key].is_string())
                            corpus.push_back(c[key].get<std::string>());
    }
    if (!corpus_dir.empty() && fs::is_directory(corpus_dir))
        for (const auto& entry : fs::directory_iterator(corpus_dir))
            if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
    const std::size_t seeded = corpus.size();
    std::vector<std::string> kept;
    // Running the seeds also fills seen, so later mutations count only if they go beyond the
    // seeds. Seeds that add nothing are left out.
    for (const auto& input : corpus)
        if (run(input)) kept.push_back(input);
    // Falls back to the full list when no seed was new, so the corpus is never empty for the
    // modulo and for mutate.
    corpus = kept.empty() ? corpus : kept;

    std::mt19937_64 rng(std::random_device{}());
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    std::size_t added = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The clock is read once per 256 inputs, which keeps its cost low; the run can pass the
        // deadline by one batch.
        for (int batch = 0; batch < 256; ++batch, ++runs) {
            std::string input = mutate(corpus[rng() % corpus.size()], corpus, rng);
            if (run(input)) {
                corpus.push_back(input);
                ++added;
                if (!corpus_dir.empty()) {
                    fs::create_directories(corpus_dir);
                    // Named by content hash, so the same input maps to the same file. A later run
                    // with this directory loads these files as seeds.
                    std::ofstream(fs::path(corpus_dir) / std::to_string(std::hash<std::string>{}(input)),
                                  std::ios::binary)
                        << input;
                }
            }
        }
    }
    // Counts map slots with any bucket bit set, so edges that share a slot count once.
    std::size_t covered = 0;
    for (auto b : seen)
        covered += b != 0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fuzz-url: %llu runs in %.0f s, %zu seeds, corpus %zu (+%zu), %zu edges, no crash\n",
                static_cast<unsigned long long>(runs), elapsed, seeded, corpus.size(), added, covered);
    return 0;
}
