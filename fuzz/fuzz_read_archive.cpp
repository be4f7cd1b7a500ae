// Any bytes through the package archive reader: a map or a pack error, never a crash.
#include <cstddef>
#include <cstdint>

#include "pack/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto files = nembra::pack::read_archive({data, size});
    if (files) {
        std::uint64_t total = 0;
        for (const auto& [name, bytes] : *files) {
            if (!nembra::pack::is_valid_entry_name(name)) __builtin_trap();
            total += bytes.size();
        }
        if (files->empty() || files->size() > 256 || total > nembra::pack::kMaxTotalBytes) __builtin_trap();
    }
    return 0;
}
