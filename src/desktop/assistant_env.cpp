/*
 * Gives the proposal checks a callback that builds a short-lived catalogue over the job's client
 * for each call, verifies the installed tool through it, and returns the version together with the
 * lease that came with it.
 */
#include "desktop/assistant_env.hpp"

#include "desktop/library_catalogue.hpp"
#include "desktop/tool/launch.hpp"

namespace nembra::desktop {

assistant::ProposalEnv assistant_proposal_env() {
    return assistant::system_proposal_env(
        [](const DesktopConfig& config, const api::ApiClient& client,
           const std::string& tool_id) -> std::expected<assistant::VerifiedInstall, std::string> {
            library::ApiCatalogue catalogue(client, signed_revocation_check());
            auto launch = TRY(verify_installed_version(config, catalogue, tool_id));
            return assistant::VerifiedInstall{std::move(launch.installed_version), std::move(launch.lease)};
        });
}

} // namespace nembra::desktop
