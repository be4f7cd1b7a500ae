// Native operation dispatch: the body of a "nembra-native-io" thread, which performs exactly one
// authorised operation (file, storage, network, clipboard) and answers exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/files.hpp"
#include "capabilities/names.hpp"
#include "capabilities/policy.hpp"
#include "capabilities/services.hpp"
#include "capabilities/storage.hpp"
#include "core/async.hpp"

namespace nembra::capabilities {

// The shared handles of one host's operation threads.
struct NativeContext {
    std::shared_ptr<OpenFileTable> open_files = std::make_shared<OpenFileTable>();
    std::shared_ptr<StorageRoot> storage = std::make_shared<StorageRoot>();
    SharedOrigins allowed_origins = std::make_shared<AllowedOrigins>();
    // Raised whenever the broker revokes an instance, so every operation still running becomes invalid.
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<NativeServices> services = std::make_shared<NativeServices>();

    std::uint64_t now() const { return services && services->now_ms ? services->now_ms() : wall_clock_ms(); }
};

struct NativeOutcome {
    enum Kind : std::uint8_t { Done, Redirect, Failed };
    Kind kind = Failed;
    std::string text; // Done: the result object as compact JSON; Redirect: the raw Location
    NativeError error = NativeError::Unavailable;

    static NativeOutcome done(std::string t) { return {Done, std::move(t), NativeError::Unavailable}; }
    static NativeOutcome redirect(std::string l) {
        return {Redirect, std::move(l), NativeError::Unavailable};
    }
    static NativeOutcome failed(NativeError e) { return {Failed, {}, e}; }
};

using OutcomeChannel = core::OneShot<NativeOutcome>;
using ResolveResult = std::expected<std::vector<IpAddress>, NativeError>;
using ResolveChannel = core::OneShot<ResolveResult>;

struct NativeRequest {
    Permission permission;
    RequestScope scope;
    InstanceKey instance;
    std::vector<IpAddress> addresses;      // network.fetch only
    std::optional<std::string> backend_id; // file.read only
    Json payload;
    NativeContext context;
    std::uint64_t generation = 0;
    std::uint64_t deadline = 0;
    CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
};

// Valid while the flag is clear, the generation unchanged and now below the deadline.
bool request_still_valid(const std::atomic<bool>& cancelled, const std::atomic<std::uint64_t>& generation,
                         std::uint64_t expected_generation, std::uint64_t deadline, std::uint64_t now);

// The operation itself, without the channel: what the thread sends.
NativeOutcome perform_native_operation(const NativeRequest& request);
// Thread body: performs the operation and sends its one outcome (dropped when nobody listens).
void run_native_operation(NativeRequest request, OutcomeChannel::Sender answer);
// Thread body: resolves a fetch host (resolve_host) and sends the result.
void resolve_fetch_host(std::string host, std::shared_ptr<NativeServices> services,
                        ResolveChannel::Sender answer);

// Starts a detached thread named "nembra-native-io"; false when it cannot be started.
bool start_native_io_thread(std::move_only_function<void()> body);

} // namespace nembra::capabilities
