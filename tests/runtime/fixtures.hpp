// Shared helpers of the runtime tests: built test tools, packages made at test time, waiting for a
// pending operation, and counting the process's threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/artifact.hpp"
#include "core/async.hpp"
#include "core/protocol.hpp"

namespace nembra::runtime::testing {

// Bytes of a built tool or WAT fixture ("echo", "scripted", "start_loop", ...).
std::vector<std::uint8_t> tool_bytes(std::string_view name);

// A ZIP archive of stored entries, in the order given.
std::vector<std::uint8_t>
make_zip(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files);

// A manifest and contract for tool `id`, declaring `permissions`.
core::VerifiedArtifact make_artifact(std::vector<std::uint8_t> module,
                                     std::vector<std::string> permissions = {});
// The package bytes of an artifact as the runtime reads them: manifest.json and contract.json written
// from the records, module.wasm, an icon.
std::vector<std::uint8_t> package_for(const core::VerifiedArtifact& artifact,
                                      const std::vector<std::uint8_t>& module);

// Request {v 1, "00000000-0000-4000-8000-" + 12 hex digits of n, kind, payload}.
core::ToolRequest request(std::uint64_t n, core::MessageKind kind = core::MessageKind::ActionInvoke,
                          common::Json payload = common::Json::object());
// The same request encoded, as a guest call takes it (the request must encode).
core::EncodedRequest encoded(std::uint64_t n, core::MessageKind kind = core::MessageKind::ActionInvoke,
                             common::Json payload = common::Json::object());

// Polls until the operation completes, sleeping on its waker in between.
template <class T> T block_on(core::Pending<T>& pending) {
    auto waker = std::make_shared<core::Waker>();
    for (;;) {
        if (auto result = pending.poll(waker)) return std::move(*result);
        waker->wait();
    }
}

// Number of threads of this process (entries of /proc/self/task), once the compiler's worker pool, which
// the first compile starts for good, is running.
std::size_t thread_count();
// thread_count() once it equals `expected`, or its last reading after ten seconds.
std::size_t settled_thread_count(std::size_t expected);

std::uint64_t now_ms();

} // namespace nembra::runtime::testing
