// The store's ways to reach an installed tool besides the shortcut: a window of its own, or inline in
// the store window after the same checks as a tool window.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/tool/launch.hpp"
#include "view/state.hpp"

namespace nembra::desktop {

// "Ouvrir dans une fenêtre": starts this program with --tool and the id (not checked here: the new
// process checks it), without waiting. `message` gets "Ouverture de la fenêtre impossible." when the
// process cannot be started; nothing is written otherwise.
void spawn_tool_window(const std::string& tool_id, const view::State<std::string>& message,
                       const std::function<bool(const std::vector<std::string>&)>& spawn);

// The inline open's blocking job: the tool open elsewhere (its window raised), the check's text, or the
// launch record to show. `opening_inline` is called once no window of the tool was found, before the
// checks: from then on the tool opens inline unless they refuse it.
struct AlreadyOpenElsewhere {};
using InlineOpen = std::variant<AlreadyOpenElsewhere, std::string, ToolLaunch>;
InlineOpen open_tool_inline_blocking(const DesktopConfig& config, library::Catalogue& catalogue,
                                     const std::string& tool_id, const WindowRaiser& raise,
                                     const std::function<void()>& opening_inline = {});

} // namespace nembra::desktop
