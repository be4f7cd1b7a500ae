// The loading screen shown while a tool is opened and started; decorative, hidden from assistive
// technology.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "view/component.hpp"

namespace nembra::desktop {

struct LoaderProps {
    std::string name;
    std::string text;
    bool done = false;
    friend bool operator==(const LoaderProps&, const LoaderProps&) = default;
};

// The longest of the finished state's transitions (the scale): the loader is out of sight after it.
inline constexpr std::chrono::milliseconds kLoaderFadeOut{700};

class Loader : public view::Component<LoaderProps> {
protected:
    view::Node render() override;

private:
    // Once faded out, only the empty root stays: the mark's endless animations and the blurred layers
    // would keep a window drawn without a GPU busy for nothing.
    bool faded_ = false;
    std::optional<view::TimerId> fade_timer_;
};

} // namespace nembra::desktop
