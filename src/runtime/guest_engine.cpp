/*
 * Runs a WebAssembly module through wasmtime, from engine setup through loading to single calls.
 * Loading refuses a module on its imports and memory export before a store exists, then
 * instantiates it in a limited store and keeps store, instance and typed exports together in a
 * LoadedGuest. `call_dispatch` reuses that guest: it renews both budgets, copies the request into
 * guest memory, dispatches and copies the reply out. Addresses and lengths chosen by the module
 * are checked against the current memory size before use, and engine failures become CoreError
 * values through `classify_engine_error`.
 */
#include "runtime/guest_engine.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/host_hooks.hpp"
#include "pack/module_features.hpp"
#include "runtime/module_cache.hpp"

namespace nembra::runtime {

namespace {

using I32 = std::int32_t;
using I64 = std::int64_t;

// WebAssembly's i32 has no sign of its own, but the C++ API hands it over as signed. Addresses
// from 2 GiB up arrive negative, and -1 becomes 4294967295, which the bounds checks can then judge
// as an ordinary large address.
std::uint32_t as_u32(I32 value) {
    return static_cast<std::uint32_t>(value);
}
I32 as_i32(std::uint32_t value) {
    return static_cast<I32>(value);
}

// The exported memory, when an export of that name exists and is a memory.
std::optional<wasmtime::Memory> exported_memory(wasmtime::Store::Context cx, wasmtime::Instance& instance) {
    auto item = instance.get(cx, "memory");
    if (!item) return std::nullopt;
    if (const auto* memory = std::get_if<wasmtime::Memory>(&*item)) return *memory;
    return std::nullopt;
}

// Checking the signature here lets later calls go through the typed handle. A missing export and
// one that is not a function both end as GuestCrash.
template <class Params, class Results>
std::expected<wasmtime::TypedFunc<Params, Results>, CoreError>
typed_export(wasmtime::Store::Context cx, wasmtime::Instance& instance, std::string_view name) {
    auto item = instance.get(cx, name);
    if (!item) return std::unexpected(CoreError::GuestCrash);
    const auto* func = std::get_if<wasmtime::Func>(&*item);
    if (!func) return std::unexpected(CoreError::GuestCrash);
    auto typed = func->typed<Params, Results>(cx);
    if (!typed) return std::unexpected(classify_engine_error(typed.err()));
    return typed.ok();
}

std::expected<DispatchExports, CoreError> lookup_exports(wasmtime::Store::Context cx,
                                                         wasmtime::Instance& instance) {
    auto alloc = TRY(typed_export<I32, I32>(cx, instance, "nembra_alloc"));
    auto dealloc = TRY(typed_export<std::tuple<I32, I32>, std::tuple<>>(cx, instance, "nembra_dealloc"));
    auto dispatch = TRY(typed_export<std::tuple<I32, I32>, I64>(cx, instance, "nembra_dispatch"));
    return DispatchExports{alloc, dealloc, dispatch};
}

// A module without imports passes. The name alone is not enough: a memory or global imported as
// `host_enqueue` is refused, since the linker defines only a function there.
bool imports_are_host_enqueue_only(const wasmtime::Module& module) {
    for (const auto& import : module.imports()) {
        if (import.module() != "nembra_v1" || import.name() != "host_enqueue") return false;
        if (!std::holds_alternative<wasmtime::FuncType::Ref>(wasmtime::ExternType::from_import(import)))
            return false;
    }
    return true;
}

// A module must declare a maximum, not just a small minimum. With 64 KiB pages, 1024 pages are 64
// MiB, the same ceiling the store enforces at run time. No export called `memory` means refusal.
bool memory_export_is_bounded(const wasmtime::Module& module) {
    for (const auto& item : module.exports()) {
        if (item.name() != "memory") continue;
        auto type = wasmtime::ExternType::from_export(item);
        const auto* memory = std::get_if<wasmtime::MemoryType::Ref>(&type);
        if (!memory || memory->is_64() || memory->is_shared()) return false;
        auto max = memory->max();
        return max && memory->min() <= kMaxMemoryPages && *max <= kMaxMemoryPages;
    }
    return false;
}

// Start and length of a block, as read from the module: unsigned 32-bit, must not wrap and must lie
// inside `size` bytes.
bool block_fits(std::uint32_t address, std::uint32_t length, std::uint64_t size) {
    // The sum may wrap: 0xFFFFFFF0 + 0x20 gives 0x10, which is below the address and so refused. A
    // block ending exactly at `size` still fits.
    std::uint32_t end = address + length;
    return end >= address && end <= size;
}

} // namespace

std::expected<wasmtime::Engine, CoreError> make_engine() {
    wasmtime::Config config;
    pack::apply_module_features(config);
    config.consume_fuel(true);
    config.epoch_interruption(true);
    wasmtime::Engine engine(std::move(config));
    // The null check has to come before the engine is used, because creation reports failure here
    // only through an empty handle.
    if (!engine.capi()) return std::unexpected(CoreError::GuestCrash);
    return engine;
}

CoreError classify_engine_error(const wasmtime::Trap& trap) {
    auto code = trap.code();
    if (code && (*code == WASMTIME_TRAP_CODE_INTERRUPT || *code == WASMTIME_TRAP_CODE_OUT_OF_FUEL)) {
        return CoreError::Timeout;
    }
    return CoreError::GuestCrash;
}

CoreError classify_engine_error(const wasmtime::Error&) {
    return CoreError::GuestCrash;
}

CoreError classify_engine_error(const wasmtime::TrapError& error) {
    if (const auto* trap = std::get_if<wasmtime::Trap>(&error.data)) return classify_engine_error(*trap);
    return CoreError::GuestCrash;
}

std::uint64_t call_epoch_ticks(std::uint64_t now_ms, std::uint64_t deadline_ms) {
    // The subtraction is unsigned, so a deadline before `now_ms` would wrap to a huge window;
    // `call_dispatch` rules that out first. With 25 ms left the result is 2 ticks, with 60,000 ms
    // it is capped at 3000, and with 5 ms the division gives 0, which is raised to 1.
    std::uint64_t left = std::min(deadline_ms - now_ms, kMaxCallWindowMs);
    return std::max<std::uint64_t>(1, left / kEpochTickMs);
}

wasmtime::Store make_guest_store(wasmtime::Engine& engine) {
    wasmtime::Store store(engine);
    store.limiter(static_cast<std::int64_t>(kMaxGuestMemoryBytes), kMaxTableElements, 1, 1, 1);
    return store;
}

std::expected<std::unique_ptr<LoadedGuest>, CoreError>
instantiate_guest(wasmtime::Engine& engine, std::span<const std::uint8_t> module_bytes, ImportBinding binding,
                  const AbandonedCheck& abandoned) {
    auto module = TRY(compile_module(engine, module_bytes));
    return instantiate_module(engine, module, std::move(binding), abandoned);
}

std::expected<std::unique_ptr<LoadedGuest>, CoreError> instantiate_module(wasmtime::Engine& engine,
                                                                          const wasmtime::Module& module,
                                                                          ImportBinding binding,
                                                                          const AbandonedCheck& abandoned) {
    if (!imports_are_host_enqueue_only(module)) return std::unexpected(CoreError::UnsupportedAbi);
    if (!memory_export_is_bounded(module)) return std::unexpected(CoreError::UnsupportedAbi);

    wasmtime::Store store = make_guest_store(engine);
    auto cx = store.context();
    // Both budgets must be in place before instantiation, which may already run the module's start
    // function. A store of a fuel-metering engine begins with no fuel, so guest code would trap at
    // once.
    if (auto fuel = cx.set_fuel(kGuestFuel); !fuel) return std::unexpected(classify_engine_error(fuel.err()));
    cx.set_epoch_deadline(kLoadEpochTicks);
    if (abandoned && abandoned()) return std::unexpected(CoreError::GuestCrash);

    wasmtime::Linker linker(engine);
    wasmtime::FuncType import_type({wasmtime::ValType::i32(), wasmtime::ValType::i32()},
                                   {wasmtime::ValType::i32()});
    // The callback owns the binding, and with it a share of the queue, so the queue outlives this
    // function for as long as the guest can call in.
    auto defined = linker.func_new(
        "nembra_v1", "host_enqueue", import_type,
        [binding = std::move(binding)](
            wasmtime::Caller caller, wasmtime::Span<const wasmtime::Val> args,
            wasmtime::Span<wasmtime::Val> results) -> wasmtime::Result<std::monostate, wasmtime::Trap> {
            // Stays at refusal unless `host_enqueue` runs to its end, which covers a caller
            // without a usable memory export.
            I32 outcome = -1;
            try {
                // The memory is looked up through the caller on each call: a start function can
                // get here before the instance's exports are known to the host, and growth can
                // move the bytes.
                auto item = caller.get_export("memory");
                if (item) {
                    if (const auto* memory = std::get_if<wasmtime::Memory>(&*item)) {
                        auto data = memory->data(caller.context());
                        outcome =
                            host_enqueue(binding, std::span<const std::uint8_t>(data.data(), data.size()),
                                         as_u32(args[0].i32()), as_u32(args[1].i32()));
                    }
                }
            } catch (...) {
                outcome = -1; // a refusal, never a trap
            }
            results[0] = wasmtime::Val(outcome);
            return std::monostate();
        });
    if (!defined) return std::unexpected(classify_engine_error(defined.err()));

    auto instance = linker.instantiate(cx, module);
    if (!instance) return std::unexpected(classify_engine_error(instance.err()));
    auto loaded = instance.ok();
    auto exports = TRY(lookup_exports(cx, loaded));
    auto memory = exported_memory(cx, loaded);
    // The instance, functions and memory are handles into this store and mean nothing without it,
    // so they travel in one object.
    return std::make_unique<LoadedGuest>(LoadedGuest{std::move(store), loaded, exports, memory});
}

std::expected<core::Reply, CoreError> call_dispatch(LoadedGuest& guest, const core::EncodedRequest& request,
                                                    std::uint64_t deadline_ms) {
    std::uint64_t now = core::system_now_ms();
    // A clock reading of 0 is treated as no usable time. Passing this test also guarantees the
    // `deadline_ms` > `now_ms` that `call_epoch_ticks` requires.
    if (now == 0 || deadline_ms <= now) return std::unexpected(CoreError::Timeout);
    auto cx = guest.store.context();
    // Replaces whatever the load or the previous call left. The one deadline and the one fuel
    // amount cover alloc, dispatch and both dealloc calls together.
    cx.set_epoch_deadline(call_epoch_ticks(now, deadline_ms));
    if (auto fuel = cx.set_fuel(kGuestFuel); !fuel) return std::unexpected(classify_engine_error(fuel.err()));

    const std::string& text = request.bytes();

    const auto& memory = guest.memory;
    if (!memory) return std::unexpected(CoreError::UnsupportedAbi);
    auto& exports = guest.exports;

    auto length = static_cast<std::uint32_t>(text.size());
    auto allocated = exports.alloc.call(cx, as_i32(length));
    if (!allocated) return std::unexpected(classify_engine_error(allocated.err()));
    std::uint32_t request_address = as_u32(allocated.ok());

    // Fetched only after alloc has returned, since allocating may grow the memory and invalidate
    // an earlier view. The address is the module's own choice, so it is checked before the copy.
    auto data = memory->data(cx);
    if (data.size() > kMaxGuestMemoryBytes || text.empty() || text.size() > core::kMaxMessageBytes ||
        !block_fits(request_address, length, data.size())) {
        return std::unexpected(CoreError::InvalidInput);
    }
    std::memcpy(data.data() + request_address, text.data(), length);

    auto dispatched =
        exports.dispatch.call(cx, std::tuple<I32, I32>(as_i32(request_address), as_i32(length)));
    if (!dispatched) return std::unexpected(classify_engine_error(dispatched.err()));
    // The reply block comes back in one i64, address in the high half and length in the low half:
    // 0x0000080000000010 means 16 bytes at address 2048.
    auto packed = static_cast<std::uint64_t>(dispatched.ok());
    auto reply_address = static_cast<std::uint32_t>(packed >> 32);
    auto reply_length = static_cast<std::uint32_t>(packed);

    // The module may have grown (and so moved) its memory during the call.
    data = memory->data(cx);
    // Treats the blocks as half-open ranges: a request at 1000 of length 100 and a reply at 1100
    // only touch, which is allowed. The reply's sum could wrap, but `block_fits` refuses that case
    // in the same condition. Overlapping blocks would hand the same bytes to dealloc twice.
    bool overlaps =
        reply_address < request_address + length && request_address < reply_address + reply_length;
    if (data.size() > kMaxGuestMemoryBytes || reply_length == 0 || reply_length > core::kMaxMessageBytes ||
        !block_fits(reply_address, reply_length, data.size()) || overlaps) {
        return std::unexpected(CoreError::InvalidReply);
    }
    // The copy must precede dealloc, after which the module may reuse or overwrite the block.
    std::string reply_bytes(reinterpret_cast<const char*>(data.data()) + reply_address, reply_length);

    auto released =
        exports.dealloc.call(cx, std::tuple<I32, I32>(as_i32(reply_address), as_i32(reply_length)));
    if (!released) return std::unexpected(classify_engine_error(released.err()));
    released = exports.dealloc.call(cx, std::tuple<I32, I32>(as_i32(request_address), as_i32(length)));
    if (!released) return std::unexpected(classify_engine_error(released.err()));

    // Decoding waits until both blocks are released, so a malformed or mismatched reply does not
    // leave them allocated in a guest that may be called again.
    auto reply = core::decode_reply(reply_bytes);
    if (!reply) return std::unexpected(CoreError::InvalidReply);
    if (reply->request_id != request.request_id()) return std::unexpected(CoreError::CorrelationError);
    return std::move(*reply);
}

} // namespace nembra::runtime
