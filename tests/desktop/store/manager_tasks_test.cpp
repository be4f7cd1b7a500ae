// The store window's manager tasks on the headless host, over a real library in a temporary data folder
// and a catalogue of signed packages: the update check and its guard, each confirmed job and its
// sentence, a cancelled download, and the start outcome of a tool opened inline (confirm, or roll back
// and block).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "api/fakes.hpp"
#include "contract/catalogue_records.hpp"
#include "desktop/store/app.hpp"
#include "library/fixture.hpp"
#include "library/updates.hpp"
#include "support/headless_host.hpp"

namespace nembra::desktop::store {
namespace {

using common::Json;
using library::testing::FakeCatalogue;
using library::testing::make_tool;
using library::testing::read_text;
using library::testing::write_text;

// Holds the catalogue calls of a job until the test lets them through.
struct Gate {
    // Guards both `closed` and `waiting`, which the test and the job's thread share.
    std::mutex mutex;
    std::condition_variable cv;
    // Starts open, so a test that does not use the gate runs its jobs straight through.
    bool closed = false;
    int waiting = 0;
    void pass() {
        std::unique_lock lock(mutex);
        // Counted before the wait, so held() can see the call while it is stopped. With the gate
        // open the wait returns at once without releasing the mutex, so held() does not catch
        // calls that merely pass.
        ++waiting;
        // One condition variable serves both pass() and held(), so notify_one could wake the wrong
        // waiter.
        cv.notify_all();
        cv.wait(lock, [this] { return !closed; });
        --waiting;
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
    }
    void open() {
        {
            // The inner block releases the mutex before the notification, so a woken call can take
            // it at once.
            std::lock_guard lock(mutex);
            closed = false;
        }
        cv.notify_all();
    }
    // Waits (seconds of real time at most) until a job is held.
    bool held() {
        std::unique_lock lock(mutex);
        // Gives false after the limit, so a job that does not reach the gate fails the test's
        // assertion instead of hanging it.
        return cv.wait_for(lock, std::chrono::seconds(30), [this] { return waiting > 0; });
    }
};

// The test's catalogue behind the gate; counts the detail requests (one per installed tool and check).
class GatedCatalogue final : public library::Catalogue {
public:
    // Holds references only. The gate, the counter and the inner catalogue belong to the fixture,
    // so they carry over from one wrapper to the next and must outlive them all.
    GatedCatalogue(FakeCatalogue& inner, Gate& gate, std::atomic<int>& details)
        : inner_(inner), gate_(gate), details_(details) {}
    std::expected<contract::ToolDetail, library::ApiError> fetch_tool_detail(std::string_view id) override {
        // The gate comes before the count: a held request is not yet in `details`, and is added
        // once it is let through.
        gate_.pass();
        ++details_;
        return inner_.fetch_tool_detail(id);
    }
    std::expected<std::unique_ptr<library::Download>, library::ApiError>
    open_download(const contract::Descriptor& d, const std::atomic<bool>& cancel) override {
        // Holds the opening of a download, not its chunks; CancelADownload stops those through the
        // inner catalogue's on_chunk.
        gate_.pass();
        return inner_.open_download(d, cancel);
    }
    std::expected<bool, library::ApiError> check_remote_fingerprint(const contract::Descriptor& d) override {
        return inner_.check_remote_fingerprint(d);
    }
    std::expected<void, std::string> check_artifact_revocation(const platform::DesktopConfig& c,
                                                               const contract::Descriptor& d) override {
        return inner_.check_artifact_revocation(c, d);
    }

private:
    FakeCatalogue& inner_;
    Gate& gate_;
    std::atomic<int>& details_;
};

// The session's verification refuses the package: the inline start fails.
struct Refusing final : core::PackageVerifier {
    std::expected<core::VerifiedArtifact, std::string>
    verify_installed_package(const std::filesystem::path&, const std::filesystem::path&,
                             const std::optional<std::string>&) override {
        // Fails without looking at the package, so a start fails even on a correctly installed
        // version. The text is what the window is expected to show when there is no update to roll
        // back.
        return std::unexpected(std::string("Paquet refusé : test"));
    }
};

const std::string kUpdated = "Mise à jour installée. Ouvrez l’outil pour valider son démarrage.";
const std::string kRolledBack =
    "Le démarrage de la mise à jour a échoué. La version précédente et les données ont été restaurées.";

// There are two sources of tools. `catalogue` serves the manager's jobs through the gate, while
// `web_details` answers the window's own HTTP requests through the fake transport. A tool that is
// both browsed and installed must be put in both.
class ManagerTasks : public library::testing::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Every test starts with 1.0.0 installed, and with data that can be recognised after a
        // rollback or an uninstall.
        auto first = install(make_tool("text-tools", "1.0.0"));
        ASSERT_TRUE(first) << first.error();
        write_text(data_file("text-tools"), "DATA-1");

        auto transport = std::make_shared<nembra::testing::FakeTransport>(
            [this](const api::HttpRequest& r)
                -> std::expected<std::unique_ptr<api::HttpResponse>, api::SendFailure> {
                Json body = answer(r.url);
                // A null answer stands for an unknown URL and becomes a 404.
                if (body.is_null()) return std::make_unique<nembra::testing::FakeResponse>(404, "");
                return std::make_unique<nembra::testing::FakeResponse>(200, body.dump());
            });
        // Reads the fixture's config at each call rather than keeping a copy made here.
        services->config = [this]() -> ConfigResult { return config; };
        services->make_client = [transport](const DesktopConfig& c) {
            api::ClientEnv env;
            env.transport = nembra::testing::factory_of(transport);
            return api::ApiClient::create(c.api_origin, c.offline, env);
        };
        services->catalogue = [this](const api::ApiClient&) -> std::unique_ptr<library::Catalogue> {
            // A new wrapper for each request, over the same inner catalogue, gate and counter, so
            // `details` adds up across jobs.
            return std::make_unique<GatedCatalogue>(catalogue, gate, details);
        };
        services->list_library = [](const DesktopConfig& c) { return library::list_library(c); };
        services->spawn = [](const std::vector<std::string>&) { return false; };
        // Accepts whatever version it is given, so the failed starts in these tests come from the
        // session's verifier.
        services->probe = [](const library::InstalledVersion&) -> std::expected<void, std::string> {
            return {};
        };
        // The default session services are kept except for the command line; the failure tests
        // later replace the verifier as well.
        services->session = default_session_services();
        services->session->command_line = [] { return std::vector<std::string>{}; };
    }
    void TearDown() override {
        // First of all, because a test that stopped early may have left a job at the gate, and
        // settle() below could not finish while it is held.
        gate.open();
        // A test that ends before open() has no host.
        if (host) {
            host->unmount();
            // Lets running tasks finish while the fixture members they refer to still exist.
            host->settle();
        }
        host.reset();
        LibraryTest::TearDown();
    }

    // The catalogue pages and details the window's own requests read.
    Json answer(const std::string& url) {
        // Requests may run off the test's thread, which writes web_details under the same mutex.
        std::lock_guard lock(web_mutex);
        // The "?" straight after "tools" marks the list; a detail or actions URL has "/" there.
        if (url.find("/api/v1/tools?") != std::string::npos) {
            Json items = Json::array();
            for (const auto& [id, d] : web_details)
                items.push_back(contract::tool_summary_to_value(d.tool));
            return Json{{"items", items}, {"next_cursor", nullptr}};
        }
        for (const auto& [id, d] : web_details) {
            // The character after the id keeps one id from matching a longer one: "notes-tool"
            // does not match ".../notes-tool-2?". The actions URL is told apart the same way, by
            // "/actions" after the id.
            if (url.find("/api/v1/tools/" + id + "?") != std::string::npos)
                return contract::tool_detail_to_value(d);
            if (url.find("/api/v1/tools/" + id + "/actions") != std::string::npos) {
                Json actions = Json::array();
                for (const auto& a : d.contract.actions)
                    actions.push_back(contract::action_to_value(a));
                // Built from the same detail, so the two answers agree on id, version and actions,
                // as the window's detail job requires.
                return Json{{"tool_id", id}, {"version", d.tool.version}, {"actions", actions}};
            }
        }
        return nullptr;
    }

    void open() {
        host = std::make_unique<view::HeadlessHost>();
        host->render<App>({.services = services});
        // Settling lets the first loads finish, so tests begin with an idle window.
        host->settle();
    }
    // The text may sit in an element inside the button, so each match is followed up through its
    // parents. Text outside a button is skipped; the first button found wins, and null means there
    // is none.
    const view::DomNode* button(std::string_view text) const {
        for (const auto* n : host->find_all_by_text(text))
            for (const auto* up = n; up; up = up->parent)
                if (up->tag == "button") return up;
        return nullptr;
    }
    // Pass wait = false when the click starts work that the test holds back, since settling has to
    // come after its release. A failed assertion here leaves only this helper, not the calling
    // test.
    void click(std::string_view text, bool wait = true) {
        const auto* b = button(text);
        ASSERT_NE(b, nullptr) << text;
        ASSERT_TRUE(host->click(*b)) << text;
        if (wait) host->settle();
    }
    // The confirm button of the dialog (class primary).
    void confirm(bool wait = true) {
        const view::DomNode* dialog = host->by_role("dialog");
        ASSERT_NE(dialog, nullptr);
        // The page may have other primary buttons, so the one taken must have the dialog among its
        // ancestors.
        for (const auto* b : host->find_all_by_class("primary"))
            for (const auto* up = b; up; up = up->parent)
                if (up == dialog) {
                    ASSERT_TRUE(host->click(*b));
                    if (wait) host->settle();
                    return;
                }
        FAIL() << "no confirm button";
    }
    std::string message() const {
        for (const auto* n : host->find_all_by_class("message"))
            if (n->parent && n->parent->has_class("content")) return n->text_content();
        return "";
    }
    std::vector<std::string> update_cards() const {
        std::vector<std::string> out;
        if (const auto* view = host->by_class("content"))
            for (const auto* c : view->children)
                if (c->tag == "article") out.push_back(c->children.at(1)->text_content());
        return out;
    }
    bool busy() const {
        // The first navigation item stands in for the whole window: it is disabled while a job
        // runs. A missing property counts as not busy.
        const auto* b = host->find_all_by_class("nav-item").at(0);
        auto it = b->properties.find("disabled");
        return it != b->properties.end() && it->second == Json(true);
    }
    // Publishes 1.1.0, checks, and confirms the update from its card.
    void apply_update() {
        // Needs an open window and 1.0.0 installed. It leaves 1.1.0 installed but pending, the
        // state in which the next start either confirms the update or rolls it back.
        catalogue.publish(make_tool("text-tools", "1.1.0"));
        click("Mises à jour");
        click("Rechercher les mises à jour");
        ASSERT_EQ(update_cards(), std::vector<std::string>{"1.0.0 → 1.1.0"});
        click("Mettre à jour");
        confirm();
        ASSERT_EQ(message(), kUpdated);
        // Checked here because the tests that follow depend on it: without a pending update, a
        // failed start would just show its text.
        ASSERT_TRUE(index().tools.at("text-tools").pending);
    }

    std::shared_ptr<StoreServices> services = std::make_shared<StoreServices>();
    std::unique_ptr<view::HeadlessHost> host;
    Gate gate;
    // Atomic because the job's thread adds to it while the test reads it.
    std::atomic<int> details{0};
    std::mutex web_mutex;
    std::map<std::string, contract::ToolDetail> web_details;
};

TEST_F(ManagerTasks, UpdateCheckOffersThenAFailedCheckKeepsTheList) {
    open();
    click("Mises à jour");
    click("Rechercher les mises à jour");
    EXPECT_EQ(message(), "Aucune mise à jour disponible.");
    EXPECT_TRUE(update_cards().empty());

    catalogue.publish(make_tool("text-tools", "1.1.0"));
    click("Rechercher les mises à jour");
    // Finding an update clears the earlier "none available" sentence; the card alone tells the
    // result.
    EXPECT_EQ(message(), "");
    EXPECT_EQ(update_cards(), std::vector<std::string>{"1.0.0 → 1.1.0"});

    // The failed check reports its error but must not wipe the offer found by the check before it.
    catalogue.offline = true;
    click("Rechercher les mises à jour");
    EXPECT_EQ(message(), "Hors connexion. Votre bibliothèque reste disponible.");
    EXPECT_EQ(update_cards(), std::vector<std::string>{"1.0.0 → 1.1.0"});
}

// While a check runs the window is busy: a second click starts nothing.
TEST_F(ManagerTasks, ASecondCheckWhileBusyStartsNothing) {
    open();
    click("Mises à jour");
    gate.close();
    // No settling here: the job stops at the gate, which opens further down.
    click("Rechercher les mises à jour", false);
    // Confirms that the job has really started; run_ready() then lets the window draw its busy
    // state.
    ASSERT_TRUE(gate.held());
    host->loop().run_ready();
    EXPECT_TRUE(busy());
    // The page sends no click for a disabled button; the handler refuses anyway.
    ASSERT_TRUE(host->click(*button("Rechercher les mises à jour")));
    gate.open();
    host->settle();
    // A second check would have asked for the same tool again and made this 2.
    EXPECT_EQ(details.load(), 1) << "one check of the one installed tool";
    EXPECT_EQ(message(), "Aucune mise à jour disponible.");
    EXPECT_FALSE(busy());
}

// Without a catalogue client the update check does nothing: no job, no sentence, not busy.
TEST_F(ManagerTasks, WithoutAClientTheCheckDoesNothing) {
    // Replaced before open(), so the window has no client from its first render.
    services->make_client = [](const DesktopConfig&) -> std::expected<api::ApiClient, api::ApiError> {
        return std::unexpected(api::ApiError::unavailable());
    };
    open();
    click("Mises à jour");
    // Compared with whatever is showing already, since the failed client may have left a sentence
    // of its own.
    const std::string before = message();
    click("Rechercher les mises à jour");
    EXPECT_EQ(message(), before);
    EXPECT_FALSE(busy());
    EXPECT_EQ(details.load(), 0);
    EXPECT_TRUE(update_cards().empty());
}

// A confirmation while another job runs closes the dialog and starts nothing.
TEST_F(ManagerTasks, ConfirmWhileBusyClosesTheDialogAndStartsNothing) {
    open();
    click("Bibliothèque");
    // The dialog is opened while the window is idle and the check starts underneath it, so the
    // confirmation meets a busy window.
    click("Désinstaller");
    ASSERT_NE(host->by_role("dialog"), nullptr);
    click("Mises à jour");
    ASSERT_NE(host->by_role("dialog"), nullptr) << "the dialog stays over any tab";
    gate.close();
    click("Rechercher les mises à jour", false);
    ASSERT_TRUE(gate.held());
    host->loop().run_ready();
    // The check is still held, so settling waits until the gate opens.
    confirm(false);
    EXPECT_EQ(host->by_role("dialog"), nullptr);
    gate.open();
    host->settle();
    EXPECT_TRUE(index().tools.contains("text-tools")) << "no uninstall ran";
    // The sentence belongs to the check, which ran to its normal end despite the refused
    // confirmation.
    EXPECT_EQ(message(), "Aucune mise à jour disponible.");
}

TEST_F(ManagerTasks, InstallFromTheToolDetail) {
    auto notes = make_tool("notes-tool", "2.0.0", {"storage.read"}, "Notes");
    // The install reads the tool from here; web_details below is what puts its card and detail on
    // the page.
    catalogue.publish(notes);
    {
        std::lock_guard lock(web_mutex);
        web_details["notes-tool"] = notes.detail;
    }
    open();
    // web_details holds one tool, so the first card is this one.
    ASSERT_TRUE(host->click(*host->by_class("tool-card")));
    host->settle();
    click("Installer");
    // The dialog words the storage.read permission for the user before anything is installed.
    EXPECT_NE(host->by_text("Lire les préférences de cet outil"), nullptr);
    confirm();
    EXPECT_EQ(message(), "Outil installé.");
    EXPECT_EQ(index().tools.at("notes-tool").current, "2.0.0");
    click("Bibliothèque");
    EXPECT_NE(host->by_text("Notes"), nullptr);
}

TEST_F(ManagerTasks, UpdateThenAGoodInlineStartConfirmsIt) {
    open();
    apply_update();
    EXPECT_TRUE(update_cards().empty()) << "a confirmed job empties the offers";
    click("Bibliothèque");
    EXPECT_NE(host->by_text("Version 1.1.0"), nullptr);
    click("Ouvrir");
    host->loop().advance(std::chrono::milliseconds(200));
    host->settle();
    ASSERT_NE(host->by_text("Outil text-tools · 1.1.0"), nullptr) << "the tool runs inline";
    // The good start is what confirms the update; until then the entry stayed pending.
    EXPECT_FALSE(index().tools.at("text-tools").pending);
    EXPECT_EQ(message(), "") << "the open clears the sentence and a good start adds none";
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA-1");
}

// The loader shows once the open task knows the tool opens here: not while it raises the tool's own
// window (nothing opens inline then), and from before the checks of a tool that does open here.
TEST_F(ManagerTasks, InlineOpenShowsTheLoaderOnlyForAToolOpeningHere) {
    // `raising` tells the test that the open task is inside raise(), and `release` lets it go on.
    // A promise can be set once, so a second raise in this test would throw.
    std::promise<void> raising, release;
    std::shared_future<void> released = release.get_future().share();
    // Held by the test in place of the tool's own window. The optional lets it be dropped halfway
    // through, so one test covers both ways of opening.
    auto other_window = std::make_optional(acquire_tool_session_lock(config, "text-tools"));
    ASSERT_TRUE(*other_window);
    store_window_handle(config, "text-tools", 7);
    services->raise = [&raising, released](WindowHandle) {
        raising.set_value();
        released.wait();
    };
    open();
    click("Bibliothèque");
    click("Ouvrir", false);
    // Waits until the task is blocked inside raise(), so the missing loader is observed during the
    // raise and not before or after it.
    ASSERT_EQ(raising.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    host->loop().run_ready();
    EXPECT_EQ(host->by_class("n-loader"), nullptr) << "no loader while the tool's own window is raised";
    release.set_value();
    host->settle();
    EXPECT_EQ(host->by_class("n-loader"), nullptr);
    // Raising the other window ends the open: no inline tool appears afterwards either.
    EXPECT_EQ(host->by_text("Outil text-tools · 1.0.0"), nullptr);

    other_window.reset(); // that window is gone: the tool now opens here
    // The open now asks the catalogue about the package, so the gate freezes it between the loader
    // appearing and the tool running.
    gate.close();
    click("Ouvrir", false);
    ASSERT_TRUE(gate.held());
    host->loop().run_ready();
    const view::DomNode* loader = host->by_class("n-loader");
    ASSERT_NE(loader, nullptr) << "the loader shows while the package is checked";
    EXPECT_FALSE(loader->has_class("is-done"));
    EXPECT_NE(host->by_text("Outil text-tools"), nullptr) << "named after the library's card";
    gate.open();
    host->loop().advance(std::chrono::milliseconds(200));
    host->settle();
    EXPECT_NE(host->by_text("Outil text-tools · 1.0.0"), nullptr) << "the tool runs inline";
    ASSERT_NE(host->by_class("n-loader"), nullptr);
    // The loader element stays in the page after the start; is-done is what tells it apart from
    // one still loading.
    EXPECT_TRUE(host->by_class("n-loader")->has_class("is-done"));
}

TEST_F(ManagerTasks, AFailedFirstStartRollsBackAndBlocks) {
    open();
    apply_update();
    // Changed after the update, so reading DATA-1 at the end proves that the saved data came back
    // along with the version.
    write_text(data_file("text-tools"), "DATA-2");
    // Swapped in after the update has been installed; the window shares this services object, so
    // the next start uses it.
    services->session->verifier = std::make_shared<Refusing>();
    click("Bibliothèque");
    click("Ouvrir");
    host->loop().advance(std::chrono::milliseconds(200));
    host->settle();
    EXPECT_EQ(host->by_text("Outil text-tools · 1.1.0"), nullptr) << "the failed session is gone";
    EXPECT_EQ(message(), kRolledBack);
    auto entry = index().tools.at("text-tools");
    EXPECT_EQ(entry.current, "1.0.0");
    EXPECT_FALSE(entry.pending);
    // The failed version stays in the index, marked as blocked, rather than disappearing from it.
    EXPECT_TRUE(entry.versions.at("1.1.0").blocked);
    EXPECT_EQ(read_text(data_file("text-tools")), "DATA-1");
    EXPECT_NE(host->by_text("Version 1.0.0"), nullptr) << "the library is listed again";
}

TEST_F(ManagerTasks, AFailedStartWithoutAnUpdateShowsItsText) {
    services->session->verifier = std::make_shared<Refusing>();
    open();
    click("Bibliothèque");
    click("Ouvrir");
    host->loop().advance(std::chrono::milliseconds(200));
    host->settle();
    EXPECT_EQ(message(), "Paquet refusé : test");
    EXPECT_EQ(index().tools.at("text-tools").current, "1.0.0");
    // With no update pending there is nothing to go back to, so the current version must stay
    // usable for another try.
    EXPECT_FALSE(index().tools.at("text-tools").versions.at("1.0.0").blocked);
}

TEST_F(ManagerTasks, RollBackJobOnceThenNoPreviousVersion) {
    open();
    apply_update();
    click("Bibliothèque");
    click("Version précédente");
    EXPECT_NE(host->by_text("Restaurer la version précédente"), nullptr);
    confirm();
    EXPECT_EQ(message(), "Version précédente restaurée.");
    auto entry = index().tools.at("text-tools");
    EXPECT_EQ(entry.current, "1.0.0");
    // The versions went 1.0.0, 1.1.0, then back to 1.0.0. Going back uses up the previous version,
    // so a second rollback cannot return to 1.1.0.
    EXPECT_FALSE(entry.previous);
    EXPECT_EQ(button("Version précédente"), nullptr) << "no previous version any more";
    // The button is gone, so the library is called directly to show that it refuses too.
    EXPECT_EQ(library::rollback_tool_version(config, "text-tools").error(),
              "Aucune version précédente disponible.");
}

TEST_F(ManagerTasks, UninstallWithAndWithoutData) {
    for (bool remove_data : {false, true}) {
        SCOPED_TRACE(remove_data);
        // The first pass uninstalls the tool, so the second has to install it again.
        if (!index().tools.contains("text-tools")) {
            ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
        }
        write_text(data_file("text-tools"), "DATA-1");
        open();
        click("Bibliothèque");
        click("Désinstaller");
        if (remove_data) {
            // Reaches the checkbox by position: the first child of the dialog's fourth child. The
            // tag check catches most changes to that layout before the event is fired.
            const auto* box = host->by_role("dialog")->children.at(3)->children.at(0);
            ASSERT_EQ(box->tag, "input");
            // The box is left alone in the first pass, which shows that keeping the data is the
            // default.
            ASSERT_TRUE(host->fire(*box, "change", true));
        }
        confirm();
        EXPECT_EQ(message(), remove_data ? "Outil désinstallé ; les données de ce profil ont été effacées."
                                         : "Outil désinstallé ; ses données ont été conservées.");
        EXPECT_NE(host->by_text("Votre bibliothèque est vide"), nullptr);
        EXPECT_FALSE(index().tools.contains("text-tools"));
        EXPECT_EQ(std::filesystem::exists(data_file("text-tools")), !remove_data);
        // Closes this window before the next pass opens a new one in the same fixture.
        host->unmount();
        host->settle();
    }
}

// The download shows its progress and its cancel button; cancelling stops the update and keeps the old
// version.
TEST_F(ManagerTasks, CancelADownload) {
    open();
    auto v2 = make_tool("text-tools", "1.1.0");
    catalogue.publish(v2);
    // Small enough for the package to arrive in several chunks; with a single chunk the hook below
    // would see just offset 0 and the test would time out.
    catalogue.chunk = 1024;
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, go = false;
    catalogue.on_chunk = [&](std::uint64_t offset) {
        // Lets the first chunk through, so the download is held with some bytes already received.
        if (offset == 0) return;
        std::unique_lock lock(m);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    };
    click("Mises à jour");
    click("Rechercher les mises à jour");
    click("Mettre à jour");
    confirm(false);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return reached; }));
    }
    // The window reads progress at intervals of loop time, so one interval has to pass before the
    // bar can appear.
    host->loop().advance(kProgressPoll);
    host->loop().run_ready();
    EXPECT_NE(host->by_text("Téléchargement"), nullptr);
    EXPECT_NE(host->by_tag("progress"), nullptr);
    // Clicked while the download is stopped between chunks, so the cancellation is in place before
    // more bytes arrive. It does not settle, because the job cannot end until `go` is set.
    click("Annuler le téléchargement", false);
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    host->settle();
    EXPECT_EQ(message(), "Installation annulée.");
    EXPECT_EQ(host->by_tag("progress"), nullptr);
    auto entry = index().tools.at("text-tools");
    EXPECT_EQ(entry.current, "1.0.0");
    EXPECT_FALSE(entry.pending);
    EXPECT_FALSE(entry.versions.contains("1.1.0"));
    // The partial package must be gone as well, not just left out of the index.
    EXPECT_EQ(entries(config.data_dir / "staging"), 0u);
}

} // namespace
} // namespace nembra::desktop::store
