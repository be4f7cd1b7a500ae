// TRY over wasmtime::Result inside the runtime: an engine failure becomes the core error that
// classify_engine_error gives it, so `auto module = TRY(wasmtime::Module::compile(engine, bytes));` works
// in any function returning std::expected<T, CoreError>.
#pragma once

#include <utility>

#include <wasmtime.hh>

#include "common/try.hpp"
#include "core/error.hpp"

namespace nembra::runtime {
// Timeout for a trap raised by the epoch deadline or by fuel exhaustion, GuestCrash for every other trap
// and for engine failures that are not traps.
core::CoreError classify_engine_error(const wasmtime::TrapError& error);
core::CoreError classify_engine_error(const wasmtime::Trap& trap);
core::CoreError classify_engine_error(const wasmtime::Error& error);
} // namespace nembra::runtime

template <class T, class E> struct nembra::common::TryTraits<wasmtime::Result<T, E>> {
    static bool failed(const wasmtime::Result<T, E>& r) { return !r; }
    static core::CoreError error(wasmtime::Result<T, E>&& r) {
        return runtime::classify_engine_error(r.err());
    }
    static T value(wasmtime::Result<T, E>&& r) { return r.ok(); }
};
