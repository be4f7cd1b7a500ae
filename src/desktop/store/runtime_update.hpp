// The panel of the program's own version: which version runs, and on request whether the signed release
// channel of the configured environment offers a newer desktop build. It never installs anything: a newer
// build is shown as a download link with the file's SHA-256.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/config.hpp"
#include "verify/runtime_records.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::desktop::store {

// The newer desktop build, none when there is none, or the French text of the failure.
using RuntimeCheckResult = std::expected<std::optional<verify::Desktop>, std::string>;
using RuntimeCheck = std::function<RuntimeCheckResult(const platform::DesktopConfig&)>;

// The blocking check: a catalogue client built from the configuration (its error read as the
// catalogue's), then the signed release channel.
RuntimeCheckResult check_runtime_release(const platform::DesktopConfig& config);

struct RuntimeUpdateProps {
    platform::DesktopConfig config;
    // The check the panel runs (check_runtime_release when empty).
    std::shared_ptr<const RuntimeCheck> check;
    friend bool operator==(const RuntimeUpdateProps&, const RuntimeUpdateProps&) = default;
};

class RuntimeUpdate : public view::Component<RuntimeUpdateProps> {
protected:
    view::Node render() override;

private:
    void runtime_check_clicked();

    view::State<bool> checking_{false};
    view::State<std::string> message_{std::string()};
    view::State<std::optional<verify::Desktop>> release_{std::nullopt};
};

} // namespace nembra::desktop::store
