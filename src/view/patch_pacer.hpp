// Paces the patch batches sent to a page. Without a GPU every batch the page applies costs it a repaint of
// what changed, and a tool that redraws on each key would have the page repaint twice per key: keys then
// queue up behind the repaints. The first batch after a quiet spell goes at once; the ones that follow
// within the interval, or while the page is still applying one, wait and go together as one batch, in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "view/main_loop.hpp"

namespace nembra::view {

// A busy page is handed at most one batch per interval (ten a second).
inline constexpr std::chrono::milliseconds kPatchInterval{100};

// After this many intervals without the page's answer, the next batch goes anyway.
inline constexpr int kPatchAnswerWait = 10;

// Batches are JSON arrays of operations; the result applies the same operations in the same order.
std::string join_batches(const std::vector<std::string>& batches);

class PatchPacer {
public:
    // `apply` hands one batch to the page and calls `applied` once the page has run it (or failed to).
    using Apply = std::function<void(std::string batch, std::function<void()> applied)>;

    PatchPacer(MainLoop& loop, std::chrono::milliseconds interval, Apply apply);
    ~PatchPacer();
    PatchPacer(const PatchPacer&) = delete;
    PatchPacer& operator=(const PatchPacer&) = delete;

    void send(std::string batch);
    // The page is gone: the waiting batches are dropped and an answer still due is ignored.
    void reset();

private:
    void release();
    void arm_timer();

    MainLoop& loop_;
    std::chrono::milliseconds interval_;
    Apply apply_;
    std::vector<std::string> waiting_;
    bool in_flight_ = false;
    std::optional<TimerId> timer_;
    int unanswered_intervals_ = 0;
    std::uint64_t generation_ = 0;
    std::shared_ptr<PatchPacer*> token_ = std::make_shared<PatchPacer*>(this);
};

} // namespace nembra::view
