/*
 * Runs a proposed plan once its checks have passed, and stops at the first that fails.
 * verify_proposal_account judges age and account, then hands over to validate_and_run_proposal,
 * which goes from the plan to the installed version, the published record, the package on disk and
 * the action, and builds a bridge last. Clocks, storage and network are reached through
 * ProposalEnv, which system_proposal_env fills with the real services. A failure comes back as a
 * French text for the user.
 */
#include "assistant/proposal.hpp"

#include "api/account.hpp"
#include "api/catalogue_client.hpp"
#include "assistant/plan.hpp"
#include "assistant/texts.hpp"
#include "common/utf8.hpp"
#include "pack/installed.hpp"
#include "platform/credentials.hpp"

namespace nembra::assistant {

namespace {

std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
}

} // namespace

ProposalEnv system_proposal_env(std::function<std::expected<VerifiedInstall, std::string>(
                                    const DesktopConfig&, const api::ApiClient&, const std::string&)>
                                    verify_installed_version) {
    ProposalEnv env;
    env.now_ms = now_ms;
    env.load_device_session = [](const DesktopConfig& config) {
        return api::load_device_session(config, platform::system_credential_store());
    };
    env.account_signed_in = [](const DesktopConfig& config) -> std::expected<bool, std::string> {
        auto account = TRY(api::load_account(config));
        return account.signed_in;
    };
    env.make_client = [](const DesktopConfig& config) { return api::ApiClient::from_config(config); };
    env.verify_installed_version = std::move(verify_installed_version);
    env.fetch_tool_detail = [](const api::ApiClient& client, std::string_view tool_id) {
        return api::fetch_tool_detail(client, tool_id);
    };
    env.verify_installed_package = [](const std::filesystem::path& package,
                                      const std::filesystem::path& trust,
                                      const std::optional<std::string>& pinned) {
        return pack::verify_installed_package(package, trust, pinned);
    };
    env.make_bridge = [] { return std::optional<BridgeEnv>(system_bridge_env()); };
    return env;
}

std::expected<Json, std::string> verify_proposal_account(const DesktopConfig& config, const Json& plan,
                                                         const std::optional<std::string>& account_user_id,
                                                         std::uint64_t received_at, const ProposalEnv& env) {
    // One reading serves both the age test and the session expiry below, so the two cannot
    // disagree about the time.
    const std::uint64_t now = env.now_ms();
    // A clock earlier than received_at counts as expired, and testing that first keeps the
    // unsigned subtraction from wrapping. Received at 1'000'000, a proposal passes at 1'299'999
    // and is refused at 1'300'000.
    if (now < received_at || now - received_at >= kProposalLifetimeMs) return fail(text::proposal_expired);
    // A proposal made for no account skips the session checks, so it can also go on while offline.
    if (!account_user_id) return validate_and_run_proposal(config, plan, env);
    if (config.offline) return fail(text::reconnect_to_verify);

    auto session = TRY(env.load_device_session(config));
    if (!session) return fail(text::account_disconnected);
    // The expiry is exclusive: a session whose expires_at equals now is already over.
    if (session->user_id != *account_user_id || session->expires_at <= now)
        return fail(text::account_changed);

    // A matching stored session is not enough; the account record must also say it is signed in.
    auto signed_in = TRY(env.account_signed_in(config));
    if (!signed_in) return fail(text::account_changed);
    return validate_and_run_proposal(config, plan, env);
}

std::expected<Json, std::string> validate_and_run_proposal(const DesktopConfig& config, const Json& plan,
                                                           const ProposalEnv& env) {
    auto read = read_ai_plan(plan);
    // A valid plan may hold up to 10 steps, but this path runs exactly one, so front() below is
    // always present.
    if (!read || read->steps.size() != 1) return fail(text::proposal_invalid);
    const AiPlanStep& step = read->steps.front();

    auto client = TRY(common::map_error(env.make_client(config), catalogue_error_message));

    // Holds the tool's lease until the run has ended.
    auto install = TRY(env.verify_installed_version(config, client, step.tool_id));
    const library::InstalledVersion& installed = install.installed;

    // Offline there is no published record to compare with, and the decision rests on the local
    // checks alone.
    if (!config.offline) {
        auto detail =
            TRY(common::map_error(env.fetch_tool_detail(client, step.tool_id), catalogue_error_message));
        // The digest is compared as well as the version, so a package republished under the same
        // version number is refused too.
        if (detail.tool.version != installed.version || detail.descriptor.sha256 != installed.sha256)
            return fail(text::published_version_changed);
    }

    if (!common::is_valid_utf8(installed.package_path.native())) return fail(text::package_invalid);
    if (!common::is_valid_utf8(installed.trust_path.native())) return fail(text::keys_invalid);

    // The package is checked from disk, and the action is then looked up in the contract this
    // check returns, not in the plan or the catalogue record.
    auto artifact = TRY(env.verify_installed_package(installed.package_path, installed.trust_path,
                                                     std::optional<std::string>(installed.trust_sha256)));

    const contract::Action* action = contract::find_action(artifact.contract.actions, step.action_id);
    if (!action) return fail(text::unknown_action);
    // Nothing on this path ever grants a permission: such actions run only from the tool's own window.
    if (!action->permissions.empty() || action->side_effect != "none") return fail(text::sensitive_action);

    auto bridge = env.make_bridge();
    if (!bridge) return fail(text::engine_unavailable);
    return run_ai_proposal(std::move(artifact), *read, *bridge);
}

// Accepts a plan that has not been through read_ai_plan, so each level's type is tested before it
// is read.
const contract::Action* find_action_for_step(const std::vector<contract::Action>& actions, const Json& plan) {
    if (!plan.is_object()) return nullptr;
    auto steps = plan.find("steps");
    if (steps == plan.end() || !steps->is_array() || steps->empty()) return nullptr;
    const Json& first = (*steps)[0];
    if (!first.is_object()) return nullptr;
    auto action_id = first.find("action_id");
    if (action_id == first.end() || !action_id->is_string()) return nullptr;
    return contract::find_action(actions, action_id->get_ref<const std::string&>());
}

} // namespace nembra::assistant
