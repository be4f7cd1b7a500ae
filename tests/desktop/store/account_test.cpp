// The account tab on the headless host: which block shows for each snapshot, which controls each state
// disables, how results, refusals and abnormal ends reach the status line, the sign-in's cancel flag and
// the store window's shared preferences.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop/store/account.hpp"
#include "desktop/store/app.hpp"
#include "support/gate.hpp"
#include "support/headless_host.hpp"

namespace nembra::desktop::store {
namespace {

using common::Json;
using common::json_equal;
using platform::DesktopConfig;

using test::Gate;

// Builds the snapshot of a connected account. The default preferences are JSON null, which stands
// for an account with none stored.
api::AccountSnapshot signed_in(bool sync, Json preferences = Json(),
                               std::vector<std::string> favorites = {}) {
    api::AccountSnapshot s;
    s.label = "dev@nembra.test";
    s.signed_in = true;
    s.sync_enabled = sync;
    s.preferences = std::move(preferences);
    s.favorites = std::move(favorites);
    return s;
}

const Json kPrefs = Json{{"theme", "dark"}, {"density", "pro"}, {"type", "large"}, {"lang", "en"}};

// The services are fakes that answer from the fields below, so a test sets a result first and then
// triggers the control. Jobs run beside the test thread, which is why calls are recorded under a
// mutex and the start of a sign-in is an atomic flag.
struct AccountTab : ::testing::Test {
    // Guards the list of calls only; the result fields are set while no job is reading them.
    std::mutex mutex;
    // A default snapshot is a signed-out account, the state in which tests start unless they
    // replace it.
    AccountResult load_result = api::AccountSnapshot{};
    AccountResult op_result = api::AccountSnapshot{};
    std::expected<std::string, std::string> sign_out_result =
        std::string("Déconnecté. Les outils et fichiers locaux sont conservés.");
    bool throw_in_jobs = false;
    std::vector<std::string> calls;
    // While closed it holds load and the operations after they are recorded, and a cancelled
    // sign-in before it returns. This freezes the busy state for inspection. Sign-out does not
    // pass through it.
    Gate gate;
    // Raised after the sign-in call is recorded and not lowered again, so it signals only the
    // first sign-in of a test.
    std::atomic<bool> sign_in_started{false};
    std::shared_ptr<std::atomic<bool>> seen_cancel;
    std::optional<AccountResult> sign_in_result; // none: wait for the cancel flag

    DesktopConfig config;
    std::vector<std::pair<std::string, std::string>> tools = {{"notes", "Notes"},
                                                              {"calculatrice", "Calculatrice"}};
    view::State<Json> shared{Json()};
    std::unique_ptr<view::HeadlessHost> host;

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Recording comes first, so a call is listed even if the job is then held or throws. The
    // result is read after the gate.
    AccountResult op(std::string call) {
        record(std::move(call));
        gate.pass();
        if (throw_in_jobs) throw std::runtime_error("job failed");
        return op_result;
    }

    // The functions capture the fixture itself, which must therefore outlive the jobs that call
    // them.
    std::shared_ptr<const AccountServices> services() {
        auto s = std::make_shared<AccountServices>();
        s->load = [this](const DesktopConfig&) {
            record("load");
            gate.pass();
            if (throw_in_jobs) throw std::runtime_error("job failed");
            return load_result;
        };
        // With a prepared result it answers at once. Without one it polls the cancel flag every 5
        // ms and ends only when the flag is set, so a test that starts such a sign-in has to
        // cancel it or unmount the panel.
        s->sign_in = [this](const DesktopConfig&, const std::atomic<bool>& cancel) -> AccountResult {
            // The flag's value at the start is recorded to show whether an earlier cancellation
            // was cleared.
            record(std::string("sign_in cancel=") + (cancel.load() ? "1" : "0"));
            sign_in_started = true;
            if (sign_in_result) return *sign_in_result;
            while (!cancel.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Waiting here, after the flag was seen, keeps the panel in its cancelling state long
            // enough to check the text.
            gate.pass();
            return std::unexpected(std::string("Connexion annulée ou expirée."));
        };
        s->sign_out = [this](const DesktopConfig&) {
            record("sign_out");
            if (throw_in_jobs) throw std::runtime_error("job failed");
            return sign_out_result;
        };
        s->set_preference = [this](const DesktopConfig&, const std::string& k, const std::string& v) {
            return op("pref " + k + "=" + v);
        };
        s->set_sync = [this](const DesktopConfig&, api::SyncChange c) {
            // The change is recorded by its number: 1 for checking the box, 0 for unchecking it
            // and 2 for the refresh button.
            return op("sync " + std::to_string(static_cast<int>(c)));
        };
        s->set_favorite = [this](const DesktopConfig&, const std::string& id, bool add) {
            return op(std::string(add ? "add " : "remove ") + id);
        };
        return s;
    }

    void SetUp() override {
        config.api_origin = "https://api.example";
        config.environment = "production";
        config.data_dir = "/nonexistent";
    }
    // The host goes while the fixture is still whole, since its services use the fields.
    void TearDown() override { host.reset(); }

    // Each call builds a new host, so a test can open the panel again with other data. Settling
    // waits for jobs; a test that has closed the gate passes false and runs only what is ready,
    // otherwise the load could not finish.
    void open(bool settle = true) {
        host = std::make_unique<view::HeadlessHost>();
        host->render<AccountPanel>({config, tools, shared, services()});
        if (settle)
            host->settle();
        else
            host->loop().run_ready();
    }
    // The text may sit in an element inside the button, so the search climbs from each match to
    // the nearest enclosing button.
    const view::DomNode* button(std::string_view text) const {
        for (const auto* n : host->find_all_by_text(text))
            for (const auto* up = n; up; up = up->parent)
                if (up->tag == "button") return up;
        return nullptr;
    }
    // A missing element adds a failure of its own, because the false returned here would satisfy
    // an EXPECT_FALSE. A missing property counts as enabled.
    static bool disabled(const view::DomNode* n) {
        if (!n) {
            ADD_FAILURE() << "no such element";
            return false;
        }
        auto it = n->properties.find("disabled");
        return it != n->properties.end() && it->second == Json(true);
    }
    static std::string value(const view::DomNode* n) {
        auto it = n->properties.find("value");
        return it != n->properties.end() && it->second.is_string() ? it->second.get<std::string>() : "<none>";
    }
    const view::DomNode* by_id(std::string_view id) const {
        for (const auto* n : host->find_all_by_tag("select"))
            if (auto a = n->attribute("id"); a && *a == id) return n;
        return nullptr;
    }
    // Gives the texts in the order found and checks on the way that each banner has the status
    // role.
    std::vector<std::string> banners() const {
        std::vector<std::string> out;
        for (const auto* n : host->find_all_by_class("banner")) {
            EXPECT_EQ(n->role(), "status");
            out.push_back(n->text_content());
        }
        return out;
    }
    // Empties the list while reading it, so each comparison covers only the calls made since the
    // previous one.
    std::vector<std::string> taken_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

TEST_F(AccountTab, MountLoadsOnceWithCancelShownThenIdleSignedOut) {
    // Closed before opening, so the first load is caught in progress: sign-in is disabled and the
    // cancel button is already offered.
    gate.close();
    open(false);
    EXPECT_NE(host->by_text("Mon espace"), nullptr);
    EXPECT_NE(host->by_text("Vos outils locaux restent disponibles sans compte et hors connexion."), nullptr);
    EXPECT_NE(host->by_text("Connecter mon compte"), nullptr);
    ASSERT_NE(button("Se connecter dans le navigateur"), nullptr);
    EXPECT_TRUE(disabled(button("Se connecter dans le navigateur")));
    ASSERT_NE(button("Annuler la connexion"), nullptr);
    EXPECT_FALSE(disabled(button("Annuler la connexion")));
    gate.release();
    host->settle();
    // One entry proves that mounting and the later redraws caused a single load.
    EXPECT_EQ(taken_calls(), std::vector<std::string>{"load"});
    EXPECT_FALSE(disabled(button("Se connecter dans le navigateur")));
    EXPECT_EQ(button("Annuler la connexion"), nullptr);
    EXPECT_TRUE(banners().empty()); // empty status and notice draw no p at all
    for (const auto* b : host->find_all_by_tag("button")) {
        EXPECT_EQ(b->attribute("type"), nullptr);
        EXPECT_EQ(b->attribute("class"), nullptr);
    }
}

// The notice comes with the loaded snapshot, the status from the last action. A refused sign-in
// keeps the snapshot, so both show together, status first.
TEST_F(AccountTab, NoticeAndStatusBannersStatusFirst) {
    api::AccountSnapshot expired;
    expired.notice = "Session expirée. Reconnectez-vous.";
    load_result = expired;
    sign_in_result = std::unexpected(std::string("Le navigateur n’a pas pu être ouvert."));
    open();
    EXPECT_EQ(banners(), std::vector<std::string>{"Session expirée. Reconnectez-vous."});
    EXPECT_NE(host->by_text("Connecter mon compte"), nullptr);
    ASSERT_TRUE(host->click(*button("Se connecter dans le navigateur")));
    host->settle();
    EXPECT_EQ(banners(), (std::vector<std::string>{"Le navigateur n’a pas pu être ouvert.",
                                                   "Session expirée. Reconnectez-vous."}));
}

TEST_F(AccountTab, SyncOffShowsOnlyTheAccountBlock) {
    // The snapshot does hold preferences and a favourite; they must stay hidden because
    // synchronisation is off.
    load_result = signed_in(false, kPrefs, {"notes"});
    open();
    EXPECT_NE(host->by_text("Compte connecté"), nullptr);
    EXPECT_NE(host->by_text("dev@nembra.test"), nullptr);
    const auto* box = host->by_tag("input");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(*box->attribute("type"), "checkbox");
    EXPECT_EQ(box->properties.at("checked"), Json(false));
    // The leading space separates the label text from the box beside it.
    EXPECT_EQ(box->parent->text_content(), " Synchroniser mes favoris et réglages sur cet appareil");
    EXPECT_EQ(host->by_text("Réglages partagés"), nullptr);
    EXPECT_EQ(host->by_text("Favoris partagés"), nullptr);
    EXPECT_TRUE(host->find_all_by_class("account-favorite").empty());
    EXPECT_EQ(button("Se connecter dans le navigateur"), nullptr);
    // Checking the box asks for Enable.
    op_result = signed_in(true, kPrefs);
    ASSERT_TRUE(host->fire(*box, "change", true));
    host->settle();
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"load", "sync 1"}));
    EXPECT_NE(host->by_text("Réglages partagés"), nullptr);
    EXPECT_TRUE(json_equal(shared.peek(), kPrefs));
    // The fake still answers with synchronisation on, so the refresh button remains available for
    // the next step even though the box was unchecked.
    ASSERT_TRUE(host->fire(*host->by_tag("input"), "change", false));
    host->settle();
    ASSERT_TRUE(host->click(*button("Actualiser la synchronisation")));
    host->settle();
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"sync 0", "sync 2"}));
}

// A select shows a preference only if the document is an object holding a string under that key.
// Null, an array, a missing key and the number 2 for density all give an empty value, and one bad
// entry does not affect the theme beside it.
TEST_F(AccountTab, PreferenceSelectsShowStoredStringsOnly) {
    struct Case {
        Json preferences;
        std::vector<std::string> values; // theme, density, type, lang
    } cases[] = {
        {kPrefs, {"dark", "pro", "large", "en"}},
        {Json(), {"", "", "", ""}},
        {Json::array({"dark"}), {"", "", "", ""}},
        {Json{{"theme", "light"}, {"density", 2}}, {"light", "", "", ""}},
    };
    for (const auto& c : cases) {
        load_result = signed_in(true, c.preferences);
        open();
        const char* ids[] = {"account-theme", "account-density", "account-type", "account-lang"};
        for (int i = 0; i < 4; ++i) {
            const auto* select = by_id(ids[i]);
            ASSERT_NE(select, nullptr) << ids[i];
            EXPECT_EQ(value(select), c.values[i]) << c.preferences.dump() << ids[i];
        }
    }
    // Labels, order and options of the four fields.
    std::vector<std::string> labels;
    // Only labels with a "for" attribute are listed, which leaves out the one around the checkbox.
    // The host inspected here is the one from the last case.
    for (const auto* l : host->find_all_by_tag("label"))
        if (auto f = l->attribute("for")) labels.push_back(*f + ":" + l->text_content());
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "account-theme:Thème", "account-density:Densité", "account-type:Taille du texte",
                          "account-lang:Langue préférée", "account-tool:Ajouter un outil aux favoris"}));
    std::vector<std::string> density;
    for (const auto* o : by_id("account-density")->children)
        density.push_back(*o->attribute("value") + "=" + o->text_content());
    EXPECT_EQ(density, (std::vector<std::string>{"simple=Simple", "medium=Moyenne", "pro=Compacte"}));
    EXPECT_EQ(by_id("account-theme")->children.size(), 2u);
    EXPECT_EQ(by_id("account-lang")->children[1]->text_content(), "English");
}

TEST_F(AccountTab, RefusedPreferenceShowsTheTextAndTheStoredValue) {
    load_result = signed_in(true, kPrefs);
    open();
    // Set after opening, so the refusal meets a panel that already shows stored values.
    op_result = std::unexpected(
        std::string("Les données ont changé sur un autre appareil. Actualisez avant de réessayer."));
    ASSERT_TRUE(host->fire(*by_id("account-theme"), "change", "light"));
    host->settle();
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"load", "pref theme=light"}));
    EXPECT_EQ(banners(), std::vector<std::string>{
                             "Les données ont changé sur un autre appareil. Actualisez avant de réessayer."});
    // The select goes back to the stored value instead of keeping the refused choice.
    EXPECT_EQ(value(by_id("account-theme")), "dark");
    EXPECT_TRUE(json_equal(shared.peek(), kPrefs)); // untouched by the refusal
    // A later success empties the status line.
    op_result = signed_in(true, Json{{"theme", "light"}});
    ASSERT_TRUE(host->fire(*by_id("account-theme"), "change", "light"));
    host->settle();
    EXPECT_TRUE(banners().empty());
    EXPECT_EQ(value(by_id("account-theme")), "light");
    // The new document replaces the shared one whole: density, type and lang are gone, not merged
    // in from before.
    EXPECT_TRUE(json_equal(shared.peek(), Json{{"theme", "light"}}));
}

TEST_F(AccountTab, FavouritesListAndPicker) {
    load_result = signed_in(true, kPrefs, {});
    // Without tools the picker holds only its placeholder, whose empty value keeps the add button
    // disabled.
    tools = {};
    open();
    EXPECT_NE(host->by_text("Aucun favori synchronisé."), nullptr);
    EXPECT_EQ(by_id("account-tool")->children.size(), 1u);
    EXPECT_EQ(by_id("account-tool")->children[0]->text_content(), "Choisir un outil");
    EXPECT_EQ(*by_id("account-tool")->children[0]->attribute("value"), "");
    EXPECT_TRUE(disabled(button("Ajouter le favori")));

    // A repeated id is drawn twice, so the list shows what the server holds without merging
    // duplicates.
    load_result = signed_in(true, kPrefs, {"notes", "notes"});
    tools = {{"notes", "Notes"}, {"calculatrice", "Calculatrice"}};
    open();
    EXPECT_EQ(host->by_text("Aucun favori synchronisé."), nullptr);
    auto favs = host->find_all_by_class("account-favorite");
    ASSERT_EQ(favs.size(), 2u);
    EXPECT_EQ(favs[0]->children[0]->tag, "strong");
    EXPECT_EQ(favs[0]->children[0]->text_content(), "notes"); // the id itself, no name lookup
    std::vector<std::string> options;
    for (const auto* o : by_id("account-tool")->children)
        options.push_back(*o->attribute("value") + "=" + o->text_content());
    EXPECT_EQ(options,
              (std::vector<std::string>{"=Choisir un outil", "notes=Notes", "calculatrice=Calculatrice"}));

    const auto* picker = by_id("account-tool");
    // Choosing a tool is local to the panel: no settling is needed for the button to react, and no
    // call appears in the list checked further down.
    ASSERT_TRUE(host->fire(*picker, "change", "calculatrice"));
    EXPECT_FALSE(disabled(button("Ajouter le favori")));
    EXPECT_EQ(value(by_id("account-tool")), "calculatrice");
    op_result = signed_in(true, kPrefs, {"notes", "notes", "calculatrice"});
    ASSERT_TRUE(host->click(*button("Ajouter le favori")));
    host->settle();
    EXPECT_EQ(host->find_all_by_class("account-favorite").size(), 3u);
    EXPECT_EQ(value(by_id("account-tool")), "calculatrice"); // the picker keeps its choice
    // The first remove button belongs to the first row, hence "remove notes" below. The fake's
    // answer still lists three favourites, so nothing is checked about the row vanishing.
    ASSERT_TRUE(host->click(*host->find_all_by_text("Retirer le favori")[0]));
    host->settle();
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"load", "load", "add calculatrice", "remove notes"}));
    ASSERT_TRUE(host->fire(*by_id("account-tool"), "change", ""));
    EXPECT_TRUE(disabled(button("Ajouter le favori")));
}

TEST_F(AccountTab, OfflineDisablesNetworkControlsButNotSignOut) {
    config.offline = true;
    load_result = signed_in(true, kPrefs, {"notes"});
    open();
    EXPECT_TRUE(disabled(host->by_tag("input")));
    EXPECT_TRUE(disabled(button("Actualiser la synchronisation")));
    EXPECT_FALSE(disabled(button("Se déconnecter")));
    for (const char* id : {"account-theme", "account-density", "account-type", "account-lang"})
        EXPECT_TRUE(disabled(by_id(id))) << id;
    EXPECT_TRUE(disabled(button("Retirer le favori")));
    // A tool is chosen first so that the add button is disabled by being offline, not by an empty
    // choice. The picker stays usable because it needs no network.
    ASSERT_TRUE(host->fire(*by_id("account-tool"), "change", "notes"));
    EXPECT_FALSE(disabled(by_id("account-tool")));
    EXPECT_TRUE(disabled(button("Ajouter le favori")));

    // Signed out and offline, the panel has to refuse sign-in too.
    load_result = api::AccountSnapshot{};
    open();
    EXPECT_TRUE(disabled(button("Se connecter dans le navigateur")));
}

TEST_F(AccountTab, BusyDisablesEverythingButThePicker) {
    // Both results are the same snapshot, so the panel looks alike before and after the job and
    // only the busy state differs.
    load_result = op_result = signed_in(true, kPrefs, {"notes"});
    open();
    // Closed only after the load has finished, so the refresh is the job that is held.
    gate.close();
    ASSERT_TRUE(host->click(*button("Actualiser la synchronisation")));
    // Draws the busy state without waiting for the held job; settling here could not finish.
    host->loop().run_ready();
    for (const char* b :
         {"Actualiser la synchronisation", "Se déconnecter", "Retirer le favori", "Ajouter le favori"})
        EXPECT_TRUE(disabled(button(b))) << b;
    EXPECT_TRUE(disabled(host->by_tag("input")));
    EXPECT_TRUE(disabled(by_id("account-lang")));
    EXPECT_FALSE(disabled(by_id("account-tool")));
    EXPECT_EQ(button("Annuler la connexion"), nullptr); // signed in: no cancel
    gate.release();
    host->settle();
    EXPECT_FALSE(disabled(button("Se déconnecter")));
}

TEST_F(AccountTab, SignOutOutcomes) {
    load_result = signed_in(true, kPrefs);
    shared.set(kPrefs);
    // The reason given by the service is not shown: the panel puts its own fixed sentence in the
    // status line. The account block and the shared preferences stay as they were.
    sign_out_result = std::unexpected(std::string("Coffre indisponible."));
    open();
    ASSERT_TRUE(host->click(*button("Se déconnecter")));
    host->settle();
    EXPECT_EQ(banners(), std::vector<std::string>{"La déconnexion n’a pas abouti."});
    EXPECT_NE(host->by_text("Compte connecté"), nullptr);
    EXPECT_TRUE(json_equal(shared.peek(), kPrefs));

    // On success the service's text is shown word for word, and the panel returns to signed out
    // with an empty shared cell.
    sign_out_result =
        std::string("Session locale effacée. Si hors connexion, révoquez aussi cet appareil depuis le Web.");
    ASSERT_TRUE(host->click(*button("Se déconnecter")));
    host->settle();
    EXPECT_EQ(banners(),
              std::vector<std::string>{
                  "Session locale effacée. Si hors connexion, révoquez aussi cet appareil depuis le Web."});
    EXPECT_NE(host->by_text("Connecter mon compte"), nullptr);
    EXPECT_TRUE(shared.peek().is_null());

    load_result = signed_in(true, kPrefs);
    open();
    // Set after opening, since it would make the load throw as well. An exception in the job ends
    // with the same sentence as a refusal.
    throw_in_jobs = true;
    ASSERT_TRUE(host->click(*button("Se déconnecter")));
    host->settle();
    EXPECT_EQ(banners(), std::vector<std::string>{"La déconnexion n’a pas abouti."});
}

// The exception's own text, "job failed", must not reach the user. The panel also has to leave its
// busy state, so that sign-in can still be tried after a failed load.
TEST_F(AccountTab, JobWithoutResultShowsTheFixedText) {
    throw_in_jobs = true;
    open();
    EXPECT_EQ(banners(), std::vector<std::string>{"Le compte n’a pas pu être chargé."});
    EXPECT_FALSE(disabled(button("Se connecter dans le navigateur")));
}

TEST_F(AccountTab, CancelledSignInAndTheNextOneStartsCleared) {
    open();
    ASSERT_TRUE(host->click(*button("Se connecter dans le navigateur")));
    host->loop().run_ready();
    EXPECT_EQ(banners(),
              std::vector<std::string>{"Poursuivez dans votre navigateur puis autorisez cet appareil."});
    EXPECT_TRUE(disabled(button("Se connecter dans le navigateur")));
    ASSERT_NE(button("Annuler la connexion"), nullptr);
    // The job must have read the flag before cancel is pressed; otherwise it could record cancel=1
    // and the list of calls below would not match.
    while (!sign_in_started)
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the job waits
    // Closed before the click, so the job sees the flag but cannot return, and the transient text
    // stays visible.
    gate.close();
    ASSERT_TRUE(host->click(*button("Annuler la connexion")));
    host->loop().run_ready();
    EXPECT_EQ(banners(), std::vector<std::string>{"Annulation en cours…"});
    // The waiting job ends on the flag and its text replaces the transient one.
    gate.release();
    host->settle();
    EXPECT_EQ(banners(), std::vector<std::string>{"Connexion annulée ou expirée."});
    // Written once the waiting job has ended. With a result ready, the next sign-in answers at
    // once instead of waiting for a cancellation.
    sign_in_result = api::AccountSnapshot{signed_in(true, kPrefs)};
    ASSERT_TRUE(host->click(*button("Se connecter dans le navigateur")));
    host->settle();
    // The second cancel=0 is the point of the test: a flag left set by the first attempt would end
    // the new one as soon as it began.
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"load", "sign_in cancel=0", "sign_in cancel=0"}));
    EXPECT_TRUE(banners().empty());
    EXPECT_NE(host->by_text("Compte connecté"), nullptr);
    EXPECT_TRUE(json_equal(shared.peek(), kPrefs));
}

TEST_F(AccountTab, LeavingThePanelCancelsAWaitingSignIn) {
    open();
    ASSERT_TRUE(host->click(*button("Se connecter dans le navigateur")));
    host->loop().run_ready();
    // Unmounting has to happen during a sign-in that is already waiting, not before the job has
    // started.
    while (!sign_in_started)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Nobody presses cancel here, so leaving the panel is what sets the flag; without it the fake
    // would poll without end and settling would not finish.
    host->unmount(); // the job now sees the flag; its result is not applied
    host->settle();
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"load", "sign_in cancel=0"}));
    // Shown again: a fresh panel loads the account again.
    open();
    // No text from the abandoned sign-in may appear in the new panel.
    EXPECT_TRUE(banners().empty());
    EXPECT_EQ(taken_calls(), std::vector<std::string>{"load"});
}

} // namespace
} // namespace nembra::desktop::store
