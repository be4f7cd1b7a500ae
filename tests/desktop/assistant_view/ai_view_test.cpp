// The assistant tab on the headless host with fake requests, step job and dialogs: the empty thread, the
// quota line, the composer's checks, a reply with a plan and its local run, a failed reply that gives the
// message back, refusing a plan, attachments and result files.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "desktop/assistant_view/ai_view.hpp"
#include "desktop/assistant_view/texts.hpp"
#include "support/gate.hpp"
#include "support/headless_host.hpp"

namespace nembra::desktop::assistant_view {
namespace {

using common::Json;
using view::DomNode;

using test::Gate;

// A fixed present in milliseconds, so that remaining times can be worked out exactly: kNow +
// 3'540'000 is 59 minutes ahead.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The fake services and the tests meet in these fields: the fakes take their answers from them and
// record there what they were given. A test sets the answers first, acts on the page, lets the
// host settle and then reads the records.
struct AssistantTab : ::testing::Test {
    // The chat, quota and step fakes hold it while they touch the shared fields, because a request
    // can be under way while the test goes on.
    std::mutex mutex;
    // Used up from the front, one for each chat request. When it is empty, chat answers with a
    // plain "ok" and no steps.
    std::deque<JsonResult> replies;
    // One entry for each request, holding all the messages sent with it. sent_ids, in contrast,
    // keeps only the latest request's list.
    std::vector<std::vector<Json>> sent_messages;
    std::vector<std::vector<std::string>> sent_kinds;
    std::vector<std::string> sent_ids;
    JsonResult quota_reply = Json{{"remaining", 12}, {"limit", 20}, {"resets_at", kNow + 3'540'000}};
    int quota_calls = 0;
    std::vector<Json> step_plans;
    std::vector<std::optional<std::string>> step_users;
    // While unset, each step succeeds with {"result": 1}.
    std::function<std::expected<Json, std::string>(const Json& step)> step_result;
    // Read when the dialog is asked for and not when the view is mounted, so a test can change the
    // choice between two clicks.
    std::optional<std::vector<std::filesystem::path>> picked;
    std::vector<std::string> save_names;
    std::optional<std::filesystem::path> save_path;
    // Holds a chat request back while closed, so the waiting state of the page can be examined.
    Gate gate;
    std::uint64_t now = kNow;

    platform::DesktopConfig config;
    std::unique_ptr<view::HeadlessHost> host;

    std::shared_ptr<AssistantServices> services() {
        auto s = std::make_shared<AssistantServices>();
        s->chat = [this](const platform::DesktopConfig&, const std::vector<Json>& m,
                         const std::vector<std::string>& ids,
                         const std::vector<std::string>& kinds) -> JsonResult {
            // Passed before the lock is taken. A request held at the gate with the mutex locked
            // would also block the quota and step fakes.
            gate.pass();
            std::lock_guard lock(mutex);
            sent_messages.push_back(m);
            sent_kinds.push_back(kinds);
            sent_ids = ids;
            if (replies.empty()) return Json{{"v", 2}, {"reply", "ok"}};
            JsonResult r = replies.front();
            replies.pop_front();
            return r;
        };
        s->quota = [this](const platform::DesktopConfig&) {
            std::lock_guard lock(mutex);
            ++quota_calls;
            return quota_reply;
        };
        s->account_user_id = [](const platform::DesktopConfig&) {
            return std::optional<std::string>("usr-1");
        };
        s->step_job = [this](const platform::DesktopConfig&, const Json& plan,
                             const std::optional<std::string>& user,
                             std::uint64_t received_at) -> std::expected<Json, std::string> {
            std::lock_guard lock(mutex);
            step_plans.push_back(plan);
            step_users.push_back(user);
            // The clock stays at kNow in these tests, so the plan has to carry that time of
            // arrival to its job.
            EXPECT_EQ(received_at, kNow);
            // Looking at the first step is enough, because the view hands steps over one at a
            // time, each in a plan of its own.
            return step_result ? step_result(plan["steps"][0]) : Json{{"result", 1}};
        };
        s->dialogs.pick_files = [this] { return picked; };
        s->dialogs.save_file = [this](std::string_view name) {
            save_names.emplace_back(name);
            return save_path;
        };
        s->clock = [this] { return now; };
        return s;
    }

    // Each call builds a new host and view from the present config, so the offline flag and the
    // quota answer must be set before it. Nodes found on the earlier host are not to be used
    // afterwards.
    void mount(std::vector<std::string> ids = {"calculatrice"}) {
        host = std::make_unique<view::HeadlessHost>();
        host->render<AiView>({config, std::move(ids), services()});
        host->settle();
    }
    // Tries the visible text first and the aria-label second. The tag is checked because other
    // nodes can carry the same text, such as a message that repeats a suggestion. Returns null
    // when there is no such button, so callers that dereference it count on its being shown.
    const DomNode* button(std::string_view text) {
        for (const auto* n : host->find_all_by_text(text))
            if (n->tag == "button") return n;
        for (const auto* n : host->find_all_by_tag("button"))
            if (auto* label = n->attribute("aria-label"); label && *label == text) return n;
        return nullptr;
    }
    // A missing property counts as enabled.
    bool disabled(const DomNode* n) {
        return n->properties.contains("disabled") && n->properties.at("disabled") == Json(true);
    }
    const DomNode* textarea() { return host->by_tag("textarea"); }
    std::string notice() { return host->by_class("ai-notice")->text_content(); }
    void type(std::string text) { ASSERT_TRUE(host->fire(*textarea(), "input", std::move(text))); }
    // Fires the change on each checkbox found. The type attribute is dereferenced unchecked, so
    // each input on the page must have one.
    void consent(bool on = true) {
        for (const auto* n : host->find_all_by_tag("input"))
            if (*n->attribute("type") == "checkbox") {
                ASSERT_TRUE(host->fire(*n, "change", on));
            }
    }
    void send() {
        // Submits the form directly instead of clicking the button, so a disabled button is not
        // what holds a message back: the view's own check has to do it.
        ASSERT_TRUE(host->fire(*host->by_tag("form"), "submit"));
        host->settle();
    }
    std::vector<std::string> texts(std::string_view cls) {
        std::vector<std::string> out;
        for (const auto* n : host->find_all_by_class(cls))
            out.push_back(n->text_content());
        return out;
    }
    std::string html() { return host->document()->outer_html(); }
};

TEST_F(AssistantTab, EmptyThreadGreetsAndSuggestionsOnlyFillTheTextArea) {
    mount();
    EXPECT_NE(host->by_text("Bonjour, comment puis-je vous aider ?"), nullptr);
    std::vector<std::string> ideas;
    for (const auto* b : host->by_class("ai-ideas")->children)
        ideas.push_back(b->text_content());
    EXPECT_EQ(ideas, (std::vector<std::string>{"Multiplie 25 par 48 puis ajoute 10",
                                               "Quels outils pour calculer le hash d’un fichier ?",
                                               "À quoi tu sers et que peux-tu faire ?"}));
    EXPECT_EQ(host->by_class("ai-typing"), nullptr);
    EXPECT_EQ(host->by_class("ai-subbar")->children[0]->text_content(), "Nouvelle conversation");
    ASSERT_TRUE(host->click(*button("Multiplie 25 par 48 puis ajoute 10")));
    EXPECT_EQ(textarea()->properties.at("value"), "Multiplie 25 par 48 puis ajoute 10");
    host->settle();
    EXPECT_TRUE(sent_messages.empty());
    // The send button waits for the consent box; the box's text names Nembra's service.
    EXPECT_TRUE(disabled(button("Envoyer")));
    EXPECT_EQ(
        host->by_class("ai-consent")->text_content(),
        " J’autorise l’envoi de mes messages, sans données privées, au service IA de Nembra. Mes fichiers ne "
        "sont jamais envoyés.");
    // The suggestion has already filled the text, so the box is the last condition missing.
    consent();
    EXPECT_FALSE(disabled(button("Envoyer")));
}

TEST_F(AssistantTab, QuotaLineAndMeter) {
    // Time left is rounded up to whole minutes: 3'540'000 ms is exactly 59 minutes, and one
    // millisecond more counts as 60, shown as 1 h 00.
    EXPECT_EQ(format_quota_reset(Json(kNow + 3'540'000), kNow), "dans 59 min");
    EXPECT_EQ(format_quota_reset(Json(kNow + 3'540'001), kNow), "dans 1 h 00");
    // 3'900'000 ms is 65 minutes; the minutes after the hour take two digits.
    EXPECT_EQ(format_quota_reset(Json(kNow + 3'900'000), kNow), "dans 1 h 05");
    EXPECT_EQ(format_quota_reset(Json(kNow + 1), kNow), "dans 1 min");
    // A time already past counts as 0 minutes, and so does a value that is not a number.
    EXPECT_EQ(format_quota_reset(Json(kNow - 5), kNow), "dans 0 min");
    EXPECT_EQ(format_quota_reset(Json("soon"), kNow), "dans 0 min");
    // The amounts are written as JSON values, so a missing one reads null and a string keeps its
    // quotes.
    EXPECT_EQ(quota_line(Json{{"limit", 20}}, kNow), "null / 20 crédits · recharge dans 0 min");
    EXPECT_EQ(quota_line(Json{{"remaining", "x"}, {"limit", 20}}, kNow),
              R"("x" / 20 crédits · recharge dans 0 min)");

    mount();
    EXPECT_EQ(quota_calls, 1);
    ASSERT_NE(host->by_class("ai-quota"), nullptr) << html();
    EXPECT_EQ(host->by_class("ai-quota")->text_content(), "12 / 20 crédits · recharge dans 59 min");
    const DomNode* meter = host->by_tag("meter");
    EXPECT_EQ(*meter->attribute("min"), "0");
    EXPECT_EQ(*meter->attribute("max"), "20");
    EXPECT_EQ(*meter->attribute("value"), "12");
    EXPECT_EQ(*meter->attribute("aria-label"), "Crédits IA restants");

    // None of these has a limit that is a number of zero or more, so no line is shown: null, a
    // limit given as a string, an array and a negative limit.
    for (Json q : {Json(), Json{{"limit", "20"}}, Json::array(), Json{{"limit", -1}}}) {
        quota_reply = q;
        mount();
        EXPECT_EQ(host->by_class("ai-quota"), nullptr) << q.dump();
    }
    // A failed quota request is silent: the line is missing and no notice appears, since the user
    // did not ask for it.
    quota_reply = std::unexpected(std::string("Compte momentanément injoignable."));
    mount();
    EXPECT_EQ(host->by_class("ai-quota"), nullptr);
    EXPECT_EQ(notice(), "");

    config.offline = true;
    quota_calls = 0;
    mount();
    // Offline, the quota is not even requested.
    EXPECT_EQ(quota_calls, 0);
    EXPECT_EQ(texts("ai-notice").back(),
              "IA indisponible hors connexion. Vos outils installés restent disponibles.");
}

TEST_F(AssistantTab, ComposerSendsOnlyWithConsentOnlineAndText) {
    mount();
    // The no-break space shows that trimming goes beyond ASCII blanks. Consent is given next, so
    // the blank text is the only thing left to stop the message, by submit and by Enter alike.
    type("  \t\u00a0 ");
    consent();
    send();
    ASSERT_TRUE(host->fire(*textarea(), "keydown", nullptr, "Enter"));
    host->settle();
    EXPECT_TRUE(sent_messages.empty());
    EXPECT_TRUE(disabled(button("Envoyer")));

    EXPECT_EQ(notice(), ""); // nothing to send, nothing to explain
    // The ideographic space at the end is trimmed too: the message sent below is just "Bonjour".
    type("  Bonjour\u3000");
    consent(false);
    ASSERT_TRUE(host->fire(*textarea(), "keydown", nullptr, "Enter"));
    host->settle();
    EXPECT_TRUE(sent_messages.empty());
    EXPECT_EQ(notice(), "Cochez l’autorisation d’envoi sous le champ de message pour écrire à Nembra IA.");
    consent();
    // Shift and Enter is a line break, handled by the page.
    ASSERT_TRUE(host->fire(*textarea(), "keydown", nullptr, "Enter", true));
    host->settle();
    EXPECT_TRUE(sent_messages.empty());
    ASSERT_TRUE(host->fire(*textarea(), "keydown", nullptr, "Enter"));
    host->settle();
    ASSERT_EQ(sent_messages.size(), 1u);
    EXPECT_EQ(sent_messages[0], (std::vector<Json>{Json{{"content", "Bonjour"}, {"role", "user"}}}));
    EXPECT_EQ(sent_ids, std::vector<std::string>{"calculatrice"});
    EXPECT_EQ(texts("ai-user"), std::vector<std::string>{"Bonjour"});
    // The first message becomes the conversation's title, and it keeps that place after later
    // ones.
    EXPECT_EQ(host->by_class("ai-subbar")->children[0]->text_content(), "Bonjour");
    EXPECT_EQ(textarea()->properties.at("value"), "");

    // Once the thread holds ten messages or more, every request holds eleven.
    for (int i = 0; i < 6; ++i) {
        type("question " + std::to_string(i));
        send();
    }
    EXPECT_EQ(sent_messages.back().size(), 11u);
    EXPECT_EQ(sent_messages.back().front(), (Json{{"content", "question 0"}, {"role", "user"}}));
    EXPECT_EQ(host->by_class("ai-subbar")->children[0]->text_content(), "Bonjour");
}

TEST_F(AssistantTab, AReplyWithTwoStepsRunsLocallyOnceConfirmed) {
    mount();
    picked = std::vector<std::filesystem::path>{};
    // The second step takes a from the first step's result, z from the second attached file and y
    // from an empty binding. Steps and files count from 0 here but from 1 on the page, so step 0
    // reads "étape 1" and file 1 reads "votre fichier 2".
    replies.push_back(Json{
        {"v", 2},
        {"reply", "Deux actions."},
        {"quota", {{"remaining", 11}, {"limit", 20}, {"resets_at", kNow}}},
        {"steps",
         {Json{{"tool_id", "calculatrice"},
               {"action_id", "multiply"},
               {"input", {{"a", 25}, {"b", 48}}},
               {"requires_consent", true}},
          Json{{"tool_id", "calculatrice"},
               {"action_id", "add"},
               {"input", {{"b", 10}}},
               {"bind",
                {{"a", {{"step", 0}, {"output", "result"}}}, {"z", {{"file", 1}}}, {"y", Json::object()}}},
               {"requires_consent", true}}}}});
    // Closed before the form is submitted, so the request is sure to be still waiting when the
    // page is examined.
    gate.close();
    type("Multiplie 25 par 48 puis ajoute 10");
    consent();
    ASSERT_TRUE(host->fire(*host->by_tag("form"), "submit"));
    // Runs only what is ready, since the request cannot finish until the gate is released.
    host->loop().run_ready();
    // While the request waits: the typing line, every starting control disabled.
    ASSERT_NE(host->by_class("ai-typing"), nullptr);
    EXPECT_EQ(host->revealed(), host->by_class("ai-typing")->id); // the thread's end is kept in view
    EXPECT_TRUE(disabled(button("Essayer un exemple local")));
    EXPECT_TRUE(disabled(button("Nouvelle conversation")));
    EXPECT_TRUE(disabled(button("Joindre un fichier")));
    EXPECT_TRUE(disabled(button("Envoyer")));
    gate.release();
    host->settle();
    EXPECT_EQ(host->by_class("ai-typing"), nullptr);
    ASSERT_EQ(host->find_all_by_class("ai-reply").size(), 1u);
    EXPECT_EQ(host->revealed(), host->by_class("ai-reply")->id); // the new reply is scrolled into view

    // The quota carried by the reply replaces the one fetched on mounting, 12 becoming 11, without
    // a second request.
    EXPECT_EQ(host->by_class("ai-quota")->text_content(), "11 / 20 crédits · recharge dans 0 min");
    EXPECT_EQ(host->by_class("ai-chain")->children[0]->text_content(), "2 actions à la suite");
    auto steps = host->find_all_by_class("ai-step");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0]->children[0]->text_content(), "1. calculatrice · multiply");
    EXPECT_EQ(steps[0]->children[1]->text_content(), "{\n  \"a\": 25,\n  \"b\": 48\n}");
    // Bindings come after the plain input in key order, a, y, z, and not as the plan listed them.
    // The empty one shows as step 1 with no output name.
    EXPECT_EQ(steps[1]->children[1]->text_content(),
              "{\n  \"b\": 10\n}\na ← étape 1 · result\ny ← étape 1 · \nz ← votre fichier 2");
    EXPECT_EQ(steps[1]->children[2]->text_content(), "À lancer");
    ASSERT_NE(button("Lancer les 2 actions"), nullptr);
    EXPECT_NE(button("Refuser"), nullptr);

    step_result = [](const Json& step) -> std::expected<Json, std::string> {
        if (step["action_id"] == "multiply")
            return Json{{"result", 1200}, {"path", "/home/u/x"}, {"png_base64", "aGk="}, {"format", "jpeg"}};
        return Json{{"result", step["input"]["a"].get<int>() + 10}};
    };
    // The capture copies the old function before the assignment replaces it, so inner is the first
    // version and not a call to itself. A step that arrived with z filled in would give
    // "unexpected" instead of the text checked below.
    step_result = [inner = step_result](const Json& step) -> std::expected<Json, std::string> {
        if (step["input"].contains("z")) return std::unexpected(std::string("unexpected"));
        return inner(step);
    };
    ASSERT_TRUE(host->click(*button("Lancer les 2 actions")));
    host->settle();
    // The second step's empty binding is no binding: it fails before its job, the first one ran.
    steps = host->find_all_by_class("ai-step");
    EXPECT_EQ(steps[0]->children[2]->text_content(), "Exécutée localement");
    EXPECT_EQ(steps[1]->children[2]->text_content(), "Proposition invalide.");
    EXPECT_EQ(button("Lancer les 2 actions"), nullptr);
    // Only the first step reached the job. The second was stopped earlier, which is why its status
    // is not a job's error.
    ASSERT_EQ(step_plans.size(), 1u);
    EXPECT_EQ(step_users[0], "usr-1"); // the account the message was sent from
    // The job gets a new plan with its own version and a fixed summary, holding just the approved
    // step, and not the reply's object with both steps.
    EXPECT_EQ(step_plans[0], (Json{{"v", 1},
                                   {"summary", "Action approuvée localement"},
                                   {"steps",
                                    {Json{{"tool_id", "calculatrice"},
                                          {"action_id", "multiply"},
                                          {"input", {{"a", 25}, {"b", 48}}},
                                          {"requires_consent", true}}}}}));
    const DomNode* result = host->by_class("ai-result");
    ASSERT_NE(result, nullptr) << html();
    EXPECT_EQ(result->children[0]->text_content(), "Résultat local — aucun envoi au cloud");
    const std::string shown = result->children[1]->text_content();
    // The local path and the image data are masked in what is shown, yet the data itself is kept,
    // as the saving below needs it.
    EXPECT_NE(shown.find("\"path\": \"[masqué]\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"png_base64\": \"[masqué]\""), std::string::npos) << shown;

    // The result's file is saved under its proposed name.
    ASSERT_NE(button("Enregistrer calculatrice.jpg"), nullptr) << html();
    // The name is the tool's id with an extension taken from the result's format, "jpeg" giving
    // .jpg. save_path is still empty, which stands for a dialog the user cancelled.
    ASSERT_TRUE(host->click(*button("Enregistrer calculatrice.jpg")));
    host->settle();
    EXPECT_EQ(save_names, std::vector<std::string>{"calculatrice.jpg"});
    EXPECT_EQ(notice(), ""); // cancelled: nothing shown
    // The process id keeps test runs at the same time from sharing a file.
    const auto file =
        std::filesystem::temp_directory_path() / ("nembra-ai-view-" + std::to_string(::getpid()));
    save_path = file;
    ASSERT_TRUE(host->click(*button("Enregistrer calculatrice.jpg")));
    host->settle();
    EXPECT_EQ(notice(), "Fichier enregistré.");
    // Four base64 characters with one padding sign hold two bytes, so the file contains the
    // decoded data and not its text.
    EXPECT_EQ(std::filesystem::file_size(file), 2u);
    std::filesystem::remove(file);
    // The parent folder does not exist, so opening the file fails and the view has to say so.
    save_path = std::filesystem::path("/nonexistent-folder/x");
    ASSERT_TRUE(host->click(*button("Enregistrer calculatrice.jpg")));
    host->settle();
    EXPECT_EQ(notice(), "Enregistrement impossible.");
}

TEST_F(AssistantTab, AFailedReplyGivesBackTheTextAndTheFiles) {
    mount();
    picked = std::vector<std::filesystem::path>{};
    const auto dir =
        std::filesystem::temp_directory_path() / ("nembra-ai-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "photo.PNG") << "png";
    std::ofstream(dir / "scan.png") << "png2";
    // One byte over 700'000. Its refusal shows that the limit counts 1000 bytes to the Ko, since
    // 700 times 1024 would let it in.
    std::ofstream(dir / "big.pdf") << std::string(700'001, 'x');
    // The file that is too large does not spoil the pick: photo.PNG is still attached.
    picked = std::vector<std::filesystem::path>{dir / "photo.PNG", dir / "big.pdf"};
    ASSERT_TRUE(host->click(*button("Joindre un fichier")));
    host->settle();
    EXPECT_EQ(notice(),
              "L’assistant accepte des fichiers de 700 Ko maximum. Ouvrez l’outil pour les plus gros.");
    // photo.PNG is already attached, so this pick only adds scan.png. The list keeps the order of
    // arrival, photo.PNG then scan.png, and not the order of this pick.
    picked = std::vector<std::filesystem::path>{dir / "scan.png", dir / "photo.PNG"};
    ASSERT_TRUE(host->click(*button("Joindre un fichier")));
    host->settle();
    // The files are gone before the first message is sent, so from here the view must work with
    // what it kept when they were picked.
    std::filesystem::remove_all(dir);
    ASSERT_NE(host->by_class("ai-files"), nullptr);
    EXPECT_EQ(*host->by_class("ai-files")->attribute("aria-label"), "Fichiers joints");
    // Two files fill the composer. The button comes back at the end of the test, once they have
    // left with a message.
    EXPECT_TRUE(disabled(button("Joindre un fichier")));
    ASSERT_NE(button("Retirer photo.PNG"), nullptr);

    // An error's text is shown as it came, apart from SESSION_EXPIRED, which is put into words. A
    // reply is accepted only if v is the integer 2 and reply a string: 2.0 and "2" are both
    // refused.
    const struct {
        JsonResult reply;
        std::string_view notice;
    } cases[] = {
        {std::unexpected(
             std::string("Autorisez l’IA pour cet appareil depuis les réglages Web de votre compte.")),
         "Autorisez l’IA pour cet appareil depuis les réglages Web de votre compte."},
        {std::unexpected(std::string("SESSION_EXPIRED")), "Session expirée. Reconnectez-vous."},
        {Json{{"v", 2.0}, {"reply", "x"}}, text::invalid_reply},
        {Json{{"v", "2"}, {"reply", "x"}}, text::invalid_reply},
        {Json{{"v", 2}, {"reply", 3}}, text::invalid_reply},
        {Json{{"reply", "x"}}, text::invalid_reply},
        {Json(), text::invalid_reply},
    };
    // Given once for all the cases, as a failed message does not clear the box.
    consent();
    for (const auto& c : cases) {
        replies.push_back(c.reply);
        type("  Analyse ces images  ");
        send();
        EXPECT_EQ(notice(), c.notice);
        EXPECT_TRUE(texts("ai-user").empty()) << html();
        // The text comes back in its trimmed form, not as it was typed.
        EXPECT_EQ(textarea()->properties.at("value"), "Analyse ces images");
        ASSERT_EQ(host->find_all_by_tag("li").size(), 2u);
        EXPECT_EQ(host->find_all_by_tag("li")[0]->children[0]->text, "photo.PNG");
        EXPECT_EQ(host->find_all_by_tag("li")[1]->children[0]->text, "scan.png");
    }
    // photo.PNG counts as an image as well, so the extension is matched without regard to case.
    EXPECT_EQ(sent_kinds.back(), (std::vector<std::string>{"image", "image"}));

    // A reply without steps: no plan, the files are gone with the message.
    replies.push_back(Json{{"v", 2}, {"reply", ""}, {"steps", Json::object()}, {"quota", nullptr}});
    // Nothing is typed first: the text and files given back by the last failure are sent again as
    // they stand.
    send();
    EXPECT_EQ(notice(), "");
    EXPECT_EQ(host->by_class("ai-files"), nullptr);
    EXPECT_EQ(host->find_all_by_tag("small")[0]->text_content(), "photo.PNG · scan.png");
    EXPECT_EQ(host->by_class("ai-chain"), nullptr);
    EXPECT_EQ(host->by_class("ai-quota")->text_content(), "12 / 20 crédits · recharge dans 59 min");
    EXPECT_FALSE(disabled(button("Joindre un fichier")));
}

TEST_F(AssistantTab, ExampleRefuseAndNewConversation) {
    mount();
    // Works without the consent box, since the example sends nothing to the service. Two clicks
    // give two separate plans, which the refusal below needs.
    ASSERT_TRUE(host->click(*button("Essayer un exemple local")));
    ASSERT_TRUE(host->click(*button("Essayer un exemple local")));
    EXPECT_EQ(texts("ai-user"), (std::vector<std::string>{"Exemple local : multiplier 25 par 48",
                                                          "Exemple local : multiplier 25 par 48"}));
    auto chains = host->find_all_by_class("ai-chain");
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0]->children[0]->text_content(), "Action locale");
    EXPECT_EQ(host->find_all_by_class("ai-text")[0]->text_content(),
              "Exemple local, sans IA. La calculatrice doit être installée.");
    EXPECT_EQ(host->find_all_by_class("ai-go").size(), 2u);
    EXPECT_EQ(host->find_all_by_class("ai-go")[0]->text_content(), "Lancer l’action");

    // Refusing one plan leaves the other.
    ASSERT_TRUE(host->click(*host->find_all_by_text("Refuser")[0]));
    auto steps = host->find_all_by_class("ai-step");
    EXPECT_EQ(steps[0]->children[2]->text_content(), "Refusée");
    EXPECT_EQ(steps[1]->children[2]->text_content(), "À lancer");
    // The refused plan has lost its start button, so the one left belongs to the second plan and
    // is the one clicked next.
    EXPECT_EQ(host->find_all_by_class("ai-go").size(), 1u);
    host->settle();
    EXPECT_TRUE(step_plans.empty());

    // The example runs by the same path as any proposal.
    ASSERT_TRUE(host->click(*host->by_class("ai-go")));
    host->settle();
    ASSERT_EQ(step_plans.size(), 1u);
    EXPECT_EQ(step_plans[0]["steps"][0]["input"], (Json{{"a", 25}, {"b", 48}}));
    EXPECT_EQ(step_users[0], std::nullopt); // the example belongs to no account
    EXPECT_EQ(host->find_all_by_class("ai-step")[1]->children[2]->text_content(), "Exécutée localement");

    type("gardé");
    ASSERT_TRUE(host->click(*button("Nouvelle conversation")));
    EXPECT_NE(host->by_class("ai-empty"), nullptr);
    // A new conversation empties the thread but keeps the text not yet sent.
    EXPECT_EQ(textarea()->properties.at("value"), "gardé");
}

} // namespace
} // namespace nembra::desktop::assistant_view
