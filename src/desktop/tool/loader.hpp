// The loading screen shown while a tool is opened and started; decorative, hidden from assistive
// technology.
#pragma once

#include <string>

#include "view/component.hpp"

namespace nembra::desktop {

struct LoaderProps {
    std::string name;
    std::string text;
    bool done = false;
    friend bool operator==(const LoaderProps&, const LoaderProps&) = default;
};

class Loader : public view::Component<LoaderProps> {
protected:
    view::Node render() override;
};

} // namespace nembra::desktop
