// Readable test failure output for pack records.
#pragma once

#include <ostream>

#include "pack/archive.hpp"

namespace nembra::pack {
inline void PrintTo(const PackError& e, std::ostream* os) {
    *os << e.code << " (" << e.detail << ")";
}
} // namespace nembra::pack
