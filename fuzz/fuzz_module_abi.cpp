// Any bytes through the module interface check; inputs without the header get one, so that the
// section walk sees most of them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pack/module_abi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)nembra::pack::check_module_abi({data, size});
    static const std::uint8_t header[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> module(header, header + 8);
    module.insert(module.end(), data, data + size);
    (void)nembra::pack::check_module_abi(module);
    return 0;
}
