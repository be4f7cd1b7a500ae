// Module interface check: whether module.wasm has exactly the interface the tool runtime drives.
#pragma once

#include <expected>

#include "pack/archive.hpp"

namespace nembra::pack {

inline constexpr std::size_t kMaxModuleBytes = 20'971'520;

// Full validation under the fixed feature set, then the interface rules over the module's sections.
// Any failure is PackError{"INVALID_WASM_ABI", "module.wasm"}. Thread-safe; keeps nothing.
std::expected<void, PackError> check_module_abi(ByteView module);

} // namespace nembra::pack
