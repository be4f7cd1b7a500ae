/*
 * Lets one batch at a time out to the page and joins those that arrive meanwhile. send queues,
 * release joins and hands over, and the timer or the page's answer triggers the next release. Once
 * a release finds nothing waiting, no timer is left and the next send goes at once.
 */
#include "view/patch_pacer.hpp"

#include <string_view>

namespace nembra::view {

namespace {
// Returns the text between the brackets, or nothing for an empty array or text that is no array.
// For blank input the searches give npos, which the min and the + 1 turn into removing everything.
std::string_view inner(std::string_view batch) {
    constexpr std::string_view space = " \t\r\n";
    batch.remove_prefix(std::min(batch.find_first_not_of(space), batch.size()));
    batch.remove_suffix(batch.size() - std::min(batch.find_last_not_of(space) + 1, batch.size()));
    if (batch.size() < 2 || batch.front() != '[' || batch.back() != ']') return {};
    batch = batch.substr(1, batch.size() - 2);
    return batch.find_first_not_of(space) == std::string_view::npos ? std::string_view() : batch;
}
} // namespace

std::string join_batches(const std::vector<std::string>& batches) {
    if (batches.size() == 1) return batches.front();
    std::string joined = "[";
    for (const std::string& batch : batches) {
        std::string_view ops = inner(batch);
        // Skipping empty batches avoids stray commas: [1], [] and [2] become [1,2].
        if (ops.empty()) continue;
        if (joined.size() > 1) joined += ',';
        joined += ops;
    }
    joined += ']';
    return joined;
}

PatchPacer::PatchPacer(MainLoop& loop, std::chrono::milliseconds interval, Apply apply)
    : loop_(loop), interval_(interval), apply_(std::move(apply)) {}

PatchPacer::~PatchPacer() {
    if (timer_) loop_.cancel_timer(*timer_);
}

void PatchPacer::send(std::string batch) {
    waiting_.push_back(std::move(batch));
    if (!in_flight_ && !timer_) release();
}

void PatchPacer::reset() {
    waiting_.clear();
    in_flight_ = false;
    ++generation_;
    if (timer_) loop_.cancel_timer(*timer_);
    timer_.reset();
}

void PatchPacer::arm_timer() {
    std::weak_ptr<PatchPacer*> weak = token_;
    timer_ = loop_.add_timer(interval_, [weak] {
        auto token = weak.lock();
        if (!token) return;
        PatchPacer& self = **token;
        self.timer_.reset();
        // An answer that never comes (a page busy for long, a lost reply) holds nothing for good.
        if (self.in_flight_ && ++self.unanswered_intervals_ < kPatchAnswerWait) {
            self.arm_timer();
            return;
        }
        self.in_flight_ = false;
        self.release();
    });
}

void PatchPacer::release() {
    if (waiting_.empty()) return;
    std::string batch = join_batches(waiting_);
    waiting_.clear();
    in_flight_ = true;
    ++generation_; // only the answer for this batch counts
    unanswered_intervals_ = 0;
    // Armed before apply_, so an answer given during that call finds the timer running and does
    // not release early.
    arm_timer();
    std::weak_ptr<PatchPacer*> weak = token_;
    apply_(std::move(batch), [weak, generation = generation_] {
        auto token = weak.lock();
        if (!token || (*token)->generation_ != generation) return;
        PatchPacer& self = **token;
        self.in_flight_ = false;
        // After at least one full interval without an answer, the batch has waited long enough and
        // goes now.
        if (self.timer_ && self.unanswered_intervals_ == 0) return; // the interval is not over yet
        if (self.timer_) self.loop_.cancel_timer(*self.timer_);
        self.timer_.reset();
        self.release();
    });
}

} // namespace nembra::view
