// The assistant's real services: the requests of this process, the proposal checks over the installed
// library and the catalogue, and the assistant's wall clock. The program adds the GTK dialogs.
#pragma once

#include <memory>

#include "desktop/assistant/ai_view.hpp"

namespace nembra::desktop::ai {

std::shared_ptr<AssistantServices> default_assistant_services();

} // namespace nembra::desktop::ai
