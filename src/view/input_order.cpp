/*
 * Holds input events back until the page's counts show it has seen the earlier presses of the
 * other kind, and works out how many keydowns an input method adds or takes away. Events enter
 * through offer and await_key, counts through page_saw and input_method_keys, and drain then
 * delivers from the front of held_ until an entry has to wait. InputMethodKeys does not touch that
 * queue: it only returns differences, in the form input_method_keys takes.
 */
#include "view/input_order.hpp"

#include <algorithm>
#include <utility>

#include "common/json.hpp"

namespace nembra::view {

// The prefix test turns other messages away before any parsing, so member order and spacing count:
// {"buttons":1,"keys":3} is read, {"keys":3,"buttons":1} gives nullopt.
std::optional<InputCounts> page_input_counts(std::string_view message) {
    if (!message.starts_with(R"({"buttons":)")) return std::nullopt;
    auto parsed = common::parse_strict(message, {.max_depth = 1, .max_bytes = 128});
    if (!parsed || !parsed->is_object() || parsed->size() != 2) return std::nullopt;
    auto keys = parsed->find("keys");
    auto buttons = parsed->find("buttons");
    if (keys == parsed->end() || !keys->is_number_unsigned() || buttons == parsed->end() ||
        !buttons->is_number_unsigned())
        return std::nullopt;
    return InputCounts{.keys = keys->get<std::uint64_t>(), .buttons = buttons->get<std::uint64_t>()};
}

InputOrder::InputOrder(MainLoop& loop, std::chrono::milliseconds longest_wait)
    : loop_(loop), longest_wait_(longest_wait) {}

InputOrder::~InputOrder() {
    if (timer_) loop_.cancel_timer(*timer_);
}

// Compares only with the other kind. With two buttons passed and one seen, a key waits, but
// another button may go if the keys are level.
bool InputOrder::waits(Kind kind) const {
    if (kind == Kind::Key) return seen_.buttons < passed_.buttons;
    if (kind == Kind::Button) return seen_.keys < passed_.keys;
    return false;
}

bool InputOrder::offer(Kind kind, Deliver deliver, std::optional<std::uint64_t> press) {
    if (press) {
        auto place = std::ranges::find(held_, press, &Held::awaited);
        if (place != held_.end()) {
            // The presses taken before it that are still awaited were answered with nothing to see.
            place->kind = kind;
            place->deliver = std::move(deliver);
            place->awaited.reset();
            // Only awaited entries in front of the place are dropped. With press 5, a click and
            // press 6 held, handing back 6 removes 5 and leaves the click ahead of 6.
            const auto before =
                std::remove_if(held_.begin(), place, [](const Held& h) { return h.awaited.has_value(); });
            held_.erase(before, place);
            drain();
            return false;
        }
    }
    // An empty queue is required even for Other, which never waits by itself but must not overtake
    // a held event.
    if (held_.empty() && !waits(kind)) {
        if (kind == Kind::Key) ++passed_.keys;
        if (kind == Kind::Button) ++passed_.buttons;
        return true;
    }
    held_.push_back({kind, std::move(deliver)});
    drain();
    return false;
}

void InputOrder::await_key(std::uint64_t press) {
    if (std::ranges::find(held_, std::optional(press), &Held::awaited) != held_.end()) return; // taken again
    // The empty Deliver is never called: drain stops at an awaited entry until offer fills it in
    // or it is erased.
    held_.push_back({Kind::Key, nullptr, press});
    drain();
}

void InputOrder::input_method_keys(int change, bool later) {
    if (later && change > 0) {
        auto oldest = std::ranges::find_if(held_, [](const Held& h) { return h.awaited.has_value(); });
        if (oldest != held_.end()) held_.erase(oldest);
    }
    // The counts are unsigned, so a decrease stops at zero instead of wrapping round.
    if (change < 0)
        passed_.keys -= std::min<std::uint64_t>(passed_.keys, static_cast<std::uint64_t>(-change));
    else
        passed_.keys += static_cast<std::uint64_t>(change);
    drain();
}

void InputOrder::page_saw(InputCounts seen) {
    seen_ = seen;
    // Raising passed_ keeps it from falling behind seen_. With 2 passed and 5 seen, the next key
    // must make 6, or a click after it would not wait.
    passed_.keys = std::max(passed_.keys, seen.keys);
    passed_.buttons = std::max(passed_.buttons, seen.buttons);
    drain();
}

void InputOrder::page_loaded() {
    passed_ = {};
    seen_ = {};
    drain();
}

void InputOrder::drain() {
    // A deliver call may lead back here. The inner call returns and the outer loop picks up
    // whatever it changed.
    if (draining_) return;
    draining_ = true;
    bool moved = false;
    while (!held_.empty()) {
        Held& front = held_.front();
        if (front.awaited || waits(front.kind)) {
            if (moved && timer_) { // a new wait gets its own time
                loop_.cancel_timer(*timer_);
                timer_.reset();
            }
            if (!timer_) {
                std::weak_ptr<InputOrder*> weak = token_;
                timer_ = loop_.add_timer(longest_wait_, [weak] {
                    auto token = weak.lock();
                    if (!token) return;
                    InputOrder& self = **token;
                    self.timer_.reset();
                    ++self.waits_ran_out_;
                    // Reported before the next line levels the counts, while the difference still
                    // shows.
                    if (self.report_) self.report_(self.passed_, self.seen_);
                    self.passed_ = self.seen_;
                    // Awaited entries block whatever the counts say, so they have to go too. If
                    // such a press is handed back later, offer treats it as a new event.
                    std::erase_if(self.held_, [](const Held& h) { return h.awaited.has_value(); });
                    self.drain();
                });
            }
            break;
        }
        if (front.kind == Kind::Key) ++passed_.keys;
        if (front.kind == Kind::Button) ++passed_.buttons;
        moved = true;
        // Taken out and popped before the call, since deliver may change held_ and front would
        // then dangle.
        Deliver deliver = std::move(front.deliver);
        held_.pop_front();
        deliver();
    }
    if (held_.empty() && timer_) {
        loop_.cancel_timer(*timer_);
        timer_.reset();
    }
    draining_ = false;
}

// Only the state of one press is reset. preedit_ stays, as a composition can span several presses.
void InputMethodKeys::press(bool counted) {
    counted_ = counted;
    taken_ = false;
    preedit_moved_ = false;
}

int InputMethodKeys::taken_in(bool in_press) {
    if (!in_press) return 0;
    preedit_moved_ = true;
    // A counted press is subtracted once at most, however many signals it causes.
    if (!counted_ || taken_) return 0;
    taken_ = true;
    return -1;
}

int InputMethodKeys::preedit_started(bool in_press) {
    preedit_.reset();
    return taken_in(in_press);
}

int InputMethodKeys::preedit_changed(std::string_view text, bool in_press) {
    const int taken = taken_in(in_press);
    // A missing preedit compares as empty text. For a counted press that first shows "^", the
    // result is -1 for the press and +1 for the change, so 0.
    if (text == preedit_.value_or("")) return taken;
    preedit_ = std::string(text);
    return taken + 1;
}

int InputMethodKeys::preedit_finished(bool in_press) {
    const int taken = taken_in(in_press);
    // Ending a preedit that is already empty adds no keydown, because the change to empty text was
    // counted before.
    const bool shown = preedit_ && !preedit_->empty();
    preedit_.reset();
    return taken + (shown ? 1 : 0);
}

// Units are the UTF-8 lead bytes plus one more for each four-byte character, so "ê" is 1 and an
// emoji of four bytes is 2. The preedit is read before it is cleared.
int InputMethodKeys::committed(std::string_view text, bool in_press) {
    const bool none_shown = !preedit_ || preedit_->empty();
    preedit_.reset();
    // One UTF-16 unit: one character below U+10000.
    const auto units = std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }) +
                       std::ranges::count_if(text, [](char c) { return (c & 0xF8) == 0xF0; });
    // The press's own character travels with its keydown.
    if (in_press && !preedit_moved_ && none_shown && units == 1) return 0;
    int change = 1;
    // A counted press not yet taken in is replaced by the commit's keydown, giving 0. If the
    // preedit already took it, the commit adds 1.
    if (in_press && counted_ && !taken_) {
        taken_ = true;
        change -= 1;
    }
    return change;
}

void InputMethodKeys::composition_ended() {
    preedit_.reset();
}

} // namespace nembra::view
