/*
 * Both routes report failure as text: one writes it to the caller's state item, the other returns
 * it as a variant alternative.
 */
#include "desktop/store_open.hpp"

#include "desktop/texts.hpp"

namespace nembra::desktop {

void spawn_tool_window(const std::string& tool_id, const view::State<std::string>& message,
                       const std::function<bool(const std::vector<std::string>&)>& spawn) {
    // An empty `spawn` counts as a failed start; calling it would throw std::bad_function_call.
    if (!spawn || !spawn({"--tool", tool_id})) message.set(std::string(text::window_open_impossible));
}

InlineOpen open_tool_inline_blocking(const DesktopConfig& config, library::Catalogue& catalogue,
                                     const std::string& tool_id, const WindowRaiser& raise,
                                     const std::function<void()>& opening_inline) {
    // Returning here skips both the callback and the launch preparation.
    if (activate_existing_tool_window(config, tool_id, raise)) return AlreadyOpenElsewhere{};
    if (opening_inline) opening_inline();
    auto launch = prepare_tool_launch(config, catalogue, tool_id);
    if (!launch) return launch.error();
    return std::move(*launch);
}

} // namespace nembra::desktop
