// The module check and the tool engine share one feature set: every module the check accepts loads in the
// engine, one module per allowed proposal; what the engine cannot run, the check refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include <wasmtime.hh>

#include "pack/module_abi.hpp"
#include "pack/module_features.hpp"
#include "pack/wasm_fixtures.hpp"
#include "runtime/guest_engine.hpp"

namespace nembra::runtime {
namespace {

using nembra::testing::module_bytes;
using nembra::testing::ModuleParts;

// False covers two failures, no engine and no instance. The test below first shows that the plain
// module loads, which rules out a general failure as the cause of a later false.
bool loads(const pack::Bytes& module) {
    auto engine = make_engine();
    if (!engine) return false;
    // Goes beyond compiling: the module is also instantiated, so its imports have to resolve
    // against the host functions.
    return instantiate_guest(*engine, module, ImportBinding{{}, std::make_shared<GuestQueue>(), 0})
        .has_value();
}

struct Fixture {
    // Overrides for pieces of the standard test module; parts that are not set keep their
    // defaults, so the proposal is the only difference.
    ModuleParts parts;
    // False where every use of the proposal needs a module that the interface rules refuse anyway.
    bool passes_the_check = true;
};

ModuleParts with_extra(std::string extra) {
    ModuleParts m;
    m.extra = std::move(extra);
    return m;
}

// Replaces the module's memory declaration instead of adding to it, for proposals that change what
// a memory is.
ModuleParts with_memory(std::string memory) {
    ModuleParts m;
    m.memory = std::move(memory);
    return m;
}

// Built once, on the first call. The transparent comparison lets find take a feature name of
// another string type without making a std::string of it.
const std::map<std::string, Fixture, std::less<>>& fixtures() {
    static const std::map<std::string, Fixture, std::less<>> all = {
        {"reference types",
         {with_extra("(table 1 1 externref) (func (param externref) (result externref) local.get 0)")}},
        {"multi-value", {with_extra("(func (result i32 i64) i32.const 1 i64.const 2)")}},
        {"bulk memory", {with_extra("(func (memory.fill (i32.const 0) (i32.const 0) (i32.const 0)))")}},
        {"simd", {with_extra("(func (param v128) (result v128) local.get 0 i32x4.abs)")}},
        {"relaxed simd",
         {with_extra(
             "(func (param v128 v128) (result v128) local.get 0 local.get 1 i8x16.relaxed_swizzle)")}},
        {"tail call", {with_extra("(func $t (param i32) local.get 0 return_call $t)")}},
        {"multi-memory", {with_extra("(memory 1 1)"), false}},
        {"memory64", {with_memory(R"((memory (export "memory") i64 1 2))"), false}},
        {"function references",
         {with_extra(
             "(type $f (func)) (func $g) (elem declare func $g) (func (call_ref $f (ref.func $g)))")}},
        {"gc", {with_extra("(func (result i32) (i31.get_s (ref.i31 (i32.const 1))))")}},
        {"wide arithmetic",
         {with_extra("(func (result i64 i64) i64.const 1 i64.const 2 i64.const 3 i64.const 4 i64.add128)")}},
        {"exceptions",
         {with_extra("(tag $e (param i32)) (func (result i32) (block $h (result i32) "
                     "(try_table (catch $e $h) i32.const 1 throw $e) unreachable))")}},
        {"threads", {with_extra("(func (result i32) (i32.atomic.load (i32.const 0)))")}},
        {"custom page sizes", {with_memory(R"((memory (export "memory") 1 2 (pagesize 1)))")}},
        {"stack switching", {ModuleParts{.types = "(type $f (func)) (type (cont $f))"}}},
    };
    return all;
}

TEST(ModuleFeatures, EachAllowedProposalPassesTheCheckAndLoadsAndEachOtherIsRefusedByBoth) {
    // The baseline: unless the unmodified module passes both sides, a refusal further down would
    // say nothing about the proposal.
    ASSERT_TRUE(pack::check_module_abi(module_bytes()));
    ASSERT_TRUE(loads(module_bytes()));
    // The loop runs over the feature list, not over the fixtures, so a proposal added to the list
    // without a fixture fails here instead of going untested.
    for (const auto& feature : pack::module_features()) {
        auto fixture = fixtures().find(feature.name);
        ASSERT_NE(fixture, fixtures().end()) << "no fixture for " << feature.name;
        const pack::Bytes bytes = module_bytes(fixture->second.parts);
        // Fixture text that does not assemble comes back empty. Without this stop, a misspelt
        // fixture for a refused proposal would pass, since empty bytes are refused as well.
        ASSERT_FALSE(bytes.empty()) << feature.name << " does not assemble: " << fixture->second.parts.wat();
        const bool checked = pack::check_module_abi(bytes).has_value();
        if (!feature.allowed) {
            EXPECT_FALSE(checked) << feature.name;
            EXPECT_FALSE(loads(bytes)) << feature.name;
        } else if (fixture->second.passes_the_check) {
            EXPECT_TRUE(checked) << feature.name;
            EXPECT_TRUE(loads(bytes)) << feature.name;
        } else {
            // Nothing is asserted about loading here, because the interface rules, not the engine,
            // are the reason for the refusal. A second memory is one example.
            EXPECT_FALSE(checked) << feature.name << ": refused by the interface rules";
        }
    }
}

// The host import rewritten in the compact import encoding: `field` "" then 0x7F and a vector of
// (name, type) items.
pack::Bytes with_compact_import() {
    ModuleParts m;
    m.imports = R"((import "nembra_v1" "host_enqueue" (func (param i32 i32) (result i32))))";
    pack::Bytes bytes = module_bytes(m);
    // Skips the magic and the version, four bytes each. After them each section is an id byte, a
    // size and that many bytes; the walk stops at id 2, the import section.
    std::size_t at = 8;
    while (at < bytes.size() && bytes[at] != 2)
        at += 2 + bytes[at + 1]; // sections here are < 128 bytes
    EXPECT_LT(at, bytes.size());
    const std::size_t size = bytes[at + 1];
    // The rewrite adds three bytes, and the size field must still fit one LEB128 byte, so it has
    // to stay below 128. Here the payload of 26 bytes becomes 29.
    EXPECT_LT(size + 3, 128u);
    // count 1, "nembra_v1", "host_enqueue", func, type index
    pack::Bytes entry(bytes.begin() + static_cast<std::ptrdiff_t>(at + 3),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + size));
    // The length byte plus the module name: 1 + 9 = 10 for "nembra_v1". The new bytes go right
    // after it, ahead of the field name.
    const std::size_t module_end = 1 + entry[0];
    pack::Bytes compact(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(module_end));
    compact.insert(compact.end(), {0x00, 0x7F, 0x01});
    compact.insert(compact.end(), entry.begin() + static_cast<std::ptrdiff_t>(module_end), entry.end());
    // The size covers the import count as well as the entry, hence the added 1: 28 + 1 = 29. The
    // last byte is that count, still one import.
    pack::Bytes section = {0x02, static_cast<std::uint8_t>(compact.size() + 1), 0x01};
    section.insert(section.end(), compact.begin(), compact.end());
    // The old section is removed first, so the offset then marks the gap where the new one goes,
    // and the sections after it keep their order.
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + size));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), section.begin(), section.end());
    return bytes;
}

TEST(ModuleFeatures, CompactImportsAreRefusedByTheCheckAsTheEngineCannotCompileThem) {
    const pack::Bytes bytes = with_compact_import();
    EXPECT_FALSE(pack::check_module_abi(bytes));
    EXPECT_FALSE(loads(bytes));
}

} // namespace
} // namespace nembra::runtime
