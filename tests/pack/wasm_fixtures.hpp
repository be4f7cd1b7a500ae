// WebAssembly modules for the interface check, written as WAT and assembled at test time.
#pragma once

#include <string>
#include <string_view>

#include <wasmtime.hh>

#include "pack/archive.hpp"

namespace nembra::testing {

struct ModuleParts {
    std::string types;
    std::string imports;
    std::string memory = R"((memory (export "memory") 1 1024))";
    std::string alloc = R"((func (export "nembra_alloc") (param i32) (result i32) i32.const 0))";
    std::string dealloc = R"((func (export "nembra_dealloc") (param i32 i32)))";
    std::string dispatch = R"((func (export "nembra_dispatch") (param i32 i32) (result i64) i64.const 0))";
    std::string extra;

    std::string wat() const {
        return "(module " + types + imports + memory + alloc + dealloc + dispatch + extra + ")";
    }
};

// Empty bytes when the text does not assemble (the test then fails on an obviously wrong module).
inline pack::Bytes assemble(std::string_view wat) {
    auto bytes = wasmtime::wat2wasm(wat);
    if (!bytes) return {};
    return pack::Bytes(bytes.ok().begin(), bytes.ok().end());
}

inline pack::Bytes module_bytes(const ModuleParts& parts = {}) {
    return assemble(parts.wat());
}

} // namespace nembra::testing
