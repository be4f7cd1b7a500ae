// The core's own cost per request: one dispatch round trip through an in-process guest that does what
// a real guest call does with the bytes (encode, deliver, decode, correlate), without WebAssembly.
#include <benchmark/benchmark.h>

#include "core/dispatcher.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"

namespace nembra::core {
namespace {

// The tool: answers with {"echo": payload} written as bytes.
std::string tool_answer(std::string_view request_bytes) {
    // The result is used unchecked: the bytes come from the request encoder, so they parse and
    // carry both "payload" and "request_id".
    auto doc = common::parse_strict(request_bytes);
    Json data = {{"echo", doc->at("payload")}};
    // The request's own id is copied into the reply, because call_guest compares the two and turns
    // a difference into CorrelationError.
    Reply reply{1, doc->at("request_id").get<std::string>(), true, std::move(data), std::nullopt};
    return encode_reply(reply).value();
}

// Does all its work inside call_guest and hands back a result that is already there. It keeps no
// state between calls, so one object can serve any number of requests.
class InProcessRuntime final : public GuestRuntime {
public:
    std::unique_ptr<Pending<GuestCallResult>> call_guest(EncodedRequest request, std::uint64_t) override {
        // InvalidReply stands unless the reply decodes. A decoded reply with another request id
        // becomes CorrelationError, and only a matching one is moved into the result.
        GuestCallResult result = std::unexpected(CoreError::InvalidReply);
        auto reply = decode_reply(tool_answer(request.bytes()));
        if (reply && reply->request_id != request.request_id())
            result = std::unexpected(CoreError::CorrelationError);
        else if (reply)
            result = std::move(*reply);
        return std::make_unique<Ready<GuestCallResult>>(std::move(result));
    }
    std::expected<void, CoreError> shutdown() override { return {}; }
    std::shared_ptr<GuestQueue> guest_queue() const override { return nullptr; }
};

// Ignores the artifact it is given and returns a new in-process runtime at once, so the artifact's
// module is never looked at here.
class InProcessStarter final : public GuestStarter {
public:
    std::unique_ptr<Pending<StartResult>> start_runtime(std::shared_ptr<const VerifiedArtifact>) override {
        return std::make_unique<Ready<StartResult>>(std::make_unique<InProcessRuntime>());
    }
};

// The sleep is never polled when the guest answers at once, so no timer thread is involved.
HostHooks hooks() {
    HostHooks h = system_host_hooks();
    return h;
}

// The tool sends this payload back under "echo", so its size counts in both directions.
Json ui_event() {
    return {{"node_key", "submit"}, {"event_type", "click"}, {"value", "hello"}};
}

// Calls dispatch_request directly on a local runtime, without starting an instance or using the
// action path. Building the request is inside the loop and is part of the time.
void BM_DispatchRoundTrip(benchmark::State& state) {
    Core core{hooks(), std::make_shared<InProcessStarter>()};
    InProcessRuntime runtime;
    for (auto _ : state) {
        auto request = new_request(core.next_id, MessageKind::UiEvent, ui_event());
        auto reply = dispatch_request(core, runtime, *request, 30'000);
        benchmark::DoNotOptimize(reply);
        if (!reply) state.SkipWithError("dispatch failed");
    }
}
BENCHMARK(BM_DispatchRoundTrip);

// Filled in by hand, with no package behind it. The action has to agree with its users: the id
// "echo" and the "text" argument match the call in BM_RunActionRoundTrip.
VerifiedArtifact artifact() {
    VerifiedArtifact a;
    a.manifest.id = "bench-tool";
    a.manifest.version = "1.0.0";
    a.manifest.abi_version = "1.0";
    contract::Action action;
    action.id = "echo";
    action.input_schema = Json::parse(
        R"({"type":"object","required":["text"],"properties":{"text":{"type":"string","maxLength":1000}}})");
    // tool_answer wraps its data in "echo", the one key required here.
    action.output_schema = Json::parse(R"({"type":"object","required":["echo"]})");
    action.timeout_ms = 5000;
    a.contract.actions.push_back(action);
    return a;
}

// invoke_action + process_next_request: queueing, both schema compilations and checks, dispatch.
void BM_RunActionRoundTrip(benchmark::State& state) {
    // One instance is started and initialised before the loop and serves every iteration, so the
    // figure holds the action path alone.
    Core core{hooks(), std::make_shared<InProcessStarter>()};
    auto n = start_instance(core, artifact()).value();
    if (!initialize_instance(core, n)) state.SkipWithError("init failed");
    for (auto _ : state) {
        auto reply = run_action(core, n, "echo", Json{{"text", "hello"}});
        benchmark::DoNotOptimize(reply);
        if (!reply) state.SkipWithError("action failed");
    }
}
BENCHMARK(BM_RunActionRoundTrip);

// Codec cost alone on a large payload.
void BM_EncodeDecode(benchmark::State& state) {
    std::uint64_t counter = 0;
    Json payload = {{"text", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
    auto request = new_request(counter, MessageKind::Render, payload).value();
    // The answer is made once in advance, which keeps the tool's own parsing and encoding out of
    // the loop.
    std::string answer = tool_answer(encode_request(request).value().bytes());
    for (auto _ : state) {
        auto bytes = encode_request(request);
        auto reply = decode_reply(answer);
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(reply);
    }
    // The text passes through the codec twice per iteration, once encoded in the request and once
    // decoded from the reply. The JSON around it is not counted.
    state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
// Text sizes of 64, 65,536 and 921,600 bytes separate the fixed cost per message from the cost per
// byte.
BENCHMARK(BM_EncodeDecode)->Arg(64)->Arg(64 << 10)->Arg(900 << 10);

} // namespace
} // namespace nembra::core
