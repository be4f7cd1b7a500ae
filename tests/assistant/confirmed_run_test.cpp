// The confirmed run of proposed steps: bindings, the one-step plans handed to the step job, the writes of
// each step's status, shown result and files, and the stop at the first failing step.
#include <gtest/gtest.h>

#include <stdexcept>

#include "assistant/confirmed_run.hpp"

namespace nembra::assistant {
namespace {

// Builds a step as it was proposed. A null bind leaves the member out, while an empty object keeps
// it present with nothing to bind; the tests use both.
Json proposed(std::string tool, std::string action, Json input, Json bind = nullptr) {
    Json step = {{"tool_id", std::move(tool)},
                 {"action_id", std::move(action)},
                 {"input", std::move(input)},
                 {"requires_consent", true}};
    if (!bind.is_null()) step["bind"] = std::move(bind);
    return step;
}

TEST(ResolveStepInputs, Bindings) {
    // The literal is split after \xff because the following "c" is a hex digit and would be read
    // as part of the escape. File 0 holds a lone invalid byte and a sequence cut after two of its
    // three bytes; each becomes one replacement character in the expected text.
    const std::vector<std::string> files = {std::string("ab\xff"
                                                        "c\xe2\x82"),
                                            "hello"};
    // Output 0 is an object with a path-like text and a number. Output 1 is an array, there to
    // show that a member cannot be taken from a result that is not an object.
    const std::vector<Json> outputs = {Json{{"text", "/home/u/secret"}, {"n", 3}}, Json::array({1})};
    struct Case {
        const char* name;
        Json step;
        std::expected<Json, std::string> result;
    };
    // The expected step has no "bind" member: bindings are used up when the input is resolved.
    auto resolved = [](Json input) {
        return Json{{"tool_id", "outil"},
                    {"action_id", "act"},
                    {"input", std::move(input)},
                    {"requires_consent", true}};
    };
    auto fails = [](std::string_view text) { return std::unexpected(std::string(text)); };
    // A file bound to "data" arrives as base64, so "hello" becomes "aGVsbG8=", while one bound to
    // "data_text" arrives as text. With two files, index 2 is a valid number with no attachment
    // and gets the missing-file text; 1.5 and -1 are no index at all and make the proposal
    // invalid. With two outputs, step 2 has not run yet and gets the same text as a missing
    // member.
    const Case cases[] = {
        {"no bindings", proposed("outil", "act", Json{{"x", 1}}), resolved(Json{{"x", 1}})},
        {"file as base64", proposed("outil", "act", Json{{"x", 1}}, Json{{"data", {{"file", 1}}}}),
         resolved(Json{{"x", 1}, {"data", "aGVsbG8="}})},
        {"file as text, invalid bytes replaced",
         proposed("outil", "act", Json::object(), Json{{"data_text", {{"file", 0}}}}),
         resolved(Json{{"data_text", "ab\xef\xbf\xbd"
                                     "c\xef\xbf\xbd"}})},
        {"bound member replaces the given one",
         proposed("outil", "act", Json{{"text", "old"}}, Json{{"text", {{"step", 0}, {"output", "text"}}}}),
         resolved(Json{{"text", "/home/u/secret"}})},
        {"file binding wins over a step binding",
         proposed("outil", "act", Json::object(), Json{{"t", {{"file", 1}, {"step", 0}, {"output", "n"}}}}),
         resolved(Json{{"t", "aGVsbG8="}})},
        {"bindings in name order, both kinds",
         proposed("outil", "act", Json::object(),
                  Json{{"b", {{"step", 0}, {"output", "n"}}}, {"a", {{"file", 1}}}}),
         resolved(Json{{"a", "aGVsbG8="}, {"b", 3}})},
        {"bind not an object is no binding", proposed("outil", "act", Json{{"x", 1}}, Json::array({1})),
         resolved(Json{{"x", 1}})},
        {"file beyond the attachments", proposed("outil", "act", Json::object(), Json{{"d", {{"file", 2}}}}),
         fails("Fichier joint introuvable.")},
        {"file 1.5 without step", proposed("outil", "act", Json::object(), Json{{"d", {{"file", 1.5}}}}),
         fails("Proposition invalide.")},
        {"file -1 without step", proposed("outil", "act", Json::object(), Json{{"d", {{"file", -1}}}}),
         fails("Proposition invalide.")},
        {"step without output", proposed("outil", "act", Json::object(), Json{{"d", {{"step", 0}}}}),
         fails("Proposition invalide.")},
        {"binding not an object", proposed("outil", "act", Json::object(), Json{{"d", 0}}),
         fails("Proposition invalide.")},
        {"step not yet run",
         proposed("outil", "act", Json::object(), Json{{"d", {{"step", 2}, {"output", "n"}}}}),
         fails("Résultat de l’étape précédente introuvable.")},
        {"no such member",
         proposed("outil", "act", Json::object(), Json{{"d", {{"step", 0}, {"output", "m"}}}}),
         fails("Résultat de l’étape précédente introuvable.")},
        {"output not an object",
         proposed("outil", "act", Json::object(), Json{{"d", {{"step", 1}, {"output", "0"}}}}),
         fails("Résultat de l’étape précédente introuvable.")},
        {"input missing", Json{{"tool_id", "outil"}, {"action_id", "act"}}, fails("Proposition invalide.")},
        {"input an array", proposed("outil", "act", Json::array()), fails("Proposition invalide.")},
        {"step not an object", Json::array(), fails("Proposition invalide.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_step_inputs(c.step, files, outputs), c.result) << c.name;

    // Only the four members are carried; requires_consent is always true; missing ids become null.
    Json odd = {{"action_id", 5}, {"input", Json::object()}, {"requires_consent", false}, {"extra", 1}};
    // The ids are not checked here: the number 5 passes through as it is. Only a missing or wrong
    // input is refused at this point.
    EXPECT_EQ(
        resolve_step_inputs(odd, {}, {}),
        (std::expected<Json, std::string>(Json{
            {"tool_id", nullptr}, {"action_id", 5}, {"input", Json::object()}, {"requires_consent", true}})));
}

TEST(ShownResult, IndentedRedactedOrTooLarge) {
    // Members come out in name order with two spaces of indent, and empty objects and arrays stay
    // on one line. The nested "path" is masked because of its name, at whatever level it stands
    // here.
    EXPECT_EQ(
        shown_result_text(
            Json{{"b", Json::array()}, {"a", {{"path", "/x"}, {"o", Json::object()}}}, {"n", 1.5}}),
        "{\n  \"a\": {\n    \"o\": {},\n    \"path\": \"[masqué]\"\n  },\n  \"b\": [],\n  \"n\": 1.5\n}");
    // A result over the limit is replaced by a fixed text as a whole, not cut short.
    EXPECT_EQ(shown_result_text(Json{{"text", std::string(40'000, 'x')}}),
              "Résultat trop volumineux pour être affiché.");
}

// Plays the host of a run: it keeps every plan and write it is given and answers jobs from a list.
// The hooks capture its address, so it must outlive the run.
struct Recorder {
    // One inner list for each call of the write hook, so the tests also check which steps are
    // written together.
    std::vector<std::vector<StepWrite>> writes;
    std::vector<Json> plans;
    // The answer for job i is at index i; jobs past the end of the list succeed with {"ok": true}.
    std::vector<std::function<std::expected<Json, std::string>(const Json& plan)>> answers;
    // Makes the first job set gone, the value the abandoned hook reports, which imitates a view
    // closed while a job runs.
    bool abandon_after_job = false;
    bool gone = false;

    ConfirmedRunHooks hooks() {
        ConfirmedRunHooks h;
        h.job = [this](const DesktopConfig&, const Json& plan, const std::optional<std::string>& account,
                       std::uint64_t received_at) -> std::expected<Json, std::string> {
            // Checked on every job: the account and time of the confirmed plan must reach each
            // step unchanged. The values are those set in plan_of, so change both together.
            EXPECT_EQ(account, std::optional<std::string>("user-7"));
            EXPECT_EQ(received_at, 1234u);
            plans.push_back(plan);
            const std::size_t i = plans.size() - 1;
            // Set before the job returns, so the run finds itself abandoned the next time it asks,
            // with a result already in hand.
            if (abandon_after_job) gone = true;
            if (i < answers.size()) return answers[i](plan);
            return Json{{"ok", true}};
        };
        // Joins the base and the member: "calculatrice" and "png_base64" give
        // "calculatrice-png_base64.bin". The expected writes rely on this form.
        h.file_name = [](std::string_view base, const Json&, std::string_view member) {
            return std::string(base) + "-" + std::string(member) + ".bin";
        };
        h.write = [this](std::vector<StepWrite> w) { writes.push_back(std::move(w)); };
        h.abandoned = [this] { return gone; };
        return h;
    }
};

ConfirmedPlan plan_of(std::vector<Json> steps, std::vector<std::string> files = {}) {
    return ConfirmedPlan{std::move(steps), std::move(files), std::string("user-7"), 1234};
}

// A write that changes the status only. Its files are nullopt, which is not equal to the empty
// list written for a finished step that produced no file.
StepWrite status(std::size_t step, std::string_view text) {
    return StepWrite{step, std::string(text), std::nullopt, std::nullopt};
}

TEST(ConfirmedRun, TwoStepsWithBindingsHandTheRawResultOn) {
    Recorder r;
    // The values are scripted, not computed. The second answer returns the "a" it received, so
    // 1200 in its result proves that the binding replaced the given 0.
    r.answers = {
        [](const Json&) {
            return Json{{"result", 1200}, {"path", "/home/u/calc"}, {"png_base64", "iVBO"}};
        },
        [](const Json& plan) {
            return Json{{"result", plan["steps"][0]["input"]["a"]}};
        },
    };
    const ConfirmedPlan plan =
        plan_of({proposed("calculatrice", "multiply", Json{{"a", 25}, {"b", 48}}, Json::object()),
                 proposed("calculatrice", "add", Json{{"a", 0}, {"b", 1}},
                          Json{{"a", {{"step", 0}, {"output", "result"}}},
                               {"p", {{"step", 0}, {"output", "path"}}}})});
    run_confirmed_plan(DesktopConfig{}, plan, r.hooks());

    ASSERT_EQ(r.plans.size(), 2u);
    // Every step is handed on as a complete plan of its own, with one step and without its "bind"
    // member, even though the proposal had an empty one.
    EXPECT_EQ(r.plans[0], (Json{{"v", 1},
                                {"summary", "Action approuvée localement"},
                                {"steps", Json::array({{{"tool_id", "calculatrice"},
                                                        {"action_id", "multiply"},
                                                        {"input", {{"a", 25}, {"b", 48}}},
                                                        {"requires_consent", true}}})}}));
    // The later step receives the raw value, even a member the shown text masks.
    EXPECT_EQ(r.plans[1]["steps"][0]["input"], (Json{{"a", 1200}, {"b", 1}, {"p", "/home/u/calc"}}));

    // Each step is written twice, when its check starts and when it ends. The shown text masks
    // "png_base64", but the file keeps the real content "iVBO". The second step has no such
    // member, so its file list is present and empty.
    const std::vector<std::vector<StepWrite>> expected = {
        {status(0, "Vérification locale…")},
        {StepWrite{0, "Exécutée localement",
                   "{\n  \"path\": \"[masqué]\",\n  \"png_base64\": \"[masqué]\",\n  \"result\": 1200\n}",
                   std::vector<ResultFile>{{"calculatrice-png_base64.bin", "iVBO"}}}},
        {status(1, "Vérification locale…")},
        {StepWrite{1, "Exécutée localement", "{\n  \"result\": 1200\n}", std::vector<ResultFile>{}}},
    };
    EXPECT_EQ(r.writes, expected);
}

TEST(ConfirmedRun, FirstFailureEndsTheRun) {
    Recorder r;
    r.answers = {
        [](const Json&) {
            return Json{{"n", 1}};
        },
        [](const Json&) -> std::expected<Json, std::string> {
            return std::unexpected(std::string("Action inconnue."));
        },
    };
    run_confirmed_plan(
        DesktopConfig{},
        plan_of({proposed("a-tool", "x", Json::object()), proposed("a-tool", "y", Json::object()),
                 proposed("a-tool", "z", Json::object())}),
        r.hooks());
    EXPECT_EQ(r.plans.size(), 2u) << "the third step never runs";
    // Two writes for the step that succeeded and two for the one that failed. The third step gets
    // no write of its own.
    ASSERT_EQ(r.writes.size(), 4u);
    EXPECT_EQ(r.writes[1][0].status, "Exécutée localement");
    // The failing step and those after it are updated in one write, so no step is left looking as
    // if it were still to run.
    EXPECT_EQ(r.writes[3], (std::vector<StepWrite>{status(1, "Action inconnue."), status(2, "Non lancée")}));
}

TEST(ConfirmedRun, StepFailuresBeforeAndDuringTheJob) {
    struct Case {
        const char* name;
        Json step;
        // Null for the cases that must fail before any job is called.
        std::function<std::expected<Json, std::string>(const Json&)> answer;
        std::string text;
        // How many jobs are expected: 0 when the input cannot be resolved, 1 when the failure
        // comes from the job itself.
        std::size_t jobs;
    };
    // A step bound to its own index fails like one bound to a later step, since its result does
    // not exist yet. An exception thrown by the job is caught by the run and becomes a fixed text,
    // while an error returned by the job is shown word for word.
    const Case cases[] = {
        {"input not an object", proposed("a-tool", "x", Json::array()), nullptr, "Proposition invalide.", 0},
        {"file binding without attachment",
         proposed("a-tool", "x", Json::object(), Json{{"d", {{"file", 0}}}}), nullptr,
         "Fichier joint introuvable.", 0},
        {"binding to its own step",
         proposed("a-tool", "x", Json::object(), Json{{"d", {{"step", 0}, {"output", "n"}}}}), nullptr,
         "Résultat de l’étape précédente introuvable.", 0},
        {"job ended by a fault", proposed("a-tool", "x", Json::object()),
         [](const Json&) -> std::expected<Json, std::string> { throw std::runtime_error("fault"); },
         "Exécution interrompue.", 1},
        {"job's own text", proposed("a-tool", "x", Json::object()),
         [](const Json&) -> std::expected<Json, std::string> {
             return std::unexpected(std::string("Proposition expirée. Recommencez la demande."));
         },
         "Proposition expirée. Recommencez la demande.", 1},
    };
    for (const Case& c : cases) {
        Recorder r;
        // A null function must stay out of the list: the recorder would call it, and calling an
        // empty std::function throws.
        if (c.answer) r.answers = {c.answer};
        run_confirmed_plan(DesktopConfig{}, plan_of({c.step, proposed("a-tool", "y", Json::object())}),
                           r.hooks());
        EXPECT_EQ(r.plans.size(), c.jobs) << c.name;
        // The first status is written before the input is resolved, so it appears even in the
        // cases where no job runs.
        EXPECT_EQ(r.writes,
                  (std::vector<std::vector<StepWrite>>{{status(0, "Vérification locale…")},
                                                       {status(0, c.text), status(1, "Non lancée")}}))
            << c.name;
    }
}

// The size limit concerns the display only. The step still counts as executed, its file is still
// offered, and the next step receives the whole text, as its length of 40000 shows.
TEST(ConfirmedRun, LargeResultIsExecutedButNotShown) {
    Recorder r;
    r.answers = {[](const Json&) {
                     return Json{{"text", std::string(40'000, 'x')}, {"pdf_base64", "JVBE"}};
                 },
                 [](const Json& plan) {
                     return Json{{"len", plan["steps"][0]["input"]["t"].get<std::string>().size()}};
                 }};
    // The first step's tool_id is a number, so it cannot serve as the base of the file name;
    // "resultat" takes its place.
    run_confirmed_plan(
        DesktopConfig{},
        plan_of({Json{{"tool_id", 7}, {"action_id", "x"}, {"input", Json::object()}},
                 proposed("a-tool", "y", Json::object(), Json{{"t", {{"step", 0}, {"output", "text"}}}})}),
        r.hooks());
    ASSERT_EQ(r.writes.size(), 4u);
    EXPECT_EQ(r.writes[1][0],
              (StepWrite{0, "Exécutée localement", "Résultat trop volumineux pour être affiché.",
                         std::vector<ResultFile>{{"resultat-pdf_base64.bin", "JVBE"}}}));
    EXPECT_EQ(r.writes[3][0].output, std::optional<std::string>("{\n  \"len\": 40000\n}"));
}

TEST(ConfirmedRun, NoStepsAndAbandonedRuns) {
    Recorder none;
    // An empty plan ends without a single write, so a host cannot wait for one as the sign that
    // the run is over.
    run_confirmed_plan(DesktopConfig{}, plan_of({}), none.hooks());
    EXPECT_TRUE(none.writes.empty());
    EXPECT_TRUE(none.plans.empty());

    // The view went away while the first job ran: its result is dropped and nothing more runs.
    Recorder gone;
    gone.abandon_after_job = true;
    run_confirmed_plan(
        DesktopConfig{},
        plan_of({proposed("a-tool", "x", Json::object()), proposed("a-tool", "y", Json::object())}),
        gone.hooks());
    EXPECT_EQ(gone.plans.size(), 1u);
    // Only the write made before the job remains. The second step is not even marked as not run,
    // since nobody is left to see it.
    EXPECT_EQ(gone.writes, (std::vector<std::vector<StepWrite>>{{status(0, "Vérification locale…")}}));
}

} // namespace
} // namespace nembra::assistant
