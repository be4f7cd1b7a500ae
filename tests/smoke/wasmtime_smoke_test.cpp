// The pinned wasmtime build links and honours fuel and epoch deadlines.
#include <gtest/gtest.h>

#include <wasmtime.hh>

namespace {

constexpr std::string_view kWat = R"((module
  (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add)
  (func (export "spin") (loop br 0)))
)";

struct Loaded {
    wasmtime::Engine engine;
    wasmtime::Store store;
    wasmtime::Instance instance;
};

wasmtime::Engine make_engine() {
    wasmtime::Config config;
    // Both limits are compiled into the module's code, so they have to be on in the engine before
    // the module is compiled.
    config.consume_fuel(true);
    config.epoch_interruption(true);
    return wasmtime::Engine(std::move(config));
}

// Gives no value when the error is not a trap, so a failure of another kind cannot compare equal
// to an expected code.
std::optional<wasmtime_trap_code_t> trap_code(const wasmtime::TrapError& error) {
    if (const auto* trap = std::get_if<wasmtime::Trap>(&error.data)) return trap->code();
    return std::nullopt;
}

} // namespace

TEST(Wasmtime, RunsWithFuelAndTrapsWhenItRunsOut) {
    auto engine = make_engine();
    auto module = wasmtime::Module::compile(engine, kWat).unwrap();
    wasmtime::Store store(engine);
    // A store starts with its deadline at the current epoch and with no fuel, so both must be set
    // before any guest code runs. Nothing advances the epoch in this test, which leaves fuel as
    // the only limit that can fire.
    store.context().set_epoch_deadline(1000);
    store.context().set_fuel(10'000).unwrap();
    auto instance = wasmtime::Instance::create(store, module, {}).unwrap();

    auto add = std::get<wasmtime::Func>(*instance.get(store, "add"));
    auto sum = add.call(store, {wasmtime::Val(int32_t{2}), wasmtime::Val(int32_t{40})}).unwrap();
    EXPECT_EQ(sum[0].i32(), 42);

    auto spin = std::get<wasmtime::Func>(*instance.get(store, "spin"));
    // Runs on whatever fuel the addition left of the 10'000 units.
    auto result = spin.call(store, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(trap_code(result.err()), WASMTIME_TRAP_CODE_OUT_OF_FUEL);
}

TEST(Wasmtime, EpochDeadlineInterruptsAnEndlessLoop) {
    auto engine = make_engine();
    auto module = wasmtime::Module::compile(engine, kWat).unwrap();
    wasmtime::Store store(engine);
    // The largest amount there is, so that fuel cannot be what stops the loop.
    store.context().set_fuel(UINT64_MAX).unwrap();
    store.context().set_epoch_deadline(1);
    auto instance = wasmtime::Instance::create(store, module, {}).unwrap();
    auto spin = std::get<wasmtime::Func>(*instance.get(store, "spin"));
    // Moves the epoch from 0 to 1, which reaches the deadline set above. Doing so before the call
    // means no second thread has to tick while the loop spins.
    engine.increment_epoch();
    auto result = spin.call(store, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(trap_code(result.err()), WASMTIME_TRAP_CODE_INTERRUPT);
}
