// Keeps the page's keys and clicks in the order the user made them. The web view hands key presses to its
// page one at a time, each once the page has answered the one before, and mouse buttons through a queue of
// their own: on a busy page a click right after quick typing overtook the last keys (its press moved the
// focus to the button, and those keys went there instead of into the field and what the click did), and
// a key typed right after a click into a field could reach the page before the press that focused it. The
// host counts the key and button presses it passes on and the page counts those it has seen: a key waits
// until the page has seen every earlier press, a press until it has seen every earlier key, and whatever
// comes after a waiting event waits behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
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
    // later, in order.
    bool offer(Kind kind, Deliver deliver);
    // What the page has seen. Presses it saw that were never offered (made before it loaded, or sent by
    // automation) count as passed.
    void page_saw(InputCounts seen);
    // A new page counts from zero; what was held goes on.
    void page_loaded();

    std::size_t held() const { return held_.size(); }

private:
    bool waits(Kind kind) const;
    void drain();

    struct Held {
        Kind kind;
        Deliver deliver;
    };
    MainLoop& loop_;
    std::chrono::milliseconds longest_wait_;
    InputCounts passed_;
    InputCounts seen_;
    std::deque<Held> held_;
    std::optional<TimerId> timer_;
    bool draining_ = false;
    std::shared_ptr<InputOrder*> token_ = std::make_shared<InputOrder*>(this);
};

} // namespace nembra::view
