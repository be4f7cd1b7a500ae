// The assistant's real services: the requests of this process, the proposal checks over the installed
// library and the catalogue, and the assistant's wall clock. The program adds the GTK dialogs.
#pragma once

#include <memory>

#include "desktop/assistant_view/ai_view.hpp"

namespace nembra::desktop::assistant_view {

std::shared_ptr<AssistantServices> default_assistant_services();

} // namespace nembra::desktop::assistant_view
