// The checks before a proposed step runs: freshness, account, plan, installed and published version,
// package and action, each with its text; the lease held for the whole run.
#include <gtest/gtest.h>

#include "assistant/proposal.hpp"
#include "core/fakes.hpp"

namespace nembra::assistant {
namespace {

using namespace core::testing;

// Far enough above zero that the oldest receipt time used below, 5,000,000 - 400,000 = 4,600,000,
// does not wrap around in unsigned arithmetic.
constexpr std::uint64_t kNow = 5'000'000;

// Builds a plan with exactly one step, the number the checks accept; cases that need another shape
// edit the returned JSON. With the defaults the step asks for sum with a = 2, which is where the
// total of 2 in kRan comes from.
Json one_step(std::string action = "sum", Json input = Json{{"a", 2}}) {
    return Json{{"v", 1},
                {"summary", "Action approuvée localement"},
                {"steps", Json::array({{{"tool_id", "sum-tool"},
                                        {"action_id", std::move(action)},
                                        {"input", std::move(input)},
                                        {"requires_consent", true}}})}};
}

// Starts in a state where the checks pass, so a case changes just what it wants to see refused.
// The fakes read these fields when they are called, so a change made before run() takes effect.
// They also keep a pointer to this object, which must stay in place while its environment is in
// use.
struct World {
    DesktopConfig config;
    std::optional<std::string> account;
    std::uint64_t received_at = kNow - 1'000;
    Json plan = one_step();
    std::uint64_t now = kNow;

    // The outer expected tells whether the session could be read, the inner optional whether there
    // was one. This session belongs to user-1 and ends 60 s after kNow.
    std::expected<std::optional<api::DeviceSession>, std::string> session = std::optional<api::DeviceSession>(
        api::DeviceSession{"tok", "Bearer", "dev", "user-1", kNow + 60'000, {}});
    std::expected<bool, std::string> signed_in = true;
    std::expected<api::ApiClient, api::ApiError> client = api::ApiClient{};
    std::expected<VerifiedInstall, std::string> install;
    std::expected<contract::ToolDetail, api::ApiError> detail;
    std::expected<core::VerifiedArtifact, std::string> artifact = sample_artifact();
    bool bridge_available = true;

    int sessions_read = 0, accounts_read = 0, installs_checked = 0, details_read = 0, packages_verified = 0;
    std::optional<std::string> pinned_seen;
    // Weak, so that watching the lease does not keep it alive: it expires as soon as the last real
    // owner lets go.
    std::weak_ptr<platform::FileLock> lease;
    bool lease_held_during_action = false;

    World() {
        config.api_origin = "https://api.example";
        library::InstalledVersion installed;
        installed.tool_id = "sum-tool";
        // Version and package digest match the published detail set below; the cases about a
        // changed publication alter one of them there. The trust digest is made of another letter,
        // so passing the package digest in its place would show.
        installed.version = "1.2.3";
        installed.sha256 = std::string(64, 'a');
        installed.package_path = "/data/installed/sum-tool/1.2.3/package.tool";
        installed.trust_path = "/data/trust.json";
        installed.trust_sha256 = std::string(64, 'b');
        install = VerifiedInstall{installed, std::make_shared<platform::FileLock>()};
        contract::ToolDetail d;
        d.tool.id = "sum-tool";
        d.tool.version = "1.2.3";
        d.descriptor.sha256 = std::string(64, 'a');
        detail = d;
    }

    // Each fake counts its calls or hands back a field, so a test can tell which checks were
    // reached as well as how the run ended.
    ProposalEnv env() {
        ProposalEnv e;
        e.now_ms = [this] { return now; };
        e.load_device_session = [this](const DesktopConfig&) {
            ++sessions_read;
            return session;
        };
        e.account_signed_in = [this](const DesktopConfig&) {
            ++accounts_read;
            return signed_in;
        };
        e.make_client = [this](const DesktopConfig&) { return client; };
        e.verify_installed_version =
            [this](const DesktopConfig&, const api::ApiClient&,
                   const std::string& tool_id) -> std::expected<VerifiedInstall, std::string> {
            ++installs_checked;
            EXPECT_EQ(tool_id, "sum-tool");
            // The weak reference has to be taken before the move on the next line empties install.
            // A failed install has no lease to watch.
            if (install) lease = install->lease;
            // Moved, not copied: a copy would leave an owner of the lease in World, and the lease
            // would then never expire while the test looks at it.
            return std::move(install);
        };
        e.fetch_tool_detail = [this](const api::ApiClient&, std::string_view) {
            ++details_read;
            return detail;
        };
        e.verify_installed_package = [this](const std::filesystem::path&, const std::filesystem::path&,
                                            const std::optional<std::string>& pinned) {
            ++packages_verified;
            pinned_seen = pinned;
            return artifact;
        };
        e.make_bridge = [this]() -> std::optional<BridgeEnv> {
            // An empty optional stands for a runtime that could not be built, which the caller
            // turns into its own text.
            if (!bridge_available) return std::nullopt;
            auto clock = std::make_shared<FakeClock>();
            clock->now = now;
            // Plays the tool's side of the conversation. Requests other than the action call get
            // an empty object as a successful reply, so the run can get as far as the action.
            auto starter = std::make_shared<FakeStarter>(clock, [this](const core::ToolRequest& r) {
                if (r.kind != core::MessageKind::ActionInvoke)
                    return Step{Step::Answer, 0, ok_reply(r, Json::object())};
                // Sampled while the action is being answered, the moment at which the installed
                // version must still be locked. Looking after run() could not show this, as the
                // lease is gone by then.
                lease_held_during_action = !lease.expired();
                // Echoes the input a as the total instead of adding anything: a = 2 gives
                // {"total": 2}. The input must contain a, since the request is read as const and a
                // missing key cannot be created.
                return Step{Step::Answer, 0, ok_reply(r, Json{{"total", r.payload["input"]["a"]}})};
            });
            return BridgeEnv{fake_hooks(clock), starter};
        };
        return e;
    }

    // Good for one call per World, because the install check gives away install and its lease. A
    // second run would get a moved-from install.
    std::expected<Json, std::string> run() {
        return verify_proposal_account(config, plan, account, received_at, env());
    }
};

const std::expected<Json, std::string> kRan = Json{{"total", 2}};

// Wraps a text as the error side, so that one comparison covers both outcomes: a success never
// equals a refusal, and two refusals are equal when their texts match exactly.
std::expected<Json, std::string> says(std::string_view text) {
    return std::unexpected(std::string(text));
}

TEST(ProposalChecks, FirstFailingCheckDecidesTheText) {
    struct Case {
        const char* name;
        std::function<void(World&)> set;
        std::expected<Json, std::string> result;
    };
    // The first rows fix the limits of freshness. An age of 299,999 ms still runs and 300,000 ms
    // is refused; a receipt time 1 ms ahead of the clock gets the same text as an old one.
    const Case cases[] = {
        {"fresh, no account", [](World&) {}, kRan},
        {"received 299,999 ms ago", [](World& w) { w.received_at = kNow - 299'999; }, kRan},
        {"received 300,000 ms ago", [](World& w) { w.received_at = kNow - 300'000; },
         says("Proposition expirée. Recommencez la demande.")},
        {"received in the future", [](World& w) { w.received_at = kNow + 1; },
         says("Proposition expirée. Recommencez la demande.")},
        {"expired beats offline account",
         [](World& w) {
             // Two reasons to refuse at once: an age of 400,000 ms and an account that cannot be
             // checked offline. The expected text shows that freshness is tested first.
             w.received_at = kNow - 400'000;
             w.account = "user-1";
             w.config.offline = true;
         },
         says("Proposition expirée. Recommencez la demande.")},
        {"account recorded, offline",
         [](World& w) {
             // Being offline is refused here because the plan is tied to an account; without one,
             // an offline plan can run, as a later case shows.
             w.account = "user-1";
             w.config.offline = true;
         },
         says("Reconnectez-vous pour vérifier cette proposition du compte.")},
        {"account recorded, same user, signed in", [](World& w) { w.account = "user-1"; }, kRan},
        {"credential store failure",
         [](World& w) {
             w.account = "user-1";
             // The error text is passed on unchanged.
             w.session = std::unexpected(std::string("Session du coffre invalide."));
         },
         says("Session du coffre invalide.")},
        {"no stored session",
         [](World& w) {
             w.account = "user-1";
             // The read succeeds but finds nothing, which has a different text from a failed read.
             w.session = std::optional<api::DeviceSession>();
         },
         says("Compte déconnecté.")},
        {"session of another user", [](World& w) { w.account = "user-2"; },
         says("Le compte a changé ou a été déconnecté.")},
        {"session expiring exactly now",
         [](World& w) {
             // The limit is exclusive: a session whose expiry equals the current time has already
             // ended.
             w.account = "user-1";
             (*w.session)->expires_at = kNow;
         },
         says("Le compte a changé ou a été déconnecté.")},
        {"account no longer signed in",
         [](World& w) {
             // The stored session is still valid and belongs to the right user, so the refusal
             // comes from the separate account check.
             w.account = "user-1";
             w.signed_in = false;
         },
         says("Le compte a changé ou a été déconnecté.")},
        {"account check failed",
         [](World& w) {
             // A check that fails keeps its own text, while a plain false above gets the general
             // one.
             w.account = "user-1";
             w.signed_in = std::unexpected(std::string("Session expirée ou révoquée. Reconnectez-vous."));
         },
         says("Session expirée ou révoquée. Reconnectez-vous.")},
        {"two steps", [](World& w) { w.plan["steps"].push_back(w.plan["steps"][0]); },
         says("Proposition invalide.")},
        {"no step", [](World& w) { w.plan["steps"] = Json::array(); }, says("Proposition invalide.")},
        {"step carrying bind", [](World& w) { w.plan["steps"][0]["bind"] = Json::object(); },
         says("Proposition invalide.")},
        {"client not built", [](World& w) { w.client = std::unexpected(api::ApiError::offline()); },
         says("Hors connexion. Votre bibliothèque reste disponible.")},
        {"pre-start check failed",
         [](World& w) { w.install = std::unexpected(std::string("Outil non installé.")); },
         says("Outil non installé.")},
        {"catalogue detail not found",
         [](World& w) { w.detail = std::unexpected(api::ApiError::not_found()); },
         says("Cet outil n’est plus disponible.")},
        {"catalogue detail unavailable",
         [](World& w) { w.detail = std::unexpected(api::ApiError::unavailable()); },
         says("Catalogue indisponible. Réessayez dans un instant.")},
        {"another version published", [](World& w) { w.detail->tool.version = "1.2.4"; },
         says("La version publiée a changé. Actualisez cet outil depuis le Store avant de confirmer.")},
        {"another digest published", [](World& w) { w.detail->descriptor.sha256 = std::string(64, 'c'); },
         says("La version publiée a changé. Actualisez cet outil depuis le Store avant de confirmer.")},
        {"offline: published version not asked",
         [](World& w) {
             // Version 9.9.9 would be refused if it were compared with the installed 1.2.3, so a
             // successful run shows that the comparison is skipped offline.
             w.config.offline = true;
             w.detail->tool.version = "9.9.9";
         },
         kRan},
        {"package path not Unicode",
         [](World& w) { w.install->installed.package_path = std::string("/data/\xff/package.tool"); },
         says("Paquet invalide.")},
        {"trust path not Unicode",
         [](World& w) { w.install->installed.trust_path = std::string("/data/\xc3(.json"); },
         says("Clés invalides.")},
        {"package refused",
         [](World& w) { w.artifact = std::unexpected(std::string("Configuration de confiance modifiée")); },
         says("Configuration de confiance modifiée")},
        {"action not in the contract", [](World& w) { w.plan = one_step("product"); },
         says("Action inconnue.")},
        {"action declaring a permission",
         [](World& w) { w.artifact->contract.actions[0].permissions = {"file.read"}; },
         says("Cette action demande un accès sensible. Ouvrez l’outil pour accorder ses autorisations ; "
              "aucune "
              "autorisation n’est créée par l’IA.")},
        {"action writing locally",
         [](World& w) { w.artifact->contract.actions[0].side_effect = "local-write"; },
         says("Cette action demande un accès sensible. Ouvrez l’outil pour accorder ses autorisations ; "
              "aucune "
              "autorisation n’est créée par l’IA.")},
        {"action using the network",
         [](World& w) { w.artifact->contract.actions[0].side_effect = "network"; },
         says("Cette action demande un accès sensible. Ouvrez l’outil pour accorder ses autorisations ; "
              "aucune "
              "autorisation n’est créée par l’IA.")},
        {"private runtime not built", [](World& w) { w.bridge_available = false; },
         says("Moteur indisponible.")},
        {"the run's own message",
         [](World& w) {
             // The plan is well formed and names a known action; just the value of a is text
             // instead of a number.
             w.plan = one_step("sum", Json{{"a", "deux"}});
         },
         says("Proposition refusée par le moteur local.")},
    };
    for (const Case& c : cases) {
        // A fresh World for each row, since both the row's change and the run itself alter it.
        World w;
        c.set(w);
        EXPECT_EQ(w.run(), c.result) << c.name;
    }
}

TEST(ProposalChecks, WithoutAccountNothingOfTheAccountIsRead) {
    World w;
    w.config.offline = true;
    EXPECT_EQ(w.run(), kRan);
    EXPECT_EQ(w.sessions_read, 0);
    EXPECT_EQ(w.accounts_read, 0);
    EXPECT_EQ(w.details_read, 0);

    // With an account, offline stops the run before the session or the install is looked at. The
    // text is covered by the table, so the result is ignored here.
    World offline_account;
    offline_account.account = "user-1";
    offline_account.config.offline = true;
    offline_account.run();
    EXPECT_EQ(offline_account.sessions_read, 0);
    EXPECT_EQ(offline_account.installs_checked, 0);
}

TEST(ProposalChecks, PackageCheckedWithThePinnedTrustDigestAndLeaseHeldForTheRun) {
    World w;
    w.account = "user-1";
    EXPECT_EQ(w.run(), kRan);
    EXPECT_EQ(w.pinned_seen, std::optional<std::string>(std::string(64, 'b')));
    EXPECT_EQ(w.details_read, 1);
    EXPECT_EQ(w.accounts_read, 1);
    // Needed beside the next check: a weak pointer that was never set also counts as expired, so
    // that one alone would pass without any lease.
    EXPECT_TRUE(w.lease_held_during_action);
    EXPECT_TRUE(w.lease.expired()) << "the lease is released once the run has returned";
}

TEST(ProposalChecks, FindActionForStep) {
    std::vector<contract::Action> actions(3);
    actions[0].id = "a";
    actions[1].id = "b";
    actions[2].id = "b";
    actions[2].description = "second";
    // With two actions named b the first wins. The result points into the vector, so it is valid
    // just as long as the vector is alive and unchanged.
    EXPECT_EQ(find_action_for_step(actions, one_step("b")), &actions[1]);
    EXPECT_EQ(find_action_for_step(actions, one_step("c")), nullptr);
    // Malformed plans give a null pointer instead of an exception: an empty list of steps, no
    // steps at all, or an action_id that is a number.
    EXPECT_EQ(find_action_for_step(actions, Json{{"steps", Json::array()}}), nullptr);
    EXPECT_EQ(find_action_for_step(actions, Json::object()), nullptr);
    EXPECT_EQ(find_action_for_step(actions, Json{{"steps", Json::array({{{"action_id", 1}}})}}), nullptr);
    EXPECT_EQ(find_action_for_step({}, one_step("a")), nullptr);
}

} // namespace
} // namespace nembra::assistant
