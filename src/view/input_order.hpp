// Keeps the page's keys and clicks in the order the user made them. The web view hands key presses to its
// page one at a time, each once the page has answered the one before, and mouse buttons through a queue of
// their own: on a busy page a click right after quick typing overtook the last keys (its press moved the
// focus to the button, and those keys went there instead of into the field and what the click did), and
// a key typed right after a click into a field could reach the page before the press that focused it. The
// host counts the key and button presses it passes on and the page counts those it has seen: a key waits
// until the page has seen every earlier press, a press until it has seen every earlier key, and whatever
// comes after a waiting event waits behind it.
//
// Both sides count the same presses: a modifier key (Shift, Control, AltGr...) is counted by neither,
// as an input method may take it in silently in the middle of a composition; a press of any pointer
// (mouse, pen, touch) is counted by both. The keys an input method makes of the presses are counted
// as the page sees them (see InputMethodKeys). An input method that takes the presses before the view
// sees them and answers later (IBus) leaves a place in the order for each (await_key).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "view/main_loop.hpp"

namespace nembra::view {

// A count that never catches up (a press that never reached the page's script) holds the input this long
// at most; the host then takes the page's counts as right.
inline constexpr std::chrono::milliseconds kInputCatchUpWait{2000};

// What the page has seen since it loaded: key presses and mouse button presses.
struct InputCounts {
    std::uint64_t keys = 0;
    std::uint64_t buttons = 0;
    friend bool operator==(const InputCounts&, const InputCounts&) = default;
};

// The page's count message, {"buttons": n, "keys": n}; nullopt for anything else.
std::optional<InputCounts> page_input_counts(std::string_view message);

class InputOrder {
public:
    enum class Kind {
        Key,    // a key press
        Button, // a mouse button press
        Other,  // a release, a pointer motion: only kept in order behind what waits
    };
    using Deliver = std::move_only_function<void()>;

    InputOrder(MainLoop& loop, std::chrono::milliseconds longest_wait);
    ~InputOrder();
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;

    // An event on its way to the page. True: it goes now. False: it is held, and `deliver` hands it on
    // later, in order. A key press the input method handed back (`press`, as given to await_key) takes
    // the place it was made at.
    bool offer(Kind kind, Deliver deliver, std::optional<std::uint64_t> press = std::nullopt);
    // A key press an input method took before the view could see it (IBus's key snooper) and answers
    // later: it keeps its place, and what comes after it waits until the input method hands it back
    // (offer) or answers it with a composition change (input_method_keys). A press it answers with
    // nothing the page sees is let go with the next press it hands back. A press taken again while
    // awaited keeps its one place.
    void await_key(std::uint64_t press);
    // The page sees `change` keys more (or fewer) than the presses offered: what the input method made
    // of the last ones (see InputMethodKeys). `later`: a change the input method made on its own, not
    // while it filtered a press; the first of the keys it makes answers the oldest press it took.
    void input_method_keys(int change, bool later = false);
    // What the page has seen. Presses it saw that were never offered (made before it loaded, or sent by
    // automation) count as passed.
    void page_saw(InputCounts seen);
    // A new page counts from zero; what was held goes on.
    void page_loaded();

    std::size_t held() const { return held_.size(); }
    // How many times a wait ran out (the counts never caught up): a fault of the counting, as the
    // bound is a last resort.
    std::uint64_t waits_ran_out() const { return waits_ran_out_; }
    void on_wait_ran_out(std::function<void(InputCounts passed, InputCounts seen)> report) {
        report_ = std::move(report);
    }

private:
    bool waits(Kind kind) const;
    void drain();

    struct Held {
        Kind kind;
        Deliver deliver;
        std::optional<std::uint64_t> awaited; // a press still at the input method: no event yet
    };
    MainLoop& loop_;
    std::chrono::milliseconds longest_wait_;
    InputCounts passed_;
    InputCounts seen_;
    std::deque<Held> held_;
    std::optional<TimerId> timer_;
    bool draining_ = false;
    std::uint64_t waits_ran_out_ = 0;
    std::function<void(InputCounts, InputCounts)> report_;
    std::shared_ptr<InputOrder*> token_ = std::make_shared<InputOrder*>(this);
};

// The page's keydowns that WebKit makes of the presses handed to its input method. A press the input
// method leaves alone, or turns into its own one character, is one keydown. A press it takes in is no
// keydown of its own, but each change of the composition WebKit passes on is one (keyCode 229): a new
// preedit text, a preedit that ends, a text committed apart from its key. So a dead key and a letter
// are two presses and three keydowns ("^" shown, "^" gone, "ê" committed), and a click that followed
// the count of presses went out before the letter. WebKit reads the input method's signals this way;
// each call here reads one and returns how many keys the page sees more (or fewer) than were counted.
class InputMethodKeys {
public:
    // A key press goes to the input method; `counted`: as a key.
    void press(bool counted);
    // The input method's signals; `in_press`: while it filters the last press.
    int preedit_started(bool in_press);
    int preedit_changed(std::string_view text, bool in_press);
    int preedit_finished(bool in_press);
    int committed(std::string_view text, bool in_press);
    // A button press or a focus change ends the composition: WebKit keeps its text without a keydown.
    void composition_ended();

private:
    int taken_in(bool in_press);

    std::optional<std::string> preedit_; // as WebKit last passed it on; nullopt: none
    bool counted_ = false;
    bool taken_ = false;
    bool preedit_moved_ = false; // during the press being filtered
};

} // namespace nembra::view
