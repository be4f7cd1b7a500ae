// What the core needs of the guest runtime: starting a tool's module, calling it, shutting it down, and
// the queue through which the module hands capability requests to its host. The WebAssembly runtime
// implements these; tests use in-process fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/protocol.hpp"

namespace nembra::core {

// The verified package an instance runs (core/artifact.hpp): manifest, contract, package bytes.
struct VerifiedArtifact;

// A tool's capability request as the host takes it from its instance's queue.
struct CapabilityRequest {
    std::string request_id; // request identifier form (the module import refuses any other)
    std::string capability; // a permission name
    common::Json payload;   // an object
};

// The queue of one instance (each instance has its own, so starting a second instance cannot disturb
// the first one's requests). Written by the module through its host import on the engine worker thread;
// read by the host that owns the instance. Implementations carry their own lock.
class GuestQueue {
public:
    virtual ~GuestQueue() = default;
    // Takes the oldest pending request; its id stays outstanding until remove_pending_request.
    virtual std::optional<CapabilityRequest> pop_capability_request() = 0;
    // Ends a request once the host has answered it.
    virtual void remove_pending_request(std::string_view request_id) = 0;
};

using GuestCallResult = std::expected<Reply, CoreError>;

// One running guest module. Discarding the handle by any path runs the runtime's teardown
// (cancel_runtime: close the queue for this runtime's generation, set the stop flag, advance the epoch
// past every deadline, join the worker and then the ticker); it never fails.
class GuestRuntime {
public:
    virtual ~GuestRuntime() = default;

    // call_guest: hands the encoded request (checked and written once, by encode_request) and the deadline
    // (milliseconds since the Unix epoch) to the engine worker. The core calls it only when it is about to
    // wait for the answer, so the command may be sent at once. Completes with the reply, already read with
    // decode_reply (so it satisfies the reply rules) and compared with the request's id, or the call's
    // error; GuestCrash when the worker is gone or drops the answer slot.
    // Discarding the call after its command was sent and before its answer arrived cancels the runtime:
    // the stop flag is set and the epoch advanced 3,001 times (no join, queue left alone).
    virtual std::unique_ptr<Pending<GuestCallResult>> call_guest(EncodedRequest request,
                                                                 std::uint64_t deadline_ms) = 0;

    // shutdown_runtime: the teardown above, blocking the caller during the joins. Always succeeds; the
    // core drops the handle right after.
    virtual std::expected<void, CoreError> shutdown() = 0;

    // The instance's capability request queue (nullptr when the runtime has none).
    virtual std::shared_ptr<GuestQueue> guest_queue() const = 0;
};

using StartResult = std::expected<std::unique_ptr<GuestRuntime>, CoreError>;

// start_runtime, as a host supplies it to its core.
class GuestStarter {
public:
    virtual ~GuestStarter() = default;

    // Builds the engine of one instance with a new guest queue of its own, starts the worker and ticker
    // threads and completes once the worker has loaded the module from the artifact's package bytes
    // (format, interface, packaged manifest id and version checked). Errors: UnsupportedAbi,
    // IntegrityError, GuestCrash, Timeout. Called only when the core is about to wait; the core races it
    // against a deadline and discards a start that is late or abandoned, which must tear down whatever
    // it built (a runtime delivered after the discard is dropped with its teardown).
    virtual std::unique_ptr<Pending<StartResult>>
    start_runtime(std::shared_ptr<const VerifiedArtifact> artifact) = 0;
};

} // namespace nembra::core
