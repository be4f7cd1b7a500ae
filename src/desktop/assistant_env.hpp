// The assistant's local run wired to this program's services: the pre-start check of the installed tool
// (with the signed revocation list) behind the proposal checks.
#pragma once

#include "assistant/proposal.hpp"

namespace nembra::desktop {

// system_proposal_env with verify_installed_version over the job's catalogue client.
assistant::ProposalEnv assistant_proposal_env();

} // namespace nembra::desktop
