// The stylesheets of the windows, written in src/desktop/styles/*.css and compiled in as text.
#pragma once

#include <string_view>

namespace nembra::desktop {

// The store window's whole stylesheet: the frame, the store, library and updates views, the dialogs,
// the preference and theme variants, the narrow layout, motion, the assistant and the loader. The tool
// window draws with it too, whole.
extern const std::string_view STORE_STYLESHEET;
// What the UI renderer draws (nembra-tool and its classes).
extern const std::string_view TOOL_UI_STYLESHEET;
// The session page around it (desktop-shell).
extern const std::string_view SHELL_STYLESHEET;

} // namespace nembra::desktop
