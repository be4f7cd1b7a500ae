// Confirmed plans run on real signed demo tools, installed in a data folder as the library keeps them,
// through the program's own pre-start check, package verification and WebAssembly runtime.
#include <gtest/gtest.h>

#include "assistant/confirmed_run.hpp"
#include "desktop/assistant_env.hpp"
#include "desktop/fixture.hpp"

namespace nembra::assistant {
namespace {

namespace fs = std::filesystem;
using desktop::testing::install_demo_tool;

// Gives each test its own temporary data folder and a real proposal environment, then runs plans
// through the same function as the program and keeps what a user would finally see.
class LocalRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = desktop::testing::make_temp_dir("nembra-ai-run");
        // A fatal check, so that no path is built on an empty folder name.
        ASSERT_FALSE(dir_.empty());
        config_.data_dir = dir_;
        config_.trust_path = dir_ / "trust.json";
        config_.api_origin = "https://api.example";
        config_.offline = true;
        // The program's own environment is kept except for make_client, replaced below by one that
        // builds the client from the origin and the offline flag set here.
        env_ = desktop::assistant_proposal_env();
        env_.make_client = [](const DesktopConfig& c) {
            return api::ApiClient::create(c.api_origin, c.offline);
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    void install(const std::string& name, const std::string& module) {
        install_demo_tool(dir_, NEMBRA_TOOLS_SOURCE, name, module);
    }

    // Runs the plan and gives the final (status, output) of each step.
    std::vector<std::pair<std::string, std::string>> run(std::vector<Json> steps,
                                                         std::vector<std::string> files = {}) {
        // Sized from steps before they are moved into the plan below. A step that is never written
        // keeps "À lancer", which would show up in a test.
        std::vector<std::pair<std::string, std::string>> state(steps.size(), {"À lancer", ""});
        ConfirmedRunHooks hooks;
        hooks.job = proposal_step_job(env_);
        hooks.file_name = [](std::string_view base, const Json&, std::string_view) {
            return std::string(base) + ".bin";
        };
        // Later writes replace earlier ones, so only the final status remains. The output changes
        // only when a write carries one, so a failed step keeps its empty text. A step index
        // outside the plan makes at() throw.
        hooks.write = [&](std::vector<StepWrite> writes) {
            for (StepWrite& w : writes) {
                state.at(w.step).first = w.status;
                if (w.output) state.at(w.step).second = *w.output;
            }
        };
        // Stamped with the clock of the environment that also runs the job, so the proposal is
        // fresh.
        ConfirmedPlan plan{std::move(steps), std::move(files), std::nullopt, env_.now_ms()};
        run_confirmed_plan(config_, plan, hooks);
        return state;
    }

    fs::path dir_;
    DesktopConfig config_;
    ProposalEnv env_;
};

// Unlike a step of the AI plan document, this one always has a "bind" member, empty by default.
Json step(std::string tool, std::string action, Json input, Json bind = Json::object()) {
    return Json{{"tool_id", std::move(tool)},
                {"action_id", std::move(action)},
                {"input", std::move(input)},
                {"bind", std::move(bind)},
                {"requires_consent", true}};
}

// The first result is 25 × 48 = 1200. It replaces the given 0, so the addition gives 1200 + 1 =
// 1201; without the binding it would give 1.
TEST_F(LocalRunTest, LocalExampleThenAnAdditionBoundToItsResult) {
    install("calculatrice", "calculatrice");
    auto state = run({step("calculatrice", "multiply", Json{{"a", 25}, {"b", 48}}),
                      step("calculatrice", "add", Json{{"a", 0}, {"b", 1}},
                           Json{{"a", {{"step", 0}, {"output", "result"}}}})});
    EXPECT_EQ(state[0],
              (std::pair<std::string, std::string>{"Exécutée localement", "{\n  \"result\": 1200\n}"}));
    EXPECT_EQ(state[1],
              (std::pair<std::string, std::string>{"Exécutée localement", "{\n  \"result\": 1201\n}"}));
}

TEST_F(LocalRunTest, AttachedFileThroughTwoTools) {
    install("formateur-texte", "formateur-texte");
    install("compteur-mots", "compteur-mots");
    // The file reaches the first tool as base64 (its member is not data_text), the formatted text the second.
    auto state = run(
        {step("formateur-texte", "format", Json::object(), Json{{"text", {{"file", 0}}}}),
         step("compteur-mots", "count", Json::object(), Json{{"text", {{"step", 0}, {"output", "text"}}}})},
        {"bonjour le monde"});
    ASSERT_EQ(state[0].first, "Exécutée localement") << state[0].second;
    // Searched for inside the output, so the test does not depend on what the tool puts around the
    // text.
    EXPECT_NE(state[0].second.find("Ym9uam91ciBsZSBtb25kZQ=="), std::string::npos) << state[0].second;
    ASSERT_EQ(state[1].first, "Exécutée localement");
    // The count is 1 and not 3 because the second tool receives the base64 form of "bonjour le
    // monde", which has no spaces.
    EXPECT_NE(state[1].second.find("\"words\": 1"), std::string::npos) << state[1].second;
}

TEST_F(LocalRunTest, RefusalsStopTheRun) {
    install("calculatrice", "calculatrice");
    struct Case {
        const char* name;
        Json first;
        std::string status;
    };
    // Each first step passes the checks before the one it is meant to fail: a tool that is not
    // installed, an action the tool does not have, an input of the wrong type, then a division by
    // zero that satisfies the schema and fails only in the tool.
    const Case cases[] = {
        {"tool not installed", step("compteur-mots", "count", Json{{"text", "x"}}), "Outil non installé."},
        {"action not in the contract", step("calculatrice", "power", Json{{"a", 1}, {"b", 2}}),
         "Action inconnue."},
        {"input refused by the tool's schema", step("calculatrice", "add", Json{{"a", "un"}, {"b", 2}}),
         "Proposition refusée par le moteur local."},
        {"action failing in the tool", step("calculatrice", "divide", Json{{"a", 1}, {"b", 0}}),
         "L’action locale a échoué."},
    };
    for (const Case& c : cases) {
        // The second step is valid and its tool is installed, so only the failure before it can
        // explain that it does not run.
        auto state = run({c.first, step("calculatrice", "add", Json{{"a", 1}, {"b", 2}})});
        EXPECT_EQ(state[0].first, c.status) << c.name;
        EXPECT_EQ(state[1].first, "Non lancée") << c.name;
    }
}

TEST_F(LocalRunTest, CapabilityRequestFromTheToolEndsTheRun) {
    desktop::testing::install_tool(dir_, "caps-tool", "Capacités", "caps");
    // The input itself names the capability to ask for, so the request is made while the action
    // runs and not at start-up.
    auto state = run({step("caps-tool", "count",
                           Json{{"capability", "storage.read"}, {"request", {{"key", "k"}}}, {"n", 9}})});
    EXPECT_EQ(state[0].first, "Accès sensible refusé : utilisez l’interface de l’outil.");
    // A refused step writes no result, so the text stays as run() first set it.
    EXPECT_EQ(state[0].second, "");
}

TEST_F(LocalRunTest, ExpiredProposalRunsNothing) {
    install("calculatrice", "calculatrice");
    const std::uint64_t now = env_.now_ms();
    std::vector<std::pair<std::string, std::string>> state(1);
    ConfirmedRunHooks hooks;
    // The file_name hook is left unset because the job is refused and there is no result whose
    // files need a name.
    hooks.job = proposal_step_job(env_);
    hooks.write = [&](std::vector<StepWrite> writes) {
        for (StepWrite& w : writes)
            state.at(w.step).first = w.status;
    };
    // The proposal is 300,000 ms, or five minutes, old and counts as expired at that age. The tool
    // is installed and the step is valid, so its age is the only reason for the refusal.
    run_confirmed_plan(
        config_,
        ConfirmedPlan{
            {step("calculatrice", "multiply", Json{{"a", 2}, {"b", 3}})}, {}, std::nullopt, now - 300'000},
        hooks);
    EXPECT_EQ(state[0].first, "Proposition expirée. Recommencez la demande.");
}

} // namespace
} // namespace nembra::assistant
