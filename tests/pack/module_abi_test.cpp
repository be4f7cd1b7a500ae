/*
 * Assembles small WebAssembly modules from text fragments and asserts which of them
 * check_module_abi accepts. The two table-driven tests start each row from a default ModuleParts,
 * which the first test shows to be accepted, and apply one change function to it, so the verdict
 * can be put down to that change. They go through passes(), which assembles the parts, runs the
 * check and also pins the error value of a refusal. The later tests edit raw bytes or assemble
 * single modules and call check_module_abi directly.
 */
#include "pack/module_abi.hpp"

#include <gtest/gtest.h>

#include "pack/wasm_fixtures.hpp"

namespace nembra::pack {
namespace {

using testing::assemble;
using testing::module_bytes;
using testing::ModuleParts;

// Text that does not assemble yields empty bytes, which would look like a correct refusal in the
// negative table, so that case is reported as a failure of its own together with the module text.
// EXPECT is used because a function that returns bool cannot contain a fatal ASSERT.
bool passes(const ModuleParts& parts) {
    const Bytes bytes = module_bytes(parts);
    EXPECT_FALSE(bytes.empty()) << "does not assemble: " << parts.wat();
    auto r = check_module_abi(bytes);
    // A refusal carries one fixed code and detail whichever rule was broken. A new rule in the
    // check has to report the same pair, or the rows that hit it fail here.
    if (!r) {
        EXPECT_EQ(r.error(), pack_error(codes::InvalidWasmAbi, "module.wasm"));
    }
    return r.has_value();
}

// One table row: what is printed when the row fails, and change edits a fresh default module in
// place. A change may replace a default part or fill one of the free slots.
struct Case {
    const char* what;
    std::function<void(ModuleParts&)> change;
};

// Several rows sit exactly on a limit or on the allowed side of a distinction, and their
// counterparts one step further are in RefusedInterfaces: a table maximum of 65536 against 65537,
// a recursion group of one against two, a final subtype against a non-final one.
TEST(CheckModuleAbi, MinimalModuleAndAllowedExtras) {
    EXPECT_TRUE(passes({}));
    const std::vector<Case> accepted = {
        {"host import",
         [](ModuleParts& m) {
             // This signature, two i32 in and one i32 out, is the one the import must have; the
             // refused table drops one parameter and expects a refusal.
             m.imports = R"((import "nembra_v1" "host_enqueue" (func (param i32 i32) (result i32))))";
         }},
        {"heap globals",
         [](ModuleParts& m) {
             // The two globals differ in value type and in mutability, and both pass, so neither
             // property is tied to one value here. The kind does matter: __heap_base exported as a
             // function is refused below.
             m.extra =
                 R"((global (export "__heap_base") (mut i64) (i64.const 0)) (global (export "__data_end") i32 (i32.const 8)))";
         }},
        {"table max 65536", [](ModuleParts& m) { m.extra = "(table 1 65536 funcref)"; }},
        {"externref table", [](ModuleParts& m) { m.extra = "(table 0 1 externref)"; }},
        {"memory 0..0", [](ModuleParts& m) { m.memory = R"((memory (export "memory") 0 0))"; }},
        {"rec group of one", [](ModuleParts& m) { m.types = "(rec (type (func (param i32))))"; }},
        {"final subtype", [](ModuleParts& m) { m.types = "(type (sub final (func)))"; }},
        {"two plain types", [](ModuleParts& m) { m.types = "(type (func)) (type (func (param i64)))"; }},
        {"simd, tail call, bulk memory",
         [](ModuleParts& m) {
             // The operand of return_call counts over all functions of the module, so adding a
             // function to the default parts ahead of these moves the target. A target with
             // parameters or results would no longer validate, because this caller has none to
             // give or return.
             m.extra = R"((func (param v128) (result v128) local.get 0 i32x4.abs) (func return_call 4)
                          (func (memory.fill (i32.const 0) (i32.const 0) (i32.const 0))))";
         }},
        {"multi-value and sign extension",
         [](ModuleParts& m) { m.extra = "(func (result i32 i64) i32.const -1 i32.extend8_s i64.const 0)"; }},
        {"exceptions",
         [](ModuleParts& m) { m.extra = "(tag $e (param i32)) (func (throw $e (i32.const 1)))"; }},
        {"data and element segments",
         [](ModuleParts& m) {
             // The element segment writes function 0 into slot 0, so the table needs at least one
             // slot. It also needs its maximum, since a table without one is refused.
             m.extra = R"((table 1 1 funcref) (elem (i32.const 0) 0) (data (i32.const 0) "hi"))";
         }},
        {"extended const",
         [](ModuleParts& m) { m.extra = "(global i32 (i32.add (i32.const 1) (i32.const 2)))"; }},
        {"wide arithmetic",
         [](ModuleParts& m) {
             // The instruction takes two 128-bit numbers as four i64 halves, low half first, and
             // leaves two halves. With these operands the low halves are 1 + 3 = 4 and the high
             // halves 2 + 4 = 6, which is why the function declares two results.
             m.extra = "(func (result i64 i64) i64.const 1 i64.const 2 i64.const 3 i64.const 4 i64.add128)";
         }},
    };
    // Each row gets its own ModuleParts, so changes never add up across rows. The row name is
    // streamed because every row fails at the same source location.
    for (const auto& c : accepted) {
        ModuleParts m;
        c.change(m);
        EXPECT_TRUE(passes(m)) << c.what;
    }
}

// Because passes() insists that each row assembles, a refusal here has to come from
// check_module_abi and not from the assembler. Even a module that breaks WebAssembly's own rules,
// such as a memory maximum below its minimum, therefore has to survive assembly first.
TEST(CheckModuleAbi, RefusedInterfaces) {
    const std::vector<Case> refused = {
        {"memory max 1025", [](ModuleParts& m) { m.memory = R"((memory (export "memory") 1 1025))"; }},
        {"memory without max", [](ModuleParts& m) { m.memory = R"((memory (export "memory") 1))"; }},
        {"shared memory", [](ModuleParts& m) { m.memory = R"((memory (export "memory") 1 2 shared))"; }},
        {"64-bit memory", [](ModuleParts& m) { m.memory = R"((memory (export "memory") i64 1 2))"; }},
        {"max below min", [](ModuleParts& m) { m.memory = R"((memory (export "memory") 3 2))"; }},
        {"two memories", [](ModuleParts& m) { m.extra = "(memory 1 1)"; }},
        {"no memory", [](ModuleParts& m) { m.memory = ""; }},
        {"memory not exported", [](ModuleParts& m) { m.memory = "(memory 1 1)"; }},
        {"memory exported under index 1",
         [](ModuleParts& m) { m.memory = R"((memory 1 1) (memory $b 1 1) (export "memory" (memory $b)))"; }},
        {"imported memory",
         [](ModuleParts& m) {
             // The memory is exported under the expected name and has a maximum, so what remains
             // to refuse is that it comes from an import.
             m.memory = R"((import "nembra_v1" "memory" (memory 1 2)) (export "memory" (memory 0)))";
         }},
        {"imported table",
         [](ModuleParts& m) { m.imports = R"((import "nembra_v1" "t" (table 1 1 funcref)))"; }},
        {"second host import",
         [](ModuleParts& m) {
             // Both imports are identical and one alone is accepted, so the repetition is what
             // gets refused.
             m.imports = R"((import "nembra_v1" "host_enqueue" (func (param i32 i32) (result i32)))
                            (import "nembra_v1" "host_enqueue" (func (param i32 i32) (result i32))))";
         }},
        {"import from another module",
         [](ModuleParts& m) {
             // Field name and type are the accepted ones; the module name alone differs.
             m.imports = R"((import "env" "host_enqueue" (func (param i32 i32) (result i32))))";
         }},
        {"wasi import",
         [](ModuleParts& m) {
             m.imports =
                 R"((import "wasi_snapshot_preview1" "fd_write" (func (param i32 i32 i32 i32) (result i32))))";
         }},
        {"host import wrong type",
         [](ModuleParts& m) {
             m.imports = R"((import "nembra_v1" "host_enqueue" (func (param i32) (result i32))))";
         }},
        {"host import as global",
         [](ModuleParts& m) { m.imports = R"((import "nembra_v1" "host_enqueue" (global i32)))"; }},
        {"dispatch returns i32",
         [](ModuleParts& m) {
             // In this row and the next two the export keeps its name and is still a function, so
             // the check has to compare the function type as well as the name.
             m.dispatch = R"((func (export "nembra_dispatch") (param i32 i32) (result i32) i32.const 0))";
         }},
        {"dealloc returns a value",
         [](ModuleParts& m) {
             m.dealloc = R"((func (export "nembra_dealloc") (param i32 i32) (result i32) i32.const 0))";
         }},
        {"alloc takes i64",
         [](ModuleParts& m) {
             m.alloc = R"((func (export "nembra_alloc") (param i64) (result i32) i32.const 0))";
         }},
        {"alloc missing", [](ModuleParts& m) { m.alloc = ""; }},
        {"dispatch exported as global",
         [](ModuleParts& m) { m.dispatch = R"((global (export "nembra_dispatch") i64 (i64.const 0)))"; }},
        {"extra function export", [](ModuleParts& m) { m.extra = R"((func (export "nembra_dispatch2")))"; }},
        {"exported table", [](ModuleParts& m) { m.extra = R"((table (export "table") 1 1 funcref))"; }},
        {"heap base as function", [](ModuleParts& m) { m.extra = R"((func (export "__heap_base")))"; }},
        {"start function", [](ModuleParts& m) { m.extra = "(func $s) (start $s)"; }},
        {"table max 65537", [](ModuleParts& m) { m.extra = "(table 1 65537 funcref)"; }},
        {"table without max", [](ModuleParts& m) { m.extra = "(table 1 funcref)"; }},
        {"two tables", [](ModuleParts& m) { m.extra = "(table 1 1 funcref) (table 1 1 funcref)"; }},
        {"64-bit table", [](ModuleParts& m) { m.extra = "(table i64 1 1 funcref)"; }},
        {"struct type", [](ModuleParts& m) { m.types = "(type (struct (field i32)))"; }},
        {"array type", [](ModuleParts& m) { m.types = "(type (array i8))"; }},
        {"recursion group of two",
         [](ModuleParts& m) { m.types = "(rec (type (func)) (type (func (param i32))))"; }},
        {"non-final subtype", [](ModuleParts& m) { m.types = "(type (sub (func)))"; }},
        {"subtype with supertype",
         [](ModuleParts& m) { m.types = "(type $a (sub (func))) (type (sub final $a (func)))"; }},
    };
    // A false result alone would not be enough: passes() has also compared the error by the time
    // it returns.
    for (const auto& c : refused) {
        ModuleParts m;
        c.change(m);
        EXPECT_FALSE(passes(m)) << c.what;
    }
}

TEST(CheckModuleAbi, HeaderAndSize) {
    const Bytes good = module_bytes();
    // The cases below are derived from these bytes and would prove nothing if the starting module
    // were refused, so this one is fatal.
    ASSERT_TRUE(check_module_abi(good));
    // Seven bytes are one short of the eight-byte header, four of magic and four of version. The
    // loop at the end of this test takes over from eight.
    EXPECT_FALSE(check_module_abi(Bytes(good.begin(), good.begin() + 7)));
    Bytes component = good;
    // Bytes 4 to 7 follow the magic, and a core module holds the little-endian number 1 there. The
    // magic stays intact, so the check has to read these four bytes to tell a component from a
    // core module.
    component[4] = 0x0D;
    component[5] = 0x00;
    component[6] = 0x01;
    component[7] = 0x00;
    EXPECT_FALSE(check_module_abi(component));
    EXPECT_FALSE(check_module_abi(as_bytes("not wasm at all")));
    // 20 MiB + 1: refused by size before anything is parsed.
    Bytes big = good;
    // Growing the valid module keeps its header in front, so the refusal cannot come from the
    // magic or version bytes.
    big.resize(kMaxModuleBytes + 1, 0);
    EXPECT_FALSE(check_module_abi(big));
    // Every truncation of a valid module is refused, and nothing reads past the end.
    for (std::size_t cut = 8; cut < good.size(); ++cut)
        EXPECT_FALSE(check_module_abi(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))))
            << cut;
}

TEST(CheckModuleAbi, ProposalsOutsideTheFeatureSet) {
    // Custom page sizes are off: a memory with a 1-byte page does not validate.
    ModuleParts custom;
    custom.memory = R"((memory (export "memory") 1 2 (pagesize 1)))";
    const Bytes bytes = module_bytes(custom);
    // The assembler has to accept the syntax even though the check refuses the feature; with empty
    // bytes the next expectation would hold for the wrong reason.
    ASSERT_FALSE(bytes.empty());
    EXPECT_FALSE(check_module_abi(bytes));
    // Legacy exception handling (try/catch) is off.
    ModuleParts legacy;
    // Tags and throw are accepted in the first table, so the try and catch instructions make the
    // difference here.
    legacy.extra = "(tag $e) (func try (throw $e) catch $e end)";
    const Bytes legacy_bytes = module_bytes(legacy);
    ASSERT_FALSE(legacy_bytes.empty());
    EXPECT_FALSE(check_module_abi(legacy_bytes));
}

TEST(CheckModuleAbi, AtomicsOnAnUnsharedMemory) {
    // The threads proposal is part of the feature set: atomic instructions validate on an unshared memory.
    ModuleParts atomics;
    // The default memory is kept. A shared memory is refused in the table above, so the
    // instructions and the shared flag are judged separately.
    atomics.extra = "(func (result i32) (i32.atomic.load (i32.const 0)))";
    const Bytes bytes = module_bytes(atomics);
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(check_module_abi(bytes));
}

} // namespace
} // namespace nembra::pack
