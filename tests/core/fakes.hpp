// In-process stand-ins for a guest runtime and a host's hooks: time only moves when a test or a fake
// moves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/artifact.hpp"
#include "core/guest.hpp"
#include "core/host_hooks.hpp"
#include "core/instance.hpp"
#include "core/protocol.hpp"

namespace nembra::core::testing {

struct FakeClock {
    std::atomic<std::uint64_t> now{1'000'000};
    std::atomic<int> sleeps_made{0};
    std::atomic<int> timers_started{0};
    std::atomic<int> timers_discarded_unfired{0};
    // When false, a started sleep never fires (the guest's answer must end the wait).
    std::atomic<bool> sleeps_fire{true};
};

// At its first poll the sleep "waits": the clock jumps to the deadline and the sleep completes.
class FakeSleep final : public Pending<Done> {
public:
    FakeSleep(std::shared_ptr<FakeClock> clock, std::uint64_t deadline)
        : clock_(std::move(clock)), deadline_(deadline) {}
    ~FakeSleep() override {
        if (started_ && !fired_) ++clock_->timers_discarded_unfired;
    }
    std::optional<Done> poll(const std::shared_ptr<Waker>&) override {
        if (!started_) {
            started_ = true;
            ++clock_->timers_started;
        }
        if (!clock_->sleeps_fire) return std::nullopt;
        std::uint64_t now = clock_->now.load();
        if (now < deadline_) clock_->now = deadline_;
        fired_ = true;
        return Done{};
    }

private:
    std::shared_ptr<FakeClock> clock_;
    std::uint64_t deadline_;
    bool started_ = false;
    bool fired_ = false;
};

inline HostHooks fake_hooks(const std::shared_ptr<FakeClock>& clock) {
    return HostHooks{
        .now_ms = [clock] { return clock->now.load(); },
        .sleep_until_deadline = [clock](std::uint64_t deadline) -> std::unique_ptr<Pending<Done>> {
            ++clock->sleeps_made;
            return std::make_unique<FakeSleep>(clock, deadline);
        },
    };
}

// What the fake guest does with one call.
struct Step {
    enum Mode { Answer, Never, FromThread } mode = Answer;
    // The guest's work takes this long on the host's clock before the answer is in the host's hands.
    std::uint64_t takes_ms = 0;
    GuestCallResult result = std::unexpected(CoreError::GuestCrash);
};
using Script = std::function<Step(const ToolRequest&)>;

struct GuestLog {
    std::mutex mutex;
    std::vector<ToolRequest> calls;
    int shutdowns = 0;
    int cancelled_calls = 0; // calls discarded before their answer
    int destroyed = 0;
    std::vector<std::uint64_t> deadlines;
    // What shutdown reports (a real runtime always succeeds; this drives the cleanup-failure paths).
    std::optional<CoreError> shutdown_error;
};

// What call_dispatch does with the tool's answer bytes: read them, then correlate.
inline GuestCallResult answer_bytes(const ToolRequest& request, std::string_view bytes) {
    auto reply = decode_reply(bytes);
    if (!reply) return std::unexpected(CoreError::InvalidReply);
    if (reply->request_id != request.request_id) return std::unexpected(CoreError::CorrelationError);
    return std::move(*reply);
}

// What the guest call's reading of the tool's bytes makes of a reply handed over as a record: one that
// breaks the reply rules or does not fit in a message is an InvalidReply (the dispatcher trusts the call).
inline GuestCallResult as_read(GuestCallResult result) {
    if (result && !encode_reply(*result)) return std::unexpected(CoreError::InvalidReply);
    return result;
}

inline Reply ok_reply(const ToolRequest& request, std::optional<Json> data = std::nullopt) {
    return Reply{1, request.request_id, true, std::move(data), std::nullopt};
}

// echo: answers every request with ok and {"kind", "payload"} of the request.
inline Script echo_script() {
    return [](const ToolRequest& r) {
        return Step{Step::Answer, 0,
                    ok_reply(r, Json{{"kind", std::string(kind_name(r.kind))}, {"payload", r.payload}})};
    };
}

class FakeGuestCall final : public Pending<GuestCallResult> {
public:
    FakeGuestCall(std::shared_ptr<FakeClock> clock, std::shared_ptr<GuestLog> log, Step step)
        : clock_(std::move(clock)), log_(std::move(log)), step_(std::move(step)) {}
    ~FakeGuestCall() override {
        if (thread_.joinable()) thread_.join();
        if (!answered_) {
            std::lock_guard lock(log_->mutex);
            ++log_->cancelled_calls;
        }
    }
    std::optional<GuestCallResult> poll(const std::shared_ptr<Waker>& waker) override {
        switch (step_.mode) {
        case Step::Never:
            return std::nullopt;
        case Step::Answer:
            clock_->now += step_.takes_ms;
            answered_ = true;
            return as_read(std::move(step_.result));
        case Step::FromThread:
            if (!thread_.joinable()) {
                thread_ = std::thread([this, waker] {
                    clock_->now += step_.takes_ms;
                    ready_ = true;
                    waker->wake();
                });
                return std::nullopt;
            }
            if (!ready_) return std::nullopt;
            answered_ = true;
            return as_read(std::move(step_.result));
        }
        return std::nullopt;
    }

private:
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<GuestLog> log_;
    Step step_;
    bool answered_ = false;
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

class FakeQueue final : public GuestQueue {
public:
    std::optional<CapabilityRequest> pop_capability_request() override { return std::nullopt; }
    void remove_pending_request(std::string_view) override {}
};

class FakeRuntime final : public GuestRuntime {
public:
    FakeRuntime(std::shared_ptr<FakeClock> clock, std::shared_ptr<GuestLog> log, Script script)
        : clock_(std::move(clock)), log_(std::move(log)), script_(std::move(script)) {}
    ~FakeRuntime() override {
        std::lock_guard lock(log_->mutex);
        ++log_->destroyed;
    }
    std::unique_ptr<Pending<GuestCallResult>> call_guest(EncodedRequest encoded,
                                                         std::uint64_t deadline) override {
        const ToolRequest& request = encoded.request();
        {
            std::lock_guard lock(log_->mutex);
            log_->calls.push_back(request);
            log_->deadlines.push_back(deadline);
        }
        return std::make_unique<FakeGuestCall>(clock_, log_, script_(request));
    }
    std::expected<void, CoreError> shutdown() override {
        std::lock_guard lock(log_->mutex);
        ++log_->shutdowns;
        if (log_->shutdown_error) return std::unexpected(*log_->shutdown_error);
        return {};
    }
    std::shared_ptr<GuestQueue> guest_queue() const override { return queue_; }

private:
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<GuestLog> log_;
    Script script_;
    std::shared_ptr<GuestQueue> queue_ = std::make_shared<FakeQueue>();
};

// Starts FakeRuntimes; `start_takes_ms` moves the clock during the start, `start_error` fails it and
// `start_never` leaves it outstanding.
class FakeStarter final : public GuestStarter {
public:
    FakeStarter(std::shared_ptr<FakeClock> clock, Script script)
        : clock_(std::move(clock)), script_(std::move(script)) {}

    std::unique_ptr<Pending<StartResult>>
    start_runtime(std::shared_ptr<const VerifiedArtifact> artifact) override {
        ++starts;
        last_artifact = artifact;
        auto log = std::make_shared<GuestLog>();
        log->shutdown_error = shutdown_error;
        logs.push_back(log);
        if (start_never) return std::make_unique<NeverStart>();
        clock_->now += start_takes_ms;
        if (start_error) return std::make_unique<Ready<StartResult>>(std::unexpected(*start_error));
        return std::make_unique<Ready<StartResult>>(std::make_unique<FakeRuntime>(clock_, log, script_));
    }

    void set_script(Script script) { script_ = std::move(script); }
    std::shared_ptr<GuestLog> log(std::size_t i = 0) const { return logs.at(i); }

    int starts = 0;
    std::uint64_t start_takes_ms = 0;
    bool start_never = false;
    std::optional<CoreError> start_error;
    std::optional<CoreError> shutdown_error;
    std::shared_ptr<const VerifiedArtifact> last_artifact;
    std::vector<std::shared_ptr<GuestLog>> logs;

private:
    struct NeverStart final : Pending<StartResult> {
        std::optional<StartResult> poll(const std::shared_ptr<Waker>&) override { return std::nullopt; }
    };
    std::shared_ptr<FakeClock> clock_;
    Script script_;
};

// A tool with one action "sum": input {"a": integer} required, output {"total": integer} required.
inline VerifiedArtifact sample_artifact() {
    VerifiedArtifact a;
    a.manifest.format_version = "1.0";
    a.manifest.id = "sum-tool";
    a.manifest.version = "1.2.3";
    a.manifest.name = "Sum";
    a.manifest.abi_version = "1.0";
    a.manifest.permissions = {"file.read", "storage.write", "file.read"};
    a.contract.contract_version = "1.0";
    a.contract.tool_id = "sum-tool";
    contract::Action sum;
    sum.id = "sum";
    sum.input_schema =
        Json::parse(R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})");
    sum.output_schema =
        Json::parse(R"({"type":"object","required":["total"],"properties":{"total":{"type":"integer"}}})");
    sum.side_effect = "none";
    sum.timeout_ms = 5000;
    a.contract.actions.push_back(sum);
    a.package = {'P', 'K'};
    return a;
}

// A core with fake hooks and starter, its clock and its starter.
struct Harness {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>(clock, echo_script());
    Core core{fake_hooks(clock), starter};
};

} // namespace nembra::core::testing
