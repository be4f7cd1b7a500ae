// The store window on the headless host: the frame's tables, the catalogue's paging rules, stale search
// answers, the progress block, the offline start, update cards and the confirmation texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "api/fakes.hpp"
#include "contract/fixtures.hpp"
#include "desktop/store/app.hpp"
#include "desktop/store/catalogue_state.hpp"
#include "desktop/store/confirm.hpp"
#include "desktop/store/store_view.hpp"
#include "support/headless_host.hpp"

namespace nembra::desktop::store {
namespace {

namespace fx = contract::fixtures;
using common::Json;
using nembra::testing::FakeResponse;
using nembra::testing::FakeTransport;

// Sends the fixture through the contract parser instead of filling the structure by hand, so tests
// work with a summary as the program would have read it. The result is dereferenced unchecked, so
// the changed fixture must stay valid.
contract::ToolSummary summary(const std::string& id, const std::string& category = "text") {
    Json s = fx::summary(id);
    s["category"] = category;
    return *contract::tool_summary_from_value(s);
}

// Builds an already parsed page for calling the paging rules directly. Without a cursor it stands
// for the last page.
contract::ToolList page(std::vector<std::string> ids, std::optional<std::string> cursor = std::nullopt) {
    contract::ToolList list;
    for (const auto& id : ids)
        list.items.push_back(summary(id));
    list.next_cursor = std::move(cursor);
    return list;
}

// The same page in the form the server sends it, for the fake transport. A missing cursor is
// written as an explicit null and the key is still present.
Json page_json(std::vector<std::string> ids, std::optional<std::string> cursor = std::nullopt) {
    Json items = Json::array();
    for (const auto& id : ids)
        items.push_back(fx::summary(id));
    Json list = {{"items", items}};
    list["next_cursor"] = cursor ? Json(*cursor) : Json(nullptr);
    return list;
}

// The class string has fixed places for theme, density and text size, separated by single spaces.
// An empty place keeps its separator, so no preferences at all gives three trailing spaces, and
// density alone gives two spaces before its class and one after. The comparison is exact: "Dark"
// with a capital and a number as size both leave their place empty.
TEST(StoreRules, WorkspaceClassFromPreferences) {
    struct Case {
        Json prefs;
        std::string cls;
    } cases[] = {
        {Json(), "desktop-workspace   "},
        {Json::object(), "desktop-workspace   "},
        {Json{{"theme", "Dark"}}, "desktop-workspace   "},
        {Json{{"theme", "light"}}, "desktop-workspace account-light  "},
        {Json{{"theme", "dark"}, {"density", "pro"}, {"type", "large"}},
         "desktop-workspace account-dark account-compact account-large"},
        {Json{{"density", "pro"}}, "desktop-workspace  account-compact "},
        {Json{{"type", 1}}, "desktop-workspace   "},
    };
    // The dumped preferences identify the failing row, since the rows carry no name.
    for (const auto& c : cases)
        EXPECT_EQ(workspace_class(c.prefs), c.cls) << c.prefs.dump();
}

// Outside production the subtitle is "TEST" whatever the tab, and a missing environment counts as
// such. In production it is the tab's name.
TEST(StoreRules, SubtitleAndCategories) {
    EXPECT_EQ(app_subtitle(std::string("staging"), Tab::Library), "TEST");
    EXPECT_EQ(app_subtitle(std::nullopt, Tab::Store), "TEST");
    EXPECT_EQ(app_subtitle(std::string("production"), Tab::Library), "Bibliothèque");
    EXPECT_EQ(tab_label(Tab::Assistant), "Nembra IA");
    EXPECT_EQ(category_label("video-audio"), "Vidéo et audio");
    EXPECT_EQ(category_tile_class("video-audio"), "tile");
    EXPECT_EQ(category_icon_path("video-audio"), kPackageIcon);
    // A category the tables do not know is not an error: its slug serves as the label and it gets
    // the plain tile.
    EXPECT_EQ(category_label("odd-slug"), "odd-slug");
    EXPECT_EQ(category_tile_class("odd-slug"), "tile");
    EXPECT_EQ(category_tile_class("security"), "tile tile-security");
    EXPECT_EQ(category_label("Text"), "Text");
}

// Appending returns nothing when it accepts a page and the sentence for the user when it refuses
// one, which is why success is asserted with ASSERT_FALSE.
TEST(CataloguePaging, RefusesRepeatsAndKeepsState) {
    CatalogueState state;
    ASSERT_FALSE(append_catalogue_page(state, page({"a-1", "a-2"}, "c1")));
    // The copy proves that a page is validated in full before anything is stored. In the first
    // refused page the new id a-3 comes before the repeated a-1, so code that recorded ids as it
    // went along would leave a-3 behind.
    CatalogueState before = state;
    const std::string refused = "Pagination incohérente ; relancez la recherche.";
    EXPECT_EQ(append_catalogue_page(state, page({"a-3", "a-1"})), refused); // id of an earlier page
    EXPECT_EQ(append_catalogue_page(state, page({"a-4", "a-4"})), refused); // id twice in one page
    EXPECT_EQ(append_catalogue_page(state, page({"a-5"}, "c1")), refused);  // cursor seen before
    EXPECT_EQ(state.page, before.page);
    EXPECT_EQ(state.seen_ids, before.seen_ids);
    EXPECT_EQ(state.seen_cursors, before.seen_cursors);
    // The id a-5 was on the page just refused for its cursor. That it is accepted here shows the
    // refusal did not record it.
    ASSERT_FALSE(append_catalogue_page(state, page({"a-5"})));
    // The state holds the current page alone: one item rather than three, because an accepted page
    // replaces the one before it. The seen ids and cursors are what carry over between pages.
    EXPECT_EQ(state.page->items.size(), 1u);
    state.reset({"q", "", "name"});
    EXPECT_FALSE(state.page);
    EXPECT_TRUE(state.seen_ids.empty());
    EXPECT_EQ(state.categories, std::set<std::string>{"text"}); // a reset keeps the categories
}

// The limit counts the ids seen over a whole search, not those of one page. From 9,999 seen ids,
// one more gives exactly 10,000 and is accepted; two more would give 10,001, and the page is
// refused as a whole, leaving 9,999.
TEST(CataloguePaging, TenThousandToolsAcceptedOneMoreRefused) {
    CatalogueState state;
    // The ids are put straight into the set, which reaches the edge of the limit without appending
    // thousands of pages.
    for (int i = 0; i < 9'999; ++i)
        state.seen_ids.insert("seen-" + std::to_string(i));
    CatalogueState at_limit = state;
    EXPECT_FALSE(append_catalogue_page(at_limit, page({"last-1"})));
    EXPECT_EQ(at_limit.seen_ids.size(), 10'000u);
    EXPECT_TRUE(append_catalogue_page(state, page({"last-1", "last-2"})));
    EXPECT_EQ(state.seen_ids.size(), 9'999u);
}

// ---- The window ----

// A catalogue whose search answers can be held back by the test.
struct FakeCatalogue {
    std::mutex mutex;
    std::condition_variable cv;
    // While true, every request through the transport waits, not just searches. Once a window is
    // open it is changed under the mutex, because requests read it from another thread.
    bool hold = false;
    // Maps a request's URL to the JSON body of its reply. A null value stands for a tool or page
    // that does not exist.
    std::function<Json(const std::string& url)> answer;

    // The transport points back to this object, which must outlive every client that uses it.
    std::shared_ptr<FakeTransport> transport() {
        return std::make_shared<FakeTransport>(
            [this](const api::HttpRequest& r)
                -> std::expected<std::unique_ptr<api::HttpResponse>, api::SendFailure> {
                // The lock is kept while the answer is computed, so replies are made one at a
                // time. Only the wait for the hold to end gives it up.
                std::unique_lock lock(mutex);
                cv.wait(lock, [this] { return !hold; });
                Json body = answer(r.url);
                // A null body turns into a 404, so a URL that a test does not provide for looks
                // like something the server does not have.
                if (body.is_null()) return std::make_unique<FakeResponse>(404, "");
                return std::make_unique<FakeResponse>(200, body.dump());
            });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        cv.notify_all();
    }
};

// SetUp prepares the services but opens no window. Their functions read the fixture's fields when
// they are called, so a test changes the environment, the offline flag, the listing or a service
// first and calls open() afterwards.
struct StoreWindow : ::testing::Test {
    // The process id and the test's name together give each test its own directory, also when
    // several tests run at the same time.
    std::filesystem::path data = std::filesystem::temp_directory_path() /
                                 ("nembra-store-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    FakeCatalogue catalogue;
    bool offline = false;
    std::string environment = "production";
    library::LibraryListing listing;
    std::shared_ptr<StoreServices> services = std::make_shared<StoreServices>();
    std::unique_ptr<view::HeadlessHost> host;

    void SetUp() override {
        std::filesystem::create_directories(data);
        catalogue.answer = [](const std::string& url) -> Json {
            // The question mark matters: it matches the list request but not the address of a
            // single tool, which continues with a slash.
            if (url.find("/api/v1/tools?") != std::string::npos) return page_json({"tool-a", "tool-b"});
            return nullptr;
        };
        // Captured by value in the client factory below, so all clients built during a test talk
        // to this one fake, however often the window builds a new one.
        auto transport = catalogue.transport();
        services->config = [this]() -> ConfigResult {
            DesktopConfig c;
            c.api_origin = "https://api.example";
            c.environment = environment;
            c.data_dir = data;
            c.offline = offline;
            return c;
        };
        services->make_client = [transport](const DesktopConfig& c) {
            api::ClientEnv env;
            env.transport = nembra::testing::factory_of(transport);
            return api::ApiClient::create(c.api_origin, c.offline, env);
        };
        // This is the real catalogue adapter over the fake transport; the check passed to it
        // accepts any descriptor. Tests of the download replace this service.
        services->catalogue = [](const api::ApiClient& client) -> std::unique_ptr<library::Catalogue> {
            return std::make_unique<library::ApiCatalogue>(
                client,
                [](const DesktopConfig&, const api::ApiClient&,
                   const contract::Descriptor&) -> std::expected<void, std::string> { return {}; });
        };
        services->list_library = [this](const DesktopConfig&) { return listing; };
        // No test starts a real process. Reporting failure also gives the library test its message
        // about a window that could not be opened.
        services->spawn = [](const std::vector<std::string>&) { return false; };
    }
    // The window is taken down before its data directory, so that it is not still using files that
    // are being removed.
    void TearDown() override {
        host.reset();
        std::filesystem::remove_all(data);
    }
    // A catalogue of one tool whose sheet opens.
    void serve_one_tool() {
        // Opening a sheet takes two requests besides the list: the tool's detail, whose address
        // ends in a query, and its actions, found below the tool's own path. With one of them
        // missing the sheet would not open.
        catalogue.answer = [](const std::string& url) -> Json {
            if (url.find("/api/v1/tools?") != std::string::npos) return page_json({"text-tools"});
            if (url.find("/api/v1/tools/text-tools?") != std::string::npos) return fx::detail();
            if (url.find("/api/v1/tools/text-tools/") != std::string::npos) return fx::actions_document();
            return nullptr;
        };
    }
    void open() {
        host = std::make_unique<view::HeadlessHost>();
        host->render<App>({.services = services});
        // Waits for the start-up load to finish, so tests begin with the first page, or its error,
        // already drawn.
        host->settle();
    }
    // The label may sit in an element inside the button, so the search climbs from each match to
    // the enclosing button. The first match wins; tests for which several buttons share a label
    // pick by position instead. Returns null when the text is not inside a button.
    const view::DomNode* button(std::string_view text) const {
        for (const auto* n : host->find_all_by_text(text))
            for (const auto* up = n; up; up = up->parent)
                if (up->tag == "button") return up;
        return nullptr;
    }
    // The property is missing on an enabled control, and that counts as false. The node itself
    // must not be null.
    bool disabled(const view::DomNode* n) const {
        auto it = n->properties.find("disabled");
        return it != n->properties.end() && it->second == Json(true);
    }
};

TEST_F(StoreWindow, FirstDrawLoadsThePageAndShowsTheFrame) {
    open();
    ASSERT_NE(host->by_class("app-bar"), nullptr);
    EXPECT_EQ(host->by_class("local-badge")->text_content(), "Linux");
    EXPECT_EQ(host->find_all_by_class("nav-item").size(), 6u);
    EXPECT_EQ(host->find_all_by_class("tool-card").size(), 2u);
    // Heading and count are separate elements, and joining their text adds no space between them.
    EXPECT_EQ(host->by_class("tools-head")->text_content(), "Tous les outils2 outils");
    EXPECT_NE(host->by_text("Store"), nullptr);
    ASSERT_NE(button("Bibliothèque"), nullptr);
}

TEST_F(StoreWindow, StagingShowsTestOnEveryTab) {
    environment = "staging";
    open();
    // The bar's third child carries the subtitle.
    EXPECT_EQ(host->by_class("app-bar")->children[2]->text_content(), "TEST");
}

TEST_F(StoreWindow, OfflineStartListsLibraryAndMakesNoRequest) {
    // Must be set before open(), since the window reads its configuration as it starts.
    offline = true;
    open();
    EXPECT_NE(host->by_text("Hors connexion · vos outils installés restent disponibles."), nullptr);
    EXPECT_NE(host->by_text("Hors connexion. Votre bibliothèque reste disponible."), nullptr);
    EXPECT_NE(button("Revenir en ligne"), nullptr);
    EXPECT_NE(host->by_class("offline"), nullptr);
    // Going online loads nothing by itself.
    ASSERT_TRUE(host->click(*button("Revenir en ligne")));
    host->settle();
    // The fake would have offered two tools had anything been requested, so zero cards means that
    // no page was loaded.
    EXPECT_EQ(host->find_all_by_class("tool-card").size(), 0u);
}

// While a search runs every control but the search field is disabled and "Chargement…" shows.
TEST_F(StoreWindow, SearchRunsAloneWithControlsDisabled) {
    open();
    {
        // The hold starts only after open(), because the start-up load has to get through. From
        // here the next request stays blocked in the transport.
        std::lock_guard lock(catalogue.mutex);
        catalogue.hold = true;
    }
    const auto* input = host->by_tag("input");
    ASSERT_TRUE(host->fire(*input, "input", "zzz"));
    ASSERT_TRUE(host->fire(*host->by_tag("form"), "submit"));
    // Only runs what is ready. Settling here would wait for the search, which cannot end before
    // the release below.
    host->loop().run_ready();
    EXPECT_NE(host->by_text("Chargement…"), nullptr);
    for (const auto* b : host->find_all_by_class("nav-item"))
        EXPECT_TRUE(disabled(b));
    EXPECT_TRUE(disabled(button("Réinitialiser")));
    // The field is looked up again rather than taken from the earlier pointer, because the view
    // has been redrawn since.
    EXPECT_FALSE(disabled(host->by_tag("input")));
    catalogue.release();
    host->settle();
    EXPECT_EQ(host->by_text("Chargement…"), nullptr);
    EXPECT_FALSE(disabled(button("Réinitialiser")));
}

// Every reply carries the same id and the same cursor. The first page is accepted and records
// both; the second repeats them and is refused, which leaves the first page's card and its next
// button in place.
TEST_F(StoreWindow, RepeatedCursorShowsPaginationText) {
    catalogue.answer = [](const std::string& url) -> Json {
        if (url.find("/api/v1/tools?") != std::string::npos)
            return page_json({"tool-a"}, std::string("again"));
        return nullptr;
    };
    open();
    ASSERT_NE(button("Page suivante"), nullptr);
    ASSERT_TRUE(host->click(*button("Page suivante")));
    host->settle();
    EXPECT_NE(host->by_text("Pagination incohérente ; relancez la recherche."), nullptr);
    EXPECT_EQ(host->find_all_by_class("tool-card").size(), 1u);
    EXPECT_NE(button("Page suivante"), nullptr);
}

// The two tools fail in different ways. The fake has no answer for gone-tool, so its sheet gets a
// 404; text-tools has a detail, but its actions do not agree with it. In neither case may a dialog
// open.
TEST_F(StoreWindow, DetailOfWithdrawnToolAndIncoherentActions) {
    catalogue.answer = [](const std::string& url) -> Json {
        if (url.find("/api/v1/tools?") != std::string::npos) return page_json({"text-tools", "gone-tool"});
        if (url.find("/api/v1/tools/text-tools?") != std::string::npos) return fx::detail();
        if (url.find("/api/v1/tools/text-tools/") != std::string::npos) {
            Json d = fx::actions_document();
            // Changing a single description is enough: the document stays well formed and merely
            // contradicts the tool's detail.
            d["actions"][0]["description"] = "autre";
            return d;
        }
        return nullptr;
    };
    open();
    auto cards = host->find_all_by_class("tool-card");
    ASSERT_EQ(cards.size(), 2u);
    ASSERT_TRUE(host->click(*cards[1]));
    host->settle();
    EXPECT_NE(host->by_text("Cet outil n’est plus disponible."), nullptr);
    // The cards are fetched anew, since the message of the first failure redrew the view.
    ASSERT_TRUE(host->click(*host->find_all_by_class("tool-card")[0]));
    host->settle();
    EXPECT_NE(host->by_text("Actions de la fiche incohérentes."), nullptr);
    EXPECT_EQ(host->by_role("dialog"), nullptr);
}

// The store view's own message sits above the grid, out of sight once the user has scrolled down to a
// card or to "Page suivante": each failure brings it into view, the same text again included.
TEST_F(StoreWindow, CatalogueMessagesAreBroughtIntoView) {
    catalogue.answer = [](const std::string& url) -> Json {
        // This test has to come first, because a search address also contains the list path and
        // would otherwise get the normal page. The reply is valid JSON with status 200 but a
        // string instead of a list, so the failure comes from reading it.
        if (url.find("q=zzz") != std::string::npos) return Json("not a list");
        if (url.find("/api/v1/tools?") != std::string::npos) return page_json({"text-tools", "gone-tool"});
        return nullptr;
    };
    open();
    // An assertion inside a lambda leaves only the lambda, so a failed event shows up here while
    // the loop below carries on.
    const auto search = [&] {
        ASSERT_TRUE(host->fire(*host->by_tag("input"), "input", "zzz"));
        ASSERT_TRUE(host->fire(*host->by_tag("form"), "submit"));
    };
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"a sheet that cannot be fetched",
         [&] { ASSERT_TRUE(host->click(*host->find_all_by_class("tool-card")[1])); }},
        {"a failed search", search},
        {"the same search failing again", search},
    };
    // Each round compares with the node revealed before it. A new id means that the message line
    // was made anew, and this is what lets an unchanged sentence scroll into view a second time:
    // the third case repeats the second one's text exactly.
    std::uint64_t before = host->revealed();
    for (const auto& c : cases) {
        c.act();
        host->settle();
        const view::DomNode* line = host->by_class("message");
        ASSERT_NE(line, nullptr) << c.what;
        EXPECT_EQ(host->revealed(), line->id) << c.what;
        EXPECT_NE(line->id, before) << c.what;
        before = line->id;
    }
}

// Sheet and confirmation have the same role and are told apart by their labels. The confirmation
// takes the sheet's place, so cancelling it leads back to the grid and not to the sheet.
TEST_F(StoreWindow, DetailInstallOpensConfirmation) {
    serve_one_tool();
    open();
    ASSERT_TRUE(host->click(*host->by_class("tool-card")));
    host->settle();
    const auto* dialog = host->by_role("dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(*dialog->attribute("aria-label"), "Fiche de l’outil");
    ASSERT_TRUE(host->click(*button("Installer")));
    host->settle();
    dialog = host->by_role("dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(*dialog->attribute("aria-label"), "Confirmation");
    EXPECT_NE(button("Installer cet outil"), nullptr);
    ASSERT_TRUE(host->click(*button("Annuler")));
    host->settle();
    EXPECT_EQ(host->by_role("dialog"), nullptr);
}

TEST_F(StoreWindow, LibraryTabShowsAnUnreadableIndexInsteadOfAnEmptyLibrary) {
    // No tools are listed, which would normally read as an empty library. The index error has to
    // win over that text, or the user would believe that the installed tools were gone.
    listing.problems = 1;
    listing.index_error = "Index local endommagé.";
    open();
    ASSERT_TRUE(host->click(*button("Bibliothèque")));
    host->settle();
    const auto* alert = host->by_role("alert");
    ASSERT_NE(alert, nullptr);
    EXPECT_NE(host->by_text("Index local endommagé."), nullptr);
    EXPECT_NE(host->by_text("Certains fichiers locaux n’ont pas pu être vérifiés et restent désactivés."),
              nullptr);
    EXPECT_EQ(host->by_text("Votre bibliothèque est vide"), nullptr);
}

// Both overlay dialogs are modal (the page holds the focus in them) and Escape closes them; other keys
// do nothing.
TEST_F(StoreWindow, OverlayDialogsAreModalAndCloseOnEscape) {
    serve_one_tool();
    open();
    // The first round closes the sheet itself, the second goes through the sheet to the
    // confirmation. Reaching the second round also shows that Escape left the window usable.
    for (bool confirmation : {false, true}) {
        ASSERT_TRUE(host->click(*host->by_class("tool-card")));
        host->settle();
        if (confirmation) {
            ASSERT_TRUE(host->click(*button("Installer")));
            host->settle();
        }
        const auto* dialog = host->by_role("dialog");
        ASSERT_NE(dialog, nullptr) << confirmation;
        EXPECT_EQ(*dialog->attribute("aria-label"), confirmation ? "Confirmation" : "Fiche de l’outil");
        ASSERT_NE(dialog->attribute("aria-modal"), nullptr);
        EXPECT_EQ(*dialog->attribute("aria-modal"), "true");
        // Tab must leave the dialog open, which shows that the handler looks at the key and does
        // not close on just any of them.
        ASSERT_TRUE(host->fire(*dialog, "keydown", nullptr, "Tab"));
        EXPECT_NE(host->by_role("dialog"), nullptr) << confirmation;
        ASSERT_TRUE(host->fire(*dialog, "keydown", nullptr, "Escape"));
        host->settle();
        EXPECT_EQ(host->by_role("dialog"), nullptr) << confirmation;
    }
}

// The main panel is the scroller: each tab gets a panel of its own, so a view opens at its top.
TEST_F(StoreWindow, EachTabOpensInAPanelOfItsOwn) {
    open();
    // Node ids stand for identity: the same id means that the element was kept through the redraw,
    // a different one that it was replaced and has no scroll position from before.
    const auto store_panel = host->by_tag("main")->id;
    ASSERT_TRUE(host->click(*button("Bibliothèque")));
    host->settle();
    const auto library_panel = host->by_tag("main")->id;
    EXPECT_NE(library_panel, store_panel);
    ASSERT_TRUE(host->click(*button("Bibliothèque"))); // the same tab again keeps its panel
    host->settle();
    EXPECT_EQ(host->by_tag("main")->id, library_panel);
}

TEST_F(StoreWindow, LibraryTabCardsBannerAndUnavailable) {
    library::InstalledVersion tool;
    tool.tool_id = "notes";
    tool.name = "Notes";
    tool.version = "1.10.0";
    tool.versions = {"1.10.0", "1.9.0"};
    // A previous version is what makes the roll-back button appear on the card.
    tool.previous = "1.9.0";
    listing.tools = {tool};
    // An unavailable tool has nothing but its id: it is listed apart from the installed ones, and
    // the card and the uninstall dialog use the id in place of a name.
    listing.unavailable = {"broken-tool"};
    listing.problems = 1;
    open();
    // The start tab must not show library entries, so finding the text later proves that the
    // library tab drew it.
    EXPECT_EQ(host->by_text("Outil indisponible : broken-tool"), nullptr); // store tab
    ASSERT_TRUE(host->click(*button("Bibliothèque")));
    host->settle();
    EXPECT_NE(host->by_text("Certains fichiers locaux n’ont pas pu être vérifiés et restent désactivés."),
              nullptr);
    EXPECT_NE(host->by_text("1.10.0, 1.9.0"), nullptr);
    EXPECT_NE(button("Version précédente"), nullptr);
    EXPECT_NE(host->by_text("Outil indisponible : broken-tool"), nullptr);
    EXPECT_EQ(host->by_text("Votre bibliothèque est vide"), nullptr);
    // "Ouvrir dans une fenêtre" that cannot start a process says so.
    ASSERT_TRUE(host->click(*button("Ouvrir dans une fenêtre")));
    host->settle();
    EXPECT_NE(host->by_text("Ouverture de la fenêtre impossible."), nullptr);
    // Uninstalling the unavailable entry names its id.
    auto uninstall = host->find_all_by_text("Désinstaller");
    // The installed tool's button comes first and the unavailable entry's second, so index 1 below
    // is broken-tool. The count is asserted first because the index relies on it.
    ASSERT_EQ(uninstall.size(), 2u);
    ASSERT_TRUE(host->click(*uninstall[1]));
    host->settle();
    EXPECT_NE(host->by_text("broken-tool"), nullptr);
    EXPECT_NE(host->by_text("Effacer aussi les données de cet outil pour ce profil"), nullptr);
}

// The listing is empty here, so the check has no tool to ask about and still has to end with a
// sentence.
TEST_F(StoreWindow, UpdateCheckWithEmptyLibrary) {
    open();
    ASSERT_TRUE(host->click(*button("Mises à jour")));
    host->settle();
    ASSERT_TRUE(host->click(*button("Rechercher les mises à jour")));
    host->settle();
    EXPECT_NE(host->by_text("Aucune mise à jour disponible."), nullptr);
}

// The account tab mounts the account view with the window's offline switch, its catalogue list as the
// favourites' choices, and its preferences cell, which the view writes back.
TEST_F(StoreWindow, AccountTabMountsTheAccountView) {
    // Set on the services before open(). The load function stands in for the account request and
    // notes the offline flag it receives.
    auto account = std::make_shared<AccountServices>();
    std::vector<bool> offline_seen;
    account->load = [&](const DesktopConfig& c) -> AccountResult {
        offline_seen.push_back(c.offline);
        api::AccountSnapshot s;
        s.label = "dev@nembra.test";
        s.signed_in = s.sync_enabled = true;
        s.preferences = Json{{"theme", "dark"}};
        return s;
    };
    services->account = account;
    open();
    EXPECT_EQ(host->by_text("Mon espace"), nullptr);
    ASSERT_TRUE(host->click(*button("Compte")));
    host->settle();
    EXPECT_NE(host->by_text("Mon espace"), nullptr);
    // The dark theme comes from the loaded snapshot and shows up on the window's outermost class,
    // so the account view must have written its preferences back to the window.
    EXPECT_EQ(host->by_class("desktop-workspace")->attribute("class")->find("account-dark") !=
                  std::string::npos,
              true);
    std::vector<std::string> options;
    // The page may hold other option lists, so only options whose parent is the favourites' field
    // count. The leading empty value is the entry for no choice; the two tools are those of the
    // store's page.
    for (const auto* o : host->find_all_by_tag("option"))
        if (o->parent->attribute("id") && *o->parent->attribute("id") == "account-tool")
            options.push_back(*o->attribute("value"));
    EXPECT_EQ(options, (std::vector<std::string>{"", "tool-a", "tool-b"}));
    // Leaving and coming back mounts it again, offline this time.
    ASSERT_TRUE(host->click(*button("Store")));
    host->settle();
    ASSERT_TRUE(host->click(*button("Utiliser hors connexion")));
    ASSERT_TRUE(host->click(*button("Compte")));
    host->settle();
    // Two entries for two visits: the view loads once per mount, and the second load sees the
    // switch made in between.
    EXPECT_EQ(offline_seen, (std::vector<bool>{false, true}));
}

// ---- The confirmation dialog ----

struct ConfirmCase {
    library::ManagerJob job;
    std::vector<std::string> texts;
};

// Checks that each kind of job picks its own title and permission text. One set of fixtures is
// varied just enough to reach every branch tested.
TEST(ConfirmDialog, TextsPerOperation) {
    auto detail = *contract::tool_detail_from_value(fx::detail());
    // A copy without permissions, since the unchanged detail would list its own instead of the
    // sentence that none is sensitive.
    auto no_perm = detail;
    no_perm.manifest.permissions.clear();
    library::UpdateOffer offer{.installed_version = {}, .detail = detail, .added_permissions = {}};
    // One known permission and one that differs from it only by its capital letter. The lookup is
    // exact, so the first gets its own label and the second falls back on the general "Permission
    // supplémentaire".
    library::UpdateOffer offer_more{
        .installed_version = {}, .detail = detail, .added_permissions = {"file.pick", "File.pick"}};
    library::InstalledVersion installed;
    installed.name = "Notes";
    std::vector<ConfirmCase> cases = {
        {library::InstallJob{no_perm}, {"Installer cet outil", "Aucune permission sensible."}},
        {library::UpdateJob{offer}, {"Confirmer la mise à jour", "Aucune permission supplémentaire."}},
        {library::UpdateJob{offer_more},
         {"Permissions supplémentaires", "Choisir un fichier", "Permission supplémentaire",
          "L’installation n’accorde aucun accès automatiquement : chaque demande sensible sera confirmée "
          "pendant l’utilisation."}},
        {library::RollbackJob{installed},
         {"Restaurer la version précédente", "Notes", "Aucune permission sensible."}},
    };
    for (const auto& c : cases) {
        // A new host for each case, so a text left by one dialog cannot satisfy the next case.
        view::HeadlessHost host;
        host.render<Confirm>({.job = std::make_shared<const library::ManagerJob>(c.job)});
        host.settle();
        for (const auto& t : c.texts)
            EXPECT_FALSE(host.find_all_by_text(t).empty()) << t;
    }
}

// Ticking, clearing and ticking again shows that the dialog passes the box's latest state, not its
// first change or a plain toggle count.
TEST(ConfirmDialog, UninstallPassesTheCheckbox) {
    std::optional<bool> confirmed;
    view::HeadlessHost host;
    host.render<Confirm>(
        {.job = std::make_shared<const library::ManagerJob>(library::UninstallJob{"notes", "Notes"}),
         .on_confirm = view::Callback<bool>([&](bool v) { confirmed = v; })});
    host.settle();
    const auto* box = host.by_tag("input");
    ASSERT_TRUE(host.fire(*box, "change", true));
    ASSERT_TRUE(host.fire(*host.by_tag("input"), "change", false));
    ASSERT_TRUE(host.fire(*host.by_tag("input"), "change", true));
    const view::DomNode* confirm = nullptr;
    // The same words may also be the dialog's title, so the tag picks out the button.
    for (const auto* n : host.find_all_by_text("Confirmer la désinstallation"))
        if (n->tag == "button") confirm = n;
    ASSERT_NE(confirm, nullptr);
    ASSERT_TRUE(host.click(*confirm));
    // The optional tells three results apart: the comparison fails when the callback never ran as
    // well as when it passed false.
    EXPECT_EQ(confirmed, true);
}

// ---- Jobs of the window: stale searches, the download poll and its cancel, the mended failures ----

// A download whose second read waits until the test lets it go.
struct DownloadGate {
    std::mutex mutex;
    std::condition_variable cv;
    // An empty value makes the download report an unknown size. It is set before the install
    // starts, and the length is read without the lock.
    std::optional<std::uint64_t> length;
    int reads = 0;
    bool waiting = false;
    bool released = false;

    // Returns once the installer asks for its second block, which means that it has already
    // handled the first. The limit of sixty seconds turns an install that never gets that far into
    // a failure instead of a hang.
    void wait_until_waiting() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [this] { return waiting; }));
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
};

class GatedDownload final : public library::Download {
public:
    explicit GatedDownload(std::shared_ptr<DownloadGate> gate) : gate_(std::move(gate)) {}
    std::optional<std::uint64_t> content_length() const override { return gate_->length; }
    // Counts its calls to play a fixed course: 400 bytes, then a wait for the release, then the
    // end. It fills the buffer without looking at its size, so the caller must offer room for at
    // least 400 bytes.
    std::optional<std::size_t> read(std::span<char> out) override {
        std::unique_lock lock(gate_->mutex);
        int n = gate_->reads++;
        if (n == 0) {
            std::fill_n(out.data(), 400, 'x');
            return 400;
        }
        if (n == 1) {
            gate_->waiting = true;
            gate_->cv.notify_all();
            gate_->cv.wait(lock, [this] { return gate_->released; });
            // With a known size another 100 bytes follow the release, so the download goes on and
            // a cancel has something to interrupt. Without one the release ends the stream at 400
            // bytes.
            if (gate_->length) {
                std::fill_n(out.data(), 100, 'x');
                return 100;
            }
        }
        return 0;
    }

private:
    std::shared_ptr<DownloadGate> gate_;
};

// The library's catalogue for the install task: the same detail again, no revocation, a gated download.
class GatedCatalogue final : public library::Catalogue {
public:
    explicit GatedCatalogue(std::shared_ptr<DownloadGate> gate) : gate_(std::move(gate)) {}
    // Ignores the id it is asked for: the confirmed tool and the one fetched again for the install
    // are thus the same fixture.
    std::expected<contract::ToolDetail, api::ApiError> fetch_tool_detail(std::string_view) override {
        return *contract::tool_detail_from_value(fx::detail());
    }
    // The stop flag is ignored, so a cancel does not wake a read that is already waiting. A test
    // that cancels still has to release the gate.
    std::expected<std::unique_ptr<library::Download>, api::ApiError>
    open_download(const contract::Descriptor&, const std::atomic<bool>&) override {
        return std::make_unique<GatedDownload>(gate_);
    }
    std::expected<bool, api::ApiError> check_remote_fingerprint(const contract::Descriptor&) override {
        return true;
    }
    std::expected<void, std::string> check_artifact_revocation(const platform::DesktopConfig&,
                                                               const contract::Descriptor&) override {
        return {};
    }

private:
    std::shared_ptr<DownloadGate> gate_;
};

const view::DomNode* progress_block(view::HeadlessHost& host) {
    return host.by_tag("progress");
}

// Returns -1 when the property is missing or not a number, a value no progress has, so the
// comparison fails instead of a null being read.
double prop_number(const view::DomNode* n, const char* name) {
    auto it = n->properties.find(name);
    return it == n->properties.end() || !it->second.is_number() ? -1 : it->second.get<double>();
}

TEST_F(StoreWindow, DownloadProgressIsPolledEvery150msAndCancelStopsTheInstall) {
    catalogue.answer = [](const std::string& url) -> Json {
        if (url.find("/api/v1/tools?") != std::string::npos) return page_json({"text-tools"});
        if (url.find("/api/v1/tools/text-tools?") != std::string::npos) return fx::detail();
        if (url.find("/api/v1/tools/text-tools/") != std::string::npos) return fx::actions_document();
        return nullptr;
    };
    // The extra pointer is needed because the service is set once but two installs follow. The
    // function reads the current gate when an install begins, so each install gets a fresh one
    // whose read count starts at zero.
    auto gate = std::make_shared<std::shared_ptr<DownloadGate>>();
    services->catalogue = [gate](const api::ApiClient&) -> std::unique_ptr<library::Catalogue> {
        return std::make_unique<GatedCatalogue>(*gate);
    };
    open();
    auto install = [&](std::optional<std::uint64_t> length) {
        *gate = std::make_shared<DownloadGate>();
        (*gate)->length = length;
        ASSERT_TRUE(host->click(*host->by_class("tool-card")));
        host->settle();
        ASSERT_TRUE(host->click(*button("Installer")));
        // No settling after this click: that would wait for an install which is itself waiting for
        // the gate.
        ASSERT_TRUE(host->click(*button("Installer cet outil")));
        (*gate)->wait_until_waiting();
        host->loop().run_ready();
    };

    install(1000);
    // The block shows only once the poll copied the installer's record: at the next 150 ms tick.
    auto to_tick = std::chrono::milliseconds(150 - host->loop().now().count() % 150);
    // The poll ticks at multiples of 150 ms on the loop's own clock. At 40 ms the next tick is 110
    // ms away: after 109 ms nothing may show, and one more millisecond brings the block. Exactly
    // on a multiple, a full 150 ms is left.
    host->loop().advance(to_tick - std::chrono::milliseconds(1));
    EXPECT_EQ(progress_block(*host), nullptr);
    host->loop().advance(std::chrono::milliseconds(1));
    const auto* bar = progress_block(*host);
    ASSERT_NE(bar, nullptr);
    // These are the 400 bytes of the first read, against the announced size of 1000.
    EXPECT_EQ(prop_number(bar, "value"), 400);
    EXPECT_EQ(*bar->attribute("max"), "1000"); // an attribute: the page sets no max property
    EXPECT_NE(host->by_text("Téléchargement"), nullptr);
    for (const auto* b : host->find_all_by_class("nav-item"))
        EXPECT_TRUE(disabled(b));
    // The cancel comes before the release. The installer is still inside its second read, so it
    // finds the request when the read returns; the other way round the download could run to its
    // end first.
    ASSERT_TRUE(host->click(*button("Annuler le téléchargement")));
    (*gate)->release();
    host->settle();
    EXPECT_NE(host->by_text("Installation annulée."), nullptr);
    EXPECT_EQ(progress_block(*host), nullptr); // gone with busy, though the last copy kept its phase
    EXPECT_FALSE(disabled(host->find_all_by_class("nav-item")[0]));

    // The next install clears the flag and downloads normally; an unknown size shows the package limit.
    install(std::nullopt);
    // An advance of 150 ms reaches exactly one tick from wherever the clock stands, so the
    // distance need not be worked out again.
    host->loop().advance(std::chrono::milliseconds(150));
    bar = progress_block(*host);
    ASSERT_NE(bar, nullptr);
    // The limit is 25 times 1024 times 1024 bytes.
    EXPECT_EQ(*bar->attribute("max"), "26214400");
    (*gate)->release();
    host->settle();
    // A flag left over from the cancelled install would have stopped this one with the same
    // sentence.
    EXPECT_EQ(host->by_text("Installation annulée."), nullptr);
    EXPECT_NE(host->by_class("message"),
              nullptr); // the installer's own outcome (the fake package is refused)
    // The status line is part of the content area on every tab: another tab still shows the outcome.
    const std::string outcome = host->by_class("message")->text_content();
    ASSERT_TRUE(host->click(*button("Bibliothèque")));
    host->settle();
    ASSERT_NE(host->by_class("message"), nullptr);
    EXPECT_EQ(host->by_class("message")->text_content(), outcome);
}

// The store view on its own, so the test reaches its search: two searches can only overlap when
// something clears `busy` between them, which no control does, so the stale answer is made here.
struct ProbeStoreView : StoreView {
    // The framework creates the view itself, so the view leaves its address here as it is created.
    // The pointer holds while that view stays mounted, and a later one overwrites it.
    static inline ProbeStoreView* last = nullptr;

protected:
    void on_create() override { last = this; }
};

TEST_F(StoreWindow, AStaleSearchAnswerIsDropped) {
    auto gate = std::make_shared<DownloadGate>(); // holds the "alpha" search only
    // This test needs its own transport: the shared fake holds back all requests at once, whereas
    // here the second search must be answered while the first still waits.
    auto transport = std::make_shared<FakeTransport>(
        [gate](const api::HttpRequest& r)
            -> std::expected<std::unique_ptr<api::HttpResponse>, api::SendFailure> {
            // The category makes each answer recognisable on screen, as "Design" for the first
            // search and "Sécurité" for the second, and in the list of filter options.
            auto category_page = [](const std::string& id, const std::string& category) {
                Json s = fx::summary(id);
                s["category"] = category;
                return Json{{"items", Json::array({s})}, {"next_cursor", nullptr}};
            };
            Json body = page_json({"tool-a"});
            if (r.url.find("q=alpha") != std::string::npos) {
                std::unique_lock lock(gate->mutex);
                gate->waiting = true;
                gate->cv.notify_all();
                gate->cv.wait(lock, [&] { return gate->released; });
                body = category_page("alpha-1", "design");
            } else if (r.url.find("q=beta") != std::string::npos) {
                body = category_page("beta-1", "security");
            }
            return std::make_unique<FakeResponse>(200, body.dump());
        });
    services->make_client = [transport](const DesktopConfig& c) {
        api::ClientEnv env;
        env.transport = nembra::testing::factory_of(transport);
        return api::ApiClient::create(c.api_origin, c.offline, env);
    };
    host = std::make_unique<view::HeadlessHost>();
    WindowState state;
    // The view draws a fragment: a content area holds it, as in the window.
    host->mount(view::Element::html("div")
                    .attr("class", "content")
                    .child(view::component<ProbeStoreView>({StoreContext::build(services), false, state})));
    host->settle();
    StoreView& store = *ProbeStoreView::last;

    // The null stands for no cursor, so both calls start a new search rather than fetch a
    // following page.
    store.start_catalogue_search({"alpha", "", "recent"}, std::nullopt, true);
    gate->wait_until_waiting();
    host->loop().run_ready();
    // Opens the window for the second search, which would not start while the first one keeps the
    // view busy.
    state.busy.set(false);
    store.start_catalogue_search({"beta", "", "recent"}, std::nullopt, true);
    // Settling would wait for the held search too, so the loop is driven by hand until the second
    // answer is drawn. It gives up after 600 waits of at most 100 ms, about a minute.
    for (int i = 0; i < 600 && !host->by_text("Sécurité · v1.2.3"); ++i) {
        host->loop().wait_for_post(std::chrono::milliseconds(100));
        host->loop().run_ready();
    }
    ASSERT_NE(host->by_text("Sécurité · v1.2.3"), nullptr);
    // The newer search has cleared the busy state by itself, although the older request is still
    // outstanding.
    EXPECT_FALSE(disabled(button("Réinitialiser")));

    // Only now does the older answer arrive. It must change nothing: not the card, not the message
    // line, not the busy state and, checked last, not the categories offered by the filter.
    gate->release();
    host->settle();
    EXPECT_NE(host->by_text("Sécurité · v1.2.3"), nullptr);
    EXPECT_EQ(host->by_text("Design · v1.2.3"), nullptr);
    EXPECT_EQ(host->by_class("message"), nullptr);
    EXPECT_FALSE(disabled(button("Réinitialiser")));
    for (const auto* o : host->find_all_by_tag("option"))
        EXPECT_NE(*o->attribute("value"), "design");
}

// A configuration error is shown by the store view and leaves the window usable (busy cleared).
TEST_F(StoreWindow, ConfigurationErrorIsShownAndClearsBusy) {
    // Replaced before open(), so the very first load fails, before a client or a request can
    // exist.
    services->config = []() -> ConfigResult {
        return std::unexpected(std::string("Configuration illisible."));
    };
    open();
    EXPECT_NE(host->by_text("Configuration illisible."), nullptr);
    EXPECT_EQ(host->by_text("Chargement…"), nullptr);
    for (const auto* b : host->find_all_by_class("nav-item"))
        EXPECT_FALSE(disabled(b));
    // Without a configuration there is no environment either, and the subtitle falls back on the
    // test label as it does for a missing value.
    EXPECT_EQ(host->by_class("app-bar")->children[2]->text_content(), "TEST");
    EXPECT_NE(host->by_text("Application locale"), nullptr);
    // The account view and the version panel both need a configuration. Their tabs still open, but
    // without these parts.
    ASSERT_TRUE(host->click(*button("Compte")));
    host->settle();
    EXPECT_EQ(host->by_text("Mon espace"), nullptr);
    ASSERT_TRUE(host->click(*button("Mises à jour")));
    host->settle();
    EXPECT_EQ(host->by_text("Nembra Desktop"), nullptr); // no runtime panel
}

// A confirmed uninstall or roll-back whose client could not be built says why instead of closing silently.
TEST_F(StoreWindow, ConfirmedActionWithoutClientShowsItsError) {
    // The configuration loads normally and only the client fails, which leaves the library
    // readable: its listing does not go through the catalogue.
    services->make_client = [](const DesktopConfig&) -> std::expected<api::ApiClient, api::ApiError> {
        return std::unexpected(api::ApiError::unavailable());
    };
    library::InstalledVersion tool;
    tool.tool_id = "notes";
    tool.name = "Notes";
    tool.version = "1.1.0";
    tool.versions = {"1.0.0", "1.1.0"};
    // Needed for the second case, since the roll-back button is offered only for a tool with a
    // previous version.
    tool.previous = "1.0.0";
    listing.tools = {tool};
    open();
    ASSERT_TRUE(host->click(*button("Bibliothèque")));
    host->settle();
    struct Case {
        const char* action;
        const char* confirm;
    } cases[] = {{"Désinstaller", "Confirmer la désinstallation"},
                 {"Version précédente", "Restaurer la version précédente"}};
    // Both cases use the same window and the same card. The first can be followed by the second
    // because its uninstall fails and the listing keeps the tool.
    for (const auto& c : cases) {
        ASSERT_TRUE(host->click(*button(c.action))) << c.action;
        const view::DomNode* confirm = nullptr;
        // The dialog's title may use the same words, so the button is picked by its tag.
        for (const auto* n : host->find_all_by_text(c.confirm))
            if (n->tag == "button") confirm = n;
        ASSERT_NE(confirm, nullptr) << c.confirm;
        ASSERT_TRUE(host->click(*confirm));
        host->settle();
        // The dialog closes even though nothing was done, so the message in the window is what
        // tells the user that the action failed.
        EXPECT_EQ(host->by_role("dialog"), nullptr) << c.action;
        EXPECT_NE(host->by_text("Catalogue indisponible. Réessayez dans un instant."), nullptr) << c.action;
    }
}

} // namespace
} // namespace nembra::desktop::store
