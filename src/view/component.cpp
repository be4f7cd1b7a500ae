/*
 * Connects state cells, callbacks and timers to a component's life record. A cell read during
 * drawing remembers the reader and its generation, and a later notify marks the readers that still
 * match as dirty. Posted functions and timers hold the life weakly and check it when they run, so
 * they do nothing once the component is gone.
 */
#include "view/component.hpp"

#include <algorithm>

#include "view/root.hpp"
#include "view/state.hpp"

namespace nembra::view {

namespace detail {
namespace {
thread_local const std::shared_ptr<Life>* current_drawing = nullptr;
}

// Hands back the previous value so that the caller can restore it after a nested drawing.
const std::shared_ptr<Life>* exchange_drawing(const std::shared_ptr<Life>* now) {
    return std::exchange(current_drawing, now);
}
const std::shared_ptr<Life>* drawing() {
    return current_drawing;
}

// Reads outside a drawing register nothing. A reader has one entry, whose generation is refreshed:
// one recorded at 3 and read again at 4 becomes 4, while one left at 3 is dropped by the next
// notify.
void CellBase::track() const {
    const auto* who = drawing();
    if (!who || !*who) return;
    const auto& life = *who;
    for (auto& [reader, generation] : readers_) {
        if (reader.lock() == life) {
            generation = life->generation;
            return;
        }
    }
    readers_.emplace_back(life, life->generation);
}

void CellBase::notify() const {
    // Marking a reader dirty never draws at once, so the list cannot change under us.
    std::erase_if(readers_, [](const auto& entry) {
        auto life = entry.first.lock();
        if (!life || !life->alive || life->generation != entry.second) return true;
        life->root->mark_dirty(*life);
        return false;
    });
}
} // namespace detail

void ComponentBase::redraw() {
    if (is_mounted()) life_->root->mark_dirty(*life_);
}

void ComponentBase::post(std::function<void()> fn) {
    std::weak_ptr<detail::Life> life = life_;
    main_loop().post([life, fn = std::move(fn)] {
        if (detail::alive(life)) fn();
    });
}

TimerId ComponentBase::start_timer(std::chrono::milliseconds delay, std::function<void()> fn, bool repeat) {
    // This id stays the same for the timer's whole life, while loop_id changes each time a
    // repeating timer is armed.
    TimerId id = next_timer_++;
    timers_.emplace_back(id, Timer{.fn = std::move(fn), .delay = delay, .repeat = repeat});
    arm(id);
    return id;
}

void ComponentBase::arm(TimerId id) {
    auto it = std::ranges::find(timers_, id, &std::pair<TimerId, Timer>::first);
    if (it == timers_.end()) return;
    std::weak_ptr<detail::Life> life = life_;
    it->second.loop_id = main_loop().add_timer(it->second.delay, [this, life, id] {
        // The instance lives exactly as long as its life record says alive.
        if (detail::alive(life)) fire_timer(id);
    });
}

void ComponentBase::fire_timer(TimerId id) {
    auto it = std::ranges::find(timers_, id, &std::pair<TimerId, Timer>::first);
    if (it == timers_.end()) return;
    // Copied because the erase below destroys the stored function, and the callback may itself
    // cancel this timer.
    auto fn = it->second.fn;
    // Armed before the callback runs, so a cancel_timer made inside it also stops the next round.
    if (it->second.repeat)
        arm(id);
    else
        timers_.erase(it);
    fn();
}

// An unknown id, or that of a one-shot timer that has already fired, is ignored.
void ComponentBase::cancel_timer(TimerId id) {
    auto it = std::ranges::find(timers_, id, &std::pair<TimerId, Timer>::first);
    if (it == timers_.end()) return;
    main_loop().cancel_timer(it->second.loop_id);
    timers_.erase(it);
}

void ComponentBase::drop_timers() {
    for (auto& [id, timer] : timers_)
        main_loop().cancel_timer(timer.loop_id);
    timers_.clear();
}

void ComponentBase::request_focus(ElementHandle element) {
    if (is_mounted()) life_->root->focus(element);
}

void ComponentBase::request_reveal(ElementHandle element) {
    if (is_mounted()) life_->root->reveal(element);
}

// Needs life_ and its root to be set, and so do post and the timer methods; unlike redraw, nothing
// here checks for mounting.
MainLoop& ComponentBase::main_loop() {
    return life_->root->loop();
}
ThreadPool& ComponentBase::thread_pool() {
    return life_->root->pool();
}

} // namespace nembra::view
