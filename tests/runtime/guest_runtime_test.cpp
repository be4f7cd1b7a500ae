// Guest runtimes on real WebAssembly modules: loading and its checks, calls, time-outs and crashes,
// cancellation and the threads of a runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <wasmtime.hh>

#include "contract/records.hpp"
#include "core/dispatcher.hpp"
#include "core/host_hooks.hpp"
#include "core/start.hpp"
#include "runtime/fixtures.hpp"
#include "runtime/guest_runtime.hpp"

namespace nembra::runtime {
namespace {

using common::Json;
using core::CoreError;
using core::MessageKind;
using testing::block_on;
using testing::request;
using testing::tool_bytes;

using Started = std::unique_ptr<WasmGuestRuntime>;

// Runs the asynchronous start to its end on the calling thread. The artifact is copied into shared
// ownership, so the start does not depend on the caller's object staying alive.
std::expected<Started, CoreError> start(std::shared_ptr<GuestQueue> queue,
                                        const core::VerifiedArtifact& artifact) {
    auto pending = start_runtime(std::move(queue), std::make_shared<core::VerifiedArtifact>(artifact));
    auto result = block_on(*pending);
    if (!result) return std::unexpected(result.error());
    // The start hands back the interface type; taking the pointer over as the concrete type gives
    // the tests stopped(), generation() and shutdown(). release() gives up the old owner, so the
    // runtime has exactly one.
    return Started(static_cast<WasmGuestRuntime*>(result->release()));
}

std::expected<Started, CoreError> start(const core::VerifiedArtifact& artifact) {
    return start(std::make_shared<GuestQueue>(), artifact);
}

// A raw module, without a package and its checks: only the engine steps of the load.
std::expected<Started, CoreError>
start_raw(std::vector<std::uint8_t> module, std::vector<std::string> permissions = {},
          std::shared_ptr<GuestQueue> queue = std::make_shared<GuestQueue>()) {
    // The loader runs on the worker thread and therefore owns its copies of the module and the
    // permissions. The queue and the generation come in as arguments, which binds the import to
    // the generation of this very start.
    auto pending = start_runtime_with(
        std::move(queue),
        [module = std::move(module), permissions](wasmtime::Engine& engine, std::shared_ptr<GuestQueue> q,
                                                  std::uint64_t g, const AbandonedCheck& abandoned) {
            return instantiate_guest(engine, module, ImportBinding{permissions, std::move(q), g}, abandoned);
        });
    auto result = block_on(*pending);
    if (!result) return std::unexpected(result.error());
    return Started(static_cast<WasmGuestRuntime*>(result->release()));
}

// Bad text is recorded as a failure and gives an empty module. A fatal ASSERT is not possible in a
// function that returns a value, and the case tables call this while they are being built.
std::vector<std::uint8_t> wat(std::string_view text) {
    auto bytes = wasmtime::wat2wasm(text);
    EXPECT_TRUE(bytes) << text;
    return bytes ? bytes.ok() : std::vector<std::uint8_t>{};
}

// A call encoded and raced against its deadline as a host's dispatcher does it.
core::GuestCallResult call(WasmGuestRuntime& runtime, const core::ToolRequest& req,
                           std::uint64_t timeout_ms = 30'000) {
    // A request that does not encode ends here as InvalidInput, before the runtime is touched.
    auto encoded = core::encode_request(req);
    if (!encoded) return std::unexpected(CoreError::InvalidInput);
    core::HostHooks hooks = core::system_host_hooks();
    // One absolute deadline serves twice: the host's wait is raced against it, and the runtime
    // gets it to limit the guest's own execution.
    std::uint64_t deadline = hooks.now_ms() + timeout_ms;
    // The lambda moves the encoded request out, so it can start the call just once. If the
    // deadline wins the race, the pending call is dropped, and that stops the runtime.
    return core::await_reply<core::Reply>(hooks, deadline,
                                          [&] { return runtime.call_guest(std::move(*encoded), deadline); });
}

// The scripted tool chooses its behaviour by the payload's "script" member; n becomes the request
// id the reply must carry.
core::GuestCallResult script(WasmGuestRuntime& runtime, std::uint64_t n, Json payload,
                             std::uint64_t timeout_ms = 30'000) {
    return call(runtime, request(n, MessageKind::ActionInvoke, std::move(payload)), timeout_ms);
}

// "file.delete" is declared but is no permission, so a request for it has to be refused in spite
// of the declaration.
const std::vector<std::string> kDeclared = {"file.read", "storage.read", "file.delete"};

core::VerifiedArtifact scripted_artifact() {
    return testing::make_artifact(tool_bytes("scripted"), kDeclared);
}

// --- Loading --------------------------------------------------------------------------------------------

TEST(LoadGuest, ChecksRunInOrderWithTheirErrors) {
    // In these cases the verified records stay those of the good artifact while the package is
    // replaced, so the load has something to find a difference against.
    const auto echo = tool_bytes("echo");
    const auto good = testing::make_artifact(echo);
    auto manifest_json = common::write_compact(contract::manifest_to_value(good.manifest)).value();
    auto contract_json = common::write_compact(contract::contract_to_value(good.contract)).value();
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Manifest and contract are taken as raw text, which lets a case hand in JSON that does not
    // parse or whose members are in another order.
    auto with_files = [&](std::string manifest, std::string contract, std::vector<std::uint8_t> module) {
        core::VerifiedArtifact a = good;
        a.package = testing::make_zip({{"manifest.json", bytes(manifest)},
                                       {"contract.json", bytes(contract)},
                                       {"module.wasm", module},
                                       {"assets/icon.svg", bytes("<svg/>")}});
        return a;
    };
    Json other_manifest = contract::manifest_to_value(good.manifest);
    other_manifest["name"] = "Autre nom";
    // All known members still agree here. A comparison that looked up just the members it knows
    // would let the added one through.
    Json extra_manifest = contract::manifest_to_value(good.manifest);
    extra_manifest["extra"] = true;
    Json other_id = contract::manifest_to_value(good.manifest);
    other_id["id"] = "other-tool";
    Json other_contract = contract::contract_to_value(good.contract);
    other_contract["actions"][0]["timeout_ms"] = 1000;
    auto version2 = echo;
    // Bytes 4 to 7 of a module hold its version, low byte first. Changing byte 4 makes it version
    // 2 and leaves the rest a working module.
    version2[4] = 2;
    auto text = [](const Json& j) { return common::write_compact(j).value(); };
    // Members in another order: written by hand, not sorted.
    std::string reordered = "{\"version\":" + text(good.manifest.version) + "," + manifest_json.substr(1);
    // The version was put in front, so its old copy is cut out together with the comma before it,
    // which keeps the JSON valid. The search starts at 20, just past the 19 characters added in
    // front. If make_artifact's version changes, nothing is found and erase() throws.
    reordered.erase(reordered.find(",\"version\":\"1.2.3\"", 20),
                    std::string(",\"version\":\"1.2.3\"").size());

    // An empty expected value stands for a load that succeeds.
    struct Case {
        std::string name;
        core::VerifiedArtifact artifact;
        std::optional<CoreError::Kind> expected;
    };
    core::VerifiedArtifact not_zip = good;
    not_zip.package = bytes("not a zip archive at all");
    core::VerifiedArtifact no_module = good;
    no_module.package =
        testing::make_zip({{"manifest.json", bytes(manifest_json)}, {"contract.json", bytes(contract_json)}});

    // Two cases carry two faults at once: a bad module header and a manifest with another id. The
    // id alone gives IntegrityError, as a later case shows, so UnsupportedAbi proves which check
    // came first.
    const std::vector<Case> cases = {
        {"echo", good, std::nullopt},
        {"members reordered", with_files(reordered, contract_json, echo), std::nullopt},
        {"not an archive", not_zip, CoreError::IntegrityError},
        {"module missing", no_module, CoreError::IntegrityError},
        {"manifest not JSON", with_files("{", contract_json, echo), CoreError::IntegrityError},
        // The header is checked before any JSON comparison.
        {"7-byte module", with_files(text(other_id), contract_json, {0, 'a', 's', 'm', 1, 0, 0}),
         CoreError::UnsupportedAbi},
        {"version 2", with_files(text(other_id), contract_json, version2), CoreError::UnsupportedAbi},
        {"other id", with_files(text(other_id), contract_json, echo), CoreError::IntegrityError},
        {"other name", with_files(text(other_manifest), contract_json, echo), CoreError::IntegrityError},
        {"extra member", with_files(text(extra_manifest), contract_json, echo), CoreError::IntegrityError},
        {"other contract", with_files(manifest_json, text(other_contract), echo), CoreError::IntegrityError},
        // The interface check refuses these before the engine compiles anything.
        {"start function", with_files(manifest_json, contract_json, tool_bytes("start_loop")),
         CoreError::UnsupportedAbi},
        {"dispatch returns i32", with_files(manifest_json, contract_json, tool_bytes("dispatch_i32")),
         CoreError::UnsupportedAbi},
        {"memory without maximum", with_files(manifest_json, contract_json, tool_bytes("unbounded_memory")),
         CoreError::UnsupportedAbi},
    };
    for (const auto& c : cases) {
        auto started = start(c.artifact);
        if (c.expected) {
            ASSERT_FALSE(started) << c.name;
            EXPECT_EQ(started.error().kind(), *c.expected) << c.name << ": " << started.error().text();
        } else {
            EXPECT_TRUE(started) << c.name << ": " << started.error().text();
        }
    }
}

// The three functions a guest must export, with bodies that return constants. These modules are
// loaded and not called, so the values do not matter.
constexpr std::string_view kFunctions = R"(
  (func (export "nembra_alloc") (param i32) (result i32) i32.const 1024)
  (func (export "nembra_dealloc") (param i32 i32))
  (func (export "nembra_dispatch") (param i32 i32) (result i64) i64.const 0))";

// The head goes first because WebAssembly text demands that imports stand before the module's own
// functions.
std::string module_with(std::string_view head) {
    return "(module " + std::string(head) + std::string(kFunctions) + ")";
}

TEST(InstantiateGuest, EngineStepsOnShapesTheInterfaceCheckWouldRefuse) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> module;
        std::optional<CoreError::Kind> expected;
    };
    // A page is 64 KiB, so 1024 pages are exactly 64 MiB and 1025 are refused. The declared
    // maximum decides, as both modules start with one page. Imports and memories of the wrong
    // shape give UnsupportedAbi, while missing or wrongly typed functions show up later in the
    // load as GuestCrash. The looping start function does run here, since the interface check is
    // skipped, and the guest's limits end it as Timeout.
    const std::vector<Case> cases = {
        {"bounded memory of 1024 pages", wat(module_with(R"((memory (export "memory") 1 1024))")),
         std::nullopt},
        {"host import",
         wat(module_with(R"((import "nembra_v1" "host_enqueue" (func (param i32 i32) (result i32)))
                                           (memory (export "memory") 1 2))")),
         std::nullopt},
        {"second import",
         wat(module_with(R"((import "nembra_v1" "host_enqueue" (func (param i32 i32) (result i32)))
                                             (import "env" "other" (func))
                                             (memory (export "memory") 1 2))")),
         CoreError::UnsupportedAbi},
        {"imported memory", wat(module_with(R"((import "nembra_v1" "host_enqueue" (memory 1 2))
                                              (export "memory" (memory 0)))")),
         CoreError::UnsupportedAbi},
        {"1025 pages", wat(module_with(R"((memory (export "memory") 1 1025))")), CoreError::UnsupportedAbi},
        {"no maximum", wat(module_with(R"((memory (export "memory") 1))")), CoreError::UnsupportedAbi},
        {"shared", wat(module_with(R"((memory (export "memory") 1 2 shared))")), CoreError::UnsupportedAbi},
        {"64-bit", wat(module_with(R"((memory (export "memory") i64 1 2))")), CoreError::UnsupportedAbi},
        {"memory export is a global", wat(module_with(R"((global (export "memory") i32 (i32.const 0)))")),
         CoreError::UnsupportedAbi},
        {"dispatch returns i32", tool_bytes("dispatch_i32"), CoreError::GuestCrash},
        {"no nembra_dispatch", wat(R"((module (memory (export "memory") 1 2)
            (func (export "nembra_alloc") (param i32) (result i32) i32.const 1024)
            (func (export "nembra_dealloc") (param i32 i32))))"),
         CoreError::GuestCrash},
        {"dealloc with a result", wat(R"((module (memory (export "memory") 1 2)
            (func (export "nembra_alloc") (param i32) (result i32) i32.const 1024)
            (func (export "nembra_dealloc") (param i32 i32) (result i32) i32.const 0)
            (func (export "nembra_dispatch") (param i32 i32) (result i64) i64.const 0)))"),
         CoreError::GuestCrash},
        {"not a module", {0, 'a', 's', 'm', 1, 0, 0, 0, 0xff}, CoreError::GuestCrash},
        {"start function loops", tool_bytes("start_loop"), CoreError::Timeout},
    };
    for (const auto& c : cases) {
        auto started = start_raw(c.module);
        if (c.expected) {
            ASSERT_FALSE(started) << c.name;
            EXPECT_EQ(started.error().kind(), *c.expected) << c.name << ": " << started.error().text();
        } else {
            EXPECT_TRUE(started) << c.name << ": " << started.error().text();
        }
    }
}

TEST(InstantiateGuest, StoreLimiterMakesGrowthPast64MiBFailWithoutTrapping) {
    // This memory declares no maximum (the load refuses such a module), so only the store's limits stop it.
    auto engine = make_engine();
    ASSERT_TRUE(engine);
    auto store = make_guest_store(*engine);
    // The store is driven by hand in this test, so it must be given fuel and an epoch deadline
    // here; a module that has used up either of them traps.
    store.context().set_fuel(kGuestFuel).unwrap();
    store.context().set_epoch_deadline(kLoadEpochTicks);
    auto bytes = tool_bytes("unbounded_memory");
    auto module =
        wasmtime::Module::compile(*engine, wasmtime::Span<uint8_t>(bytes.data(), bytes.size())).unwrap();
    auto instance = wasmtime::Instance::create(store, module, {}).unwrap();
    auto dispatch = std::get<wasmtime::Func>(*instance.get(store, "nembra_dispatch"));
    auto packed = dispatch.call(store, {wasmtime::Val(0), wasmtime::Val(0)});
    ASSERT_TRUE(packed);
    // The answer at address 0 says the grow failed; a trap would have been an error.
    EXPECT_EQ(static_cast<std::uint64_t>(packed.ok()[0].i64()), 92u);
    auto memory = std::get<wasmtime::Memory>(*instance.get(store, "memory"));
    EXPECT_EQ(memory.size(store), 1u);
    // From one page, 1024 more would make 1025 and is refused; 1023 more gives the full 1024. The
    // refused attempt must leave the size as it was, or the second one would fail too.
    EXPECT_FALSE(memory.grow(store, 1024));
    EXPECT_TRUE(memory.grow(store, 1023));
}

TEST(InstantiateGuest, StoreAllowsOneInstanceOneTableOneMemoryAndTablesOf65536) {
    auto engine = make_engine();
    ASSERT_TRUE(engine);
    // The compile is unwrapped, so a module that does not compile is not mistaken for a refusal.
    // The cases judge the instantiation, where the store's limits apply.
    auto instantiate = [&](wasmtime::Store& store, std::string_view text) {
        auto bytes = wat(text);
        auto module =
            wasmtime::Module::compile(*engine, wasmtime::Span<uint8_t>(bytes.data(), bytes.size())).unwrap();
        return wasmtime::Instance::create(store, module, {});
    };
    struct Case {
        std::string name;
        std::string module;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"table of 65,536", "(module (table 65536 funcref))", true},
        {"table of 65,537", "(module (table 65537 funcref))", false},
        {"two tables", "(module (table 1 funcref) (table 1 funcref))", false},
        {"two memories", "(module (memory 1 1) (memory 1 1))", false},
    };
    for (const auto& c : cases) {
        // Each case needs its own store, because a store takes one instance and would refuse the
        // next module whatever its tables.
        auto store = make_guest_store(*engine);
        EXPECT_EQ(bool(instantiate(store, c.module)), c.accepted) << c.name;
    }

    // A second instance in the same store is refused.
    auto store = make_guest_store(*engine);
    store.context().set_fuel(kGuestFuel).unwrap();
    store.context().set_epoch_deadline(kLoadEpochTicks);
    // The table starts one element below the limit. table.grow returns the old size on success and
    // -1 on failure, and the function passes that on.
    auto grower = instantiate(store, R"((module (table 65535 funcref)
        (func (export "grow") (param i32) (result i32) ref.null func local.get 0 table.grow 0)))");
    ASSERT_TRUE(grower);
    EXPECT_FALSE(instantiate(store, "(module)"));

    // Growth past 65,536 elements fails in the module's own way (-1); it does not trap.
    auto grow = std::get<wasmtime::Func>(*grower.ok().get(store, "grow"));
    // 65,535 + 2 is 65,537, one above the limit. The failed growth changes nothing, so growing by
    // 1 afterwards still succeeds and returns the old size, 65,535.
    auto past = grow.call(store, {wasmtime::Val(2)});
    ASSERT_TRUE(past);
    EXPECT_EQ(past.ok()[0].i32(), -1);
    auto to_limit = grow.call(store, {wasmtime::Val(1)});
    ASSERT_TRUE(to_limit);
    EXPECT_EQ(to_limit.ok()[0].i32(), 65535);
}

// --- Calls ----------------------------------------------------------------------------------------------

TEST(CallGuest, EchoServesManyCallsInOrder) {
    auto runtime = start(testing::make_artifact(tool_bytes("echo")));
    ASSERT_TRUE(runtime) << runtime.error().text();
    auto init = call(**runtime, request(1, MessageKind::Init));
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_TRUE(init->ok);
    // The echo tool puts the request's kind and payload into its reply, so this shows that both
    // reached the module unchanged.
    EXPECT_EQ(init->data, Json::parse(R"({"kind":"init","payload":{}})"));
    auto render = call(**runtime, request(2, MessageKind::Render));
    ASSERT_TRUE(render);
    EXPECT_EQ((*render->data)["tree"]["type"], "column");
    Json event = {{"event_type", "click"}, {"node_key", "go"}, {"value", nullptr}};
    // Forty-seven further calls on the same runtime. Checking the id of each reply shows that
    // answers are not mixed up, and the null value has to survive the way there and back.
    for (std::uint64_t n = 3; n < 50; ++n) {
        auto reply = call(**runtime, request(n, MessageKind::UiEvent, event));
        ASSERT_TRUE(reply) << n;
        EXPECT_EQ(reply->request_id, core::request_id_for(n));
        EXPECT_EQ((*reply->data)["payload"], event);
    }
}

// A tick is 10 ms. The time left is divided by it and rounded down, but kept between 1 and 3000:
// 25 ms give 2 ticks, 1 ms gives 1, 29,999 ms give 2999, and 100,000 ms stop at 3000, which is 30
// seconds.
TEST(CallGuest, EpochTicksFollowTheTimeLeft) {
    EXPECT_EQ(call_epoch_ticks(1000, 1005), 1u);
    EXPECT_EQ(call_epoch_ticks(1000, 1001), 1u);
    EXPECT_EQ(call_epoch_ticks(1000, 1025), 2u);
    EXPECT_EQ(call_epoch_ticks(1000, 30'999), 2999u);
    EXPECT_EQ(call_epoch_ticks(1000, 31'000), 3000u);
    EXPECT_EQ(call_epoch_ticks(1000, 101'000), 3000u);
}

TEST(CallGuest, MemoryExchangeBoundaries) {
    struct Case {
        std::string name;
        std::vector<Json> steps; // payloads sent in order on one runtime; the last one is judged
        std::optional<CoreError::Kind> expected;
    };
    auto s = [](std::string_view name) { return Json{{"script", name}}; };
    // Such a step changes where the tool's allocator places the requests that follow, so its
    // effect shows in the next step and not in its own.
    auto alloc = [](std::string_view mode) { return Json{{"script", "set_alloc"}, {"mode", mode}}; };
    // The error tells which side of the exchange was wrong. A place for the request outside memory
    // is InvalidInput; a reply with a bad place, size or content is InvalidReply; a sound reply
    // with another id is CorrelationError. Ranges that merely touch are accepted, so a reply may
    // begin right where the request ends. 1,048,577 is one byte more than 1 MiB.
    const std::vector<Case> cases = {
        {"reply right after the request", {s("after")}, std::nullopt},
        {"reply ending where the request starts", {s("before")}, std::nullopt},
        {"request ending at the end of memory", {alloc("end"), s("echo")}, std::nullopt},
        {"request one byte past the end", {alloc("past_end"), s("echo")}, CoreError::InvalidInput},
        {"request address wraps", {alloc("wrap"), s("echo")}, CoreError::InvalidInput},
        {"empty reply", {s("empty")}, CoreError::InvalidReply},
        {"reply of 1,048,577 bytes", {s("huge")}, CoreError::InvalidReply},
        {"reply outside memory", {s("oob")}, CoreError::InvalidReply},
        {"reply starting inside the request", {s("overlap")}, CoreError::InvalidReply},
        {"reply containing the request", {s("contain")}, CoreError::InvalidReply},
        {"reply not JSON", {s("bad_json")}, CoreError::InvalidReply},
        {"refusal without error", {s("ok_false_bare")}, CoreError::InvalidReply},
        {"reply to another request", {s("wrong_id")}, CoreError::CorrelationError},
    };
    for (const auto& c : cases) {
        // A runtime does not recover from a failed call, so each case starts its own.
        auto runtime = start(scripted_artifact());
        ASSERT_TRUE(runtime);
        // Starts as an error so that a case without steps could not pass as a success.
        core::GuestCallResult last = std::unexpected(CoreError::Engine);
        std::uint64_t n = 1;
        for (const auto& payload : c.steps)
            last = script(**runtime, n++, payload);
        if (c.expected) {
            ASSERT_FALSE(last) << c.name;
            EXPECT_EQ(last.error().kind(), *c.expected) << c.name << ": " << last.error().text();
            // A runtime stops for good after its first failed call.
            auto next = script(**runtime, n, s("echo"));
            ASSERT_FALSE(next) << c.name;
            EXPECT_EQ(next.error().kind(), CoreError::GuestCrash) << c.name;
            EXPECT_TRUE((*runtime)->stopped()) << c.name;
        } else {
            ASSERT_TRUE(last) << c.name << ": " << last.error().text();
            EXPECT_TRUE(last->ok) << c.name;
        }
    }
}

TEST(CallGuest, TimeoutsAndCrashesAreToldApart) {
    struct Case {
        std::string name;
        Json payload;
        std::uint64_t timeout_ms;
        CoreError::Kind expected;
    };
    // The first two cases stop for different reasons: the loop meets its 200 ms deadline, while
    // the burning script has 30 seconds and runs out of fuel first. Both count as Timeout. Faults
    // in the module itself count as GuestCrash.
    const std::vector<Case> cases = {
        {"endless loop", {{"script", "loop"}}, 200, CoreError::Timeout},
        {"fuel burnt", {{"script", "burn"}}, 30'000, CoreError::Timeout},
        {"unreachable", {{"script", "unreachable"}}, 30'000, CoreError::GuestCrash},
        {"out-of-bounds load", {{"script", "oob_read"}}, 30'000, CoreError::GuestCrash},
        {"stack exhausted", {{"script", "recurse"}}, 30'000, CoreError::GuestCrash},
    };
    for (const auto& c : cases) {
        auto runtime = start(scripted_artifact());
        ASSERT_TRUE(runtime);
        auto begin = std::chrono::steady_clock::now();
        auto reply = script(**runtime, 1, c.payload, c.timeout_ms);
        auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind(), c.expected) << c.name << ": " << reply.error().text();
        // Fuel runs out long before the 30 s epoch deadline.
        if (c.name == "fuel burnt") {
            // A fuel stop and a deadline stop give the same error kind, so just the time taken
            // shows that the fuel ended the call.
            EXPECT_LT(took, std::chrono::seconds(20));
        }
        auto next = script(**runtime, 2, {{"script", "echo"}});
        ASSERT_FALSE(next);
        // Whatever ended the first call, later ones get GuestCrash, so the cause is reported once.
        EXPECT_EQ(next.error().kind(), CoreError::GuestCrash) << c.name;
    }
}

// A reply with ok false and an error object is a complete answer, so the call succeeds and the
// runtime keeps serving. The bare refusal in MemoryExchangeBoundaries, which has no error object,
// is InvalidReply and ends the runtime.
TEST(CallGuest, RefusalIsAReplyNotAnError) {
    auto runtime = start(scripted_artifact());
    ASSERT_TRUE(runtime);
    auto reply = script(**runtime, 1, {{"script", "ok_false"}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_FALSE(reply->ok);
    ASSERT_TRUE(reply->error);
    EXPECT_EQ(reply->error->code, "BROKEN");
    // The quotes have to be escaped in the reply's JSON and come out plain here.
    EXPECT_EQ(reply->error->message, "it \"broke\"");
    EXPECT_TRUE(script(**runtime, 2, {{"script", "echo"}})); // still serving
}

TEST(CallGuest, FuelIsSetForEachCallNotAdded) {
    auto runtime = start(scripted_artifact());
    ASSERT_TRUE(runtime);
    // 6,000,000 rounds use well over half of one call's 100,000,000 units (about 10,500,000 rounds fit): a
    // budget that is not renewed runs out on the second call.
    for (std::uint64_t n = 1; n <= 3; ++n) {
        auto reply = script(**runtime, n, {{"script", "burn"}, {"n", 6'000'000}});
        ASSERT_TRUE(reply) << n << ": " << reply.error().text();
    }
    // Had the fuel been added rather than set, the leftovers would now cover twice the budget.
    auto too_much = script(**runtime, 9, {{"script", "burn"}, {"n", 20'000'000}});
    // A round costs about 9.5 units, so the three calls each left some 43 million. Added up with a
    // fresh 100 million that would be about 229 million, enough for the 190 million these rounds
    // need. With the fuel set anew there are just 100 million.
    ASSERT_FALSE(too_much);
    EXPECT_EQ(too_much.error().kind(), CoreError::Timeout);
}

// call_guest() is used directly because the call() helper always sets a deadline in the future.
// The time-out is reported, yet nothing reached the worker, so the runtime stays usable, unlike
// after a time-out in the guest.
TEST(CallGuest, DeadlineAlreadyPassedSendsNothing) {
    auto runtime = start(scripted_artifact());
    ASSERT_TRUE(runtime);
    auto pending = (*runtime)->call_guest(testing::encoded(1), testing::now_ms() - 1);
    auto reply = block_on(*pending);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), CoreError::Timeout);
    // Dropping a call that is still running stops the runtime. This one already has its answer, so
    // dropping it must change nothing.
    pending.reset();
    EXPECT_FALSE((*runtime)->stopped());
    EXPECT_TRUE(script(**runtime, 2, {{"script", "echo"}}));
}

// A deadline that passes while the call waits in the channel differs from one that had passed
// before sending: the call has already been handed over, and the worker ends when it reaches it.
TEST(CallGuest, CallsAreServedInArrivalOrderAndAStaleOneEndsTheWorker) {
    auto queue = std::make_shared<GuestQueue>();
    auto runtime = start(queue, scripted_artifact());
    ASSERT_TRUE(runtime);
    // The first call holds the worker until the test lets its gate request go.
    auto first = (*runtime)->call_guest(testing::encoded(1, MessageKind::ActionInvoke, {{"script", "gate"}}),
                                        testing::now_ms() + 30'000);
    // The request appears once the guest is running, so popping it tells the test that the worker
    // is busy and the next call will have to wait.
    std::optional<CapabilityRequest> gate;
    while (!(gate = queue->pop_capability_request()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sent while the first call runs; its deadline passes while it waits in the channel. The margin is
    // seconds so that the call is surely sent before its deadline, however late this thread is scheduled.
    const auto second_deadline = testing::now_ms() + 2'000;
    auto second = (*runtime)->call_guest(testing::encoded(2), second_deadline);
    // Runs until the clock is strictly past the deadline; at the exact millisecond the call might
    // still count as being in time.
    while (testing::now_ms() <= second_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue->remove_pending_request(gate->request_id);
    auto first_reply = block_on(*first);
    // The first call has its own 30-second deadline, so the stale one behind it does not harm its
    // answer.
    ASSERT_TRUE(first_reply) << first_reply.error().text();
    auto second_reply = block_on(*second);
    ASSERT_FALSE(second_reply);
    EXPECT_EQ(second_reply.error().kind(), CoreError::Timeout);
    auto third = script(**runtime, 3, {{"script", "echo"}});
    ASSERT_FALSE(third);
    // The worker ended at the second call, so the third finds a stopped runtime although its own
    // deadline is far off.
    EXPECT_EQ(third.error().kind(), CoreError::GuestCrash);
}

TEST(CallGuest, RequestThatCannotBeEncodedNeverReachesTheRuntime) {
    // A guest call takes only an encoded request: a bad identifier or an oversized payload stops at the
    // encoding (the dispatcher answers InvalidInput), and the runtime serves on.
    auto runtime = start(scripted_artifact());
    ASSERT_TRUE(runtime);
    auto bad = request(1);
    bad.request_id = "not-an-id";
    auto bad_encoding = core::encode_request(bad);
    ASSERT_FALSE(bad_encoding);
    EXPECT_EQ(bad_encoding.error().kind, core::ProtocolError::Invalid);
    // The text alone is 1 MiB, and the JSON around it makes the encoded request longer still.
    auto oversized = core::encode_request(
        request(2, MessageKind::ActionInvoke, {{"script", "echo"}, {"text", std::string(1'048'576, 'x')}}));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().kind, core::ProtocolError::TooLarge);
    EXPECT_TRUE(script(**runtime, 3, {{"script", "echo"}}));
}

TEST(ClassifyEngineError, OnlyEpochAndFuelTrapsAreTimeouts) {
    struct Case {
        wasmtime::Trap trap;
        CoreError::Kind expected;
    };
    // The trap's code decides and not its message, so a trap that carries no code counts as a
    // crash.
    Case cases[] = {
        {wasmtime::Trap(WASMTIME_TRAP_CODE_INTERRUPT), CoreError::Timeout},
        {wasmtime::Trap(WASMTIME_TRAP_CODE_OUT_OF_FUEL), CoreError::Timeout},
        {wasmtime::Trap(WASMTIME_TRAP_CODE_UNREACHABLE_CODE_REACHED), CoreError::GuestCrash},
        {wasmtime::Trap(WASMTIME_TRAP_CODE_STACK_OVERFLOW), CoreError::GuestCrash},
        {wasmtime::Trap("a trap without a code"), CoreError::GuestCrash},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_engine_error(c.trap).kind(), c.expected) << c.trap.message();
}

// A growth refused by the limit is the module's to handle: it sees -1, replies normally and goes
// on serving. 1000 more pages still fit under 1024; 100 on top of them do not.
TEST(CallGuest, MemoryGrowthStopsAt64MiB) {
    auto runtime = start(scripted_artifact());
    ASSERT_TRUE(runtime);
    auto grown = script(**runtime, 1, {{"script", "grow"}, {"pages", 1000}});
    ASSERT_TRUE(grown);
    EXPECT_NE((*grown->data)["grow"], -1);
    auto refused = script(**runtime, 2, {{"script", "grow"}, {"pages", 100}});
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ((*refused->data)["grow"], -1);
    EXPECT_LE((*refused->data)["pages"].get<int>(), 1024);
    EXPECT_TRUE(script(**runtime, 3, {{"script", "echo"}}));
}

// --- Capability requests through the import ---------------------------------------------------------------

TEST(HostImport, QueuesAtMost128RequestsFromAModule) {
    auto queue = std::make_shared<GuestQueue>();
    auto runtime = start(queue, scripted_artifact());
    ASSERT_TRUE(runtime);
    auto reply = script(**runtime, 1, {{"script", "caps"}, {"n", 129}});
    ASSERT_TRUE(reply) << reply.error().text();
    // The module itself counts the import's answers: the first 128 requests are taken and the
    // 129th is refused, without ending the call.
    EXPECT_EQ(*reply->data, Json::parse(R"({"accepted":128,"refused":1})"));
    std::vector<std::string> ids;
    // Popping gives the requests in the order the module made them, which the checks of the first
    // and last id rely on.
    while (auto popped = queue->pop_capability_request()) {
        EXPECT_EQ(popped->capability, "file.read");
        ids.push_back(popped->request_id);
    }
    ASSERT_EQ(ids.size(), 128u);
    EXPECT_EQ(ids.front(), core::request_id_for(1));
    EXPECT_EQ(ids.back(), core::request_id_for(128));
    // Popped but not answered: still counted.
    auto more = script(**runtime, 2, {{"script", "caps"}, {"n", 1}, {"start", 500}});
    ASSERT_TRUE(more);
    // Id 500 has not been used before, so it is the limit that refuses it and not a repeated id.
    EXPECT_EQ((*more->data)["refused"], 1);
    // One answer leaves 127 outstanding, so the same request now fits. Its earlier refusal did not
    // reserve the id.
    queue->remove_pending_request(core::request_id_for(7));
    more = script(**runtime, 3, {{"script", "caps"}, {"n", 1}, {"start", 500}});
    ASSERT_TRUE(more);
    EXPECT_EQ((*more->data)["accepted"], 1);

    auto undeclared =
        script(**runtime, 4, {{"script", "caps"}, {"n", 1}, {"start", 600}, {"cap", "file.pick"}});
    ASSERT_TRUE(undeclared);
    EXPECT_EQ((*undeclared->data)["refused"], 1);
    auto not_permission =
        script(**runtime, 5, {{"script", "caps"}, {"n", 1}, {"start", 601}, {"cap", "file.delete"}});
    ASSERT_TRUE(not_permission);
    EXPECT_EQ((*not_permission->data)["refused"], 1);
}

TEST(HostImport, ReadsOnlyInsideTheModulesMemory) {
    auto runtime = start(scripted_artifact());
    ASSERT_TRUE(runtime);
    Json req = Json::parse(
        R"({"request_id":"00000000-0000-4000-8000-0000000000c1","capability":"file.read","payload":{}})");
    struct Case {
        std::string name;
        Json extra;
        int expected;
    };
    const std::vector<Case> cases = {
        {"ends at the end of memory", {{"at_end", 1}}, 0},
        {"one byte past the end", {{"at_end", 1}, {"extra", 1}}, -1},
        {"length 0", {{"length", 0}}, -1},
        {"length 1,048,577", {{"length", 1'048'577}}, -1},
    };
    std::uint64_t n = 1;
    for (const auto& c : cases) {
        Json payload = {{"script", "enqueue"}, {"request", req}};
        // Lays the case's extra members over the common payload, so a case lists just what
        // differs.
        payload.update(c.extra);
        auto reply = script(**runtime, n++, payload);
        // A refused request comes back to the module as -1 and does not trap, so the call succeeds
        // and the result can be read from its reply.
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
        EXPECT_EQ((*reply->data)["result"], c.expected) << c.name;
    }
}

// --- Cancellation, generations and threads
// ------------------------------------------------------------------

TEST(CancelRuntime, StopsAnEndlessLoopAtItsNextEpochCheck) {
    // Taken before the runtime starts; both later comparisons, with the two threads running and
    // with them gone, are made against it.
    std::size_t before = testing::thread_count();
    auto queue = std::make_shared<GuestQueue>();
    auto runtime = start(queue, scripted_artifact());
    ASSERT_TRUE(runtime);
    EXPECT_EQ(testing::settled_thread_count(before + 2), before + 2); // worker and ticker
    // The script() helper would block until the call ends, so the call is started directly and
    // left pending while the test shuts the runtime down.
    auto pending = (*runtime)->call_guest(
        testing::encoded(1, MessageKind::ActionInvoke, {{"script", "loop"}, {"announce", 1}}),
        testing::now_ms() + 30'000);
    // The module queues one request before it starts looping.
    while (queue->state().pending == 0)
        std::this_thread::yield();

    // The clock starts once the announced request has been seen, so the guest was already running
    // and the start of the call is not measured.
    auto begin = std::chrono::steady_clock::now();
    (*runtime)->shutdown();
    auto took = std::chrono::steady_clock::now() - begin;
    std::printf("shutdown of a looping guest took %.2f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    // About one 10 ms tick on a quiet machine; the bound only guards against waiting for the 30 s deadline,
    // with seconds to spare for a loaded one.
    EXPECT_LT(took, std::chrono::seconds(10));

    // The call interrupted by the shutdown still gets an answer, even when it is read after the
    // worker has gone. It is a Timeout because an epoch interrupt counts as one.
    auto reply = block_on(*pending);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), CoreError::Timeout);
    auto state = queue->state();
    // Shutdown closes the queue and forgets the announced request, though the host never popped
    // it.
    EXPECT_FALSE(state.open);
    EXPECT_EQ(state.pending, 0u);
    EXPECT_EQ(state.outstanding, 0u);
    EXPECT_EQ(testing::settled_thread_count(before), before);
    // Destroying a runtime that was already shut down has nothing left to stop or join.
    runtime->reset();
    EXPECT_EQ(testing::settled_thread_count(before), before);
}

TEST(CancelRuntime, AbandonedCallCancelsWithoutJoining) {
    auto queue = std::make_shared<GuestQueue>();
    auto runtime = start(queue, scripted_artifact());
    ASSERT_TRUE(runtime);
    // The deadline is 30 seconds away, so within this test it is the dropped call that ends the
    // loop and not the time limit.
    auto pending = (*runtime)->call_guest(
        testing::encoded(1, MessageKind::ActionInvoke, {{"script", "loop"}, {"announce", 1}}),
        testing::now_ms() + 30'000);
    while (queue->state().pending == 0)
        std::this_thread::yield();
    // The host stops waiting: dropping the call stops the runtime at once, without joining its threads.
    pending.reset();
    EXPECT_TRUE((*runtime)->stopped());
    EXPECT_TRUE(queue->state().open); // only the runtime's own cancel closes the queue
    auto next = script(**runtime, 2, {{"script", "echo"}});
    ASSERT_FALSE(next);
    // After an abandoned call the runtime is as final as after a crash; the host has to start
    // another one.
    EXPECT_EQ(next.error().kind(), CoreError::GuestCrash);
}

TEST(CancelRuntime, HostDeadlineEndsTheCall) {
    auto runtime = start(scripted_artifact());
    ASSERT_TRUE(runtime);
    // The host's wait and the guest's own epoch limit both end at this deadline. Either may come
    // first, and both give Timeout, so the test does not depend on which one wins.
    auto reply = script(**runtime, 1, {{"script", "loop"}}, 50);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), CoreError::Timeout);
    auto next = script(**runtime, 2, {{"script", "echo"}});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind(), CoreError::GuestCrash);
}

// Two runtimes share one queue here. The second start resets it to generation 2, and from then on
// whatever the first runtime does to it is ignored.
TEST(CancelRuntime, NewerGenerationIsLeftAlone) {
    auto queue = std::make_shared<GuestQueue>();
    auto old_runtime = start(queue, scripted_artifact());
    ASSERT_TRUE(old_runtime);
    EXPECT_EQ((*old_runtime)->generation(), 1u);
    auto new_runtime = start(queue, scripted_artifact());
    ASSERT_TRUE(new_runtime);
    EXPECT_EQ((*new_runtime)->generation(), 2u);

    // The old module's import is bound to generation 1 and is refused now.
    auto stale = script(**old_runtime, 1, {{"script", "caps"}, {"n", 1}});
    // The refusal happens inside the import, so the old runtime still answers its call normally
    // and reports one refused request.
    ASSERT_TRUE(stale);
    EXPECT_EQ((*stale->data)["refused"], 1);
    auto fresh = script(**new_runtime, 2, {{"script", "caps"}, {"n", 1}});
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh->data)["accepted"], 1);

    // Destroying the old runtime cancels generation 1. The queue is at 2, so it stays open and
    // keeps the request just accepted.
    old_runtime->reset();
    auto state = queue->state();
    EXPECT_TRUE(state.open);
    EXPECT_EQ(state.generation, 2u);
    EXPECT_EQ(state.pending, 1u);
    new_runtime->reset();
    // The new runtime owns the current generation, so its end does close the queue.
    EXPECT_FALSE(queue->state().open);
}

// A load that the test holds: the worker enters it and stays there until the test opens it. A runtime that
// waited for its worker would wait here too, until the watchdog gives up and marks the gate.
class LoadGate {
public:
    // Runs on the worker. It announces its arrival first and then waits up to 30 seconds, so a
    // test that fails to open the gate cannot hang the worker for good. The result is an error on
    // both ways out, because no guest is built here.
    std::expected<std::unique_ptr<LoadedGuest>, CoreError> hold() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        // The predicate is checked before waiting, so an open() that came earlier is not missed.
        // wait_for() returns false just when the time is up and the gate is still closed.
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; })) watchdog_fired_ = true;
        return std::unexpected(CoreError::GuestCrash);
    }
    // Has no time limit of its own, so call it after a start whose loader enters the gate. It
    // works whether the worker arrives before or after the call.
    void wait_entered() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return entered_; });
    }
    // The gate stays open afterwards; a later hold() passes straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool watchdog_fired() {
        std::lock_guard lock(mutex_);
        return watchdog_fired_;
    }

private:
    // Guards the three flags below, which the worker and the test thread both use.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
    bool watchdog_fired_ = false;
};

// The loader shares ownership of the gate, because the worker may still be inside it after the
// pending start is gone.
std::unique_ptr<core::Pending<core::StartResult>> gated_start(std::shared_ptr<GuestQueue> queue,
                                                              std::shared_ptr<LoadGate> gate) {
    return start_runtime_with(std::move(queue),
                              [gate](wasmtime::Engine&, std::shared_ptr<GuestQueue>, std::uint64_t,
                                     const AbandonedCheck&) { return gate->hold(); });
}

TEST(CancelRuntime, AbandonedStartReturnsWhileTheLoadStillRuns) {
    std::size_t before = testing::thread_count();
    auto queue = std::make_shared<GuestQueue>();
    auto gate = std::make_shared<LoadGate>();
    auto pending = gated_start(queue, gate);
    gate->wait_entered();
    // The worker is inside the gate and nobody has opened it. A drop that joined the worker would
    // block here until the 30-second watchdog fired, and the next check would show it.
    pending.reset();
    EXPECT_FALSE(gate->watchdog_fired()) << "the abandoned start waited for its load";
    // Giving up a start closes the queue at once, while the load is still held. An abandoned call,
    // by contrast, leaves the queue open.
    EXPECT_FALSE(queue->state().open);
    // The worker ends by itself once its load does.
    gate->open();
    EXPECT_EQ(testing::settled_thread_count(before), before);
    EXPECT_FALSE(gate->watchdog_fired());
}

// A load whose start was given up skips the instantiation after its compile: the module's start function
// (an endless loop here, which would run until its fuel ran out) never runs.
TEST(CancelRuntime, AbandonedLoadDoesNotInstantiate) {
    std::size_t before = testing::thread_count();
    auto gate = std::make_shared<LoadGate>();
    // Dropping the start also drops the way its result would come back, so the worker hands the
    // load's outcome out through this promise.
    auto outcome = std::make_shared<std::promise<CoreError::Kind>>();
    auto loaded = outcome->get_future();
    auto pending = start_runtime_with(
        std::make_shared<GuestQueue>(), [gate, outcome, module = tool_bytes("start_loop")](
                                            wasmtime::Engine& engine, std::shared_ptr<GuestQueue> q,
                                            std::uint64_t g, const AbandonedCheck& abandoned) {
            (void)gate->hold();
            // hold() served just as a pause and its result is ignored. By now the start has been
            // dropped, so the check passed in as abandoned stops the load before the module's
            // start function can run.
            auto guest = instantiate_guest(engine, module, ImportBinding{{}, std::move(q), g}, abandoned);
            // A guest that was built after all is reported as Engine, a kind the check below does
            // not accept.
            outcome->set_value(guest ? CoreError::Engine : guest.error().kind());
            return guest;
        });
    // The order matters: the start is dropped while the worker is held, and the gate opens after
    // that, so the load goes on knowing it was abandoned.
    gate->wait_entered();
    pending.reset();
    gate->open();
    // GuestCrash is the mark of the skipped instantiation. Had the start function run, the same
    // module would have given Timeout, as it does in the InstantiateGuest cases.
    EXPECT_EQ(loaded.get(), CoreError::GuestCrash);
    EXPECT_EQ(testing::settled_thread_count(before), before);
}

// The core's start under a clock that reaches the deadline as soon as the core sleeps: the load is still
// held, and the start ends as a time-out without waiting for it.
TEST(CancelRuntime, LoadPastTheStartDeadlineEndsAsTimeout) {
    // Starts a load that stays in the gate and returns once the worker is inside it, so the
    // deadline surely passes during a load and not before one.
    struct GatedStarter final : core::GuestStarter {
        std::shared_ptr<LoadGate> gate = std::make_shared<LoadGate>();
        std::unique_ptr<core::Pending<core::StartResult>>
        start_runtime(std::shared_ptr<const core::VerifiedArtifact>) override {
            auto pending = gated_start(std::make_shared<GuestQueue>(), gate);
            gate->wait_entered();
            return pending;
        }
    };
    std::size_t before = testing::thread_count();
    auto starter = std::make_shared<GatedStarter>();
    // The hooks refer to this variable, so it is declared before the core and outlives it.
    std::uint64_t now = 1'000'000;
    core::HostHooks hooks{
        .now_ms = [&now] { return now; },
        .sleep_until_deadline = [&now](std::uint64_t deadline) -> std::unique_ptr<core::Pending<core::Done>> {
            // Sleeping moves the clock to the deadline and completes at once, so the test reaches
            // the time-out without real waiting.
            now = deadline;
            return std::make_unique<core::Ready<core::Done>>(core::Done{});
        },
    };
    core::Core core(hooks, starter);
    // The echo module is not loaded at all, as the gate takes the place of the load.
    auto started = core::start_instance(core, testing::make_artifact(tool_bytes("echo")));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), CoreError::Timeout);
    EXPECT_FALSE(starter->gate->watchdog_fired()) << "the start waited for its load";
    // The time-out did not end the held worker. It has to be let go here before the thread count
    // can return to the baseline.
    starter->gate->open();
    EXPECT_EQ(testing::settled_thread_count(before), before);
}

// Each path runs in a block of its own, so its runtime or pending start is destroyed before the
// threads are counted again.
TEST(CancelRuntime, NoThreadOutlivesAnyPath) {
    std::size_t before = testing::thread_count();
    {
        auto failed = start(testing::make_artifact(tool_bytes("dispatch_i32")));
        EXPECT_FALSE(failed);
    }
    EXPECT_EQ(testing::settled_thread_count(before), before);
    {
        // A start abandoned while the start function loops.
        auto pending = start_runtime_with(
            std::make_shared<GuestQueue>(), [](wasmtime::Engine& engine, std::shared_ptr<GuestQueue> q,
                                               std::uint64_t g, const AbandonedCheck& abandoned) {
                return instantiate_guest(engine, tool_bytes("start_loop"), ImportBinding{{}, std::move(q), g},
                                         abandoned);
            });
        // A single poll without waiting shows that the start is still under way; the end of the
        // block then abandons it.
        auto waker = std::make_shared<core::Waker>();
        EXPECT_FALSE(pending->poll(waker));
    }
    EXPECT_EQ(testing::settled_thread_count(before), before);
    {
        // A worker that fails without reporting its load.
        auto pending = start_runtime_with(
            std::make_shared<GuestQueue>(),
            [](wasmtime::Engine&, std::shared_ptr<GuestQueue>, std::uint64_t,
               const AbandonedCheck&) -> std::expected<std::unique_ptr<LoadedGuest>, CoreError> {
                throw std::runtime_error("worker failed");
            });
        // An exception in the loader must not bring the process down or leave the caller waiting:
        // the start completes with GuestCrash.
        auto result = block_on(*pending);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), CoreError::GuestCrash);
    }
    EXPECT_EQ(testing::settled_thread_count(before), before);
    {
        // The crash already ended the guest's service, but the threads still have to be collected,
        // which the first shutdown does.
        auto crashed = start(scripted_artifact());
        ASSERT_TRUE(crashed);
        EXPECT_FALSE(script(**crashed, 1, {{"script", "unreachable"}}));
        (*crashed)->shutdown();
        (*crashed)->shutdown(); // a second shutdown does nothing
    }
    EXPECT_EQ(testing::settled_thread_count(before), before);
}

} // namespace
} // namespace nembra::runtime
