#include "desktop/assistant_view/services.hpp"

#include "assistant/confirmed_run.hpp"
#include "desktop/assistant_env.hpp"

namespace nembra::desktop::assistant_view {

std::shared_ptr<AssistantServices> default_assistant_services() {
    nembra::assistant::ProposalEnv env = assistant_proposal_env();
    // The proposal's age is read on the same clock as its reception (a developer build may shift it).
    env.now_ms = now_ms;
    return assistant_services(nembra::assistant::proposal_step_job(std::move(env)));
}

} // namespace nembra::desktop::assistant_view
