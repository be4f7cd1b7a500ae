// The tool window on the headless host: the loader, a successful open (title, handle file, session),
// the failure states with their buttons, the offline opening and a failed start.
#include "desktop/tool/tool_window.hpp"

#include <gtest/gtest.h>

#include "desktop/fixture.hpp"
#include "desktop/store_open.hpp"
#include "desktop/texts.hpp"
#include "support/headless_host.hpp"

namespace nembra::desktop {
namespace {

using view::DomNode;

// A catalogue that answers every call with one outcome.
class StubCatalogue final : public library::Catalogue {
public:
    // When set, both the detail fetch and the fingerprint check fail with it. The download and the
    // revocation check do not look at it, so a test can combine it with a revocation.
    std::optional<library::ApiError> error;
    // The fingerprint check's answer when no error is set; false plays a version the catalogue has
    // stopped offering.
    bool available = true;
    std::optional<std::string> revocation; // the revocation check's answer, when not clear
    std::expected<contract::ToolDetail, library::ApiError> fetch_tool_detail(std::string_view) override {
        if (error) return std::unexpected(*error);
        return contract::ToolDetail{};
    }
    // Refused whatever the other fields say: the packages in these tests come from install_tool on
    // disk, not from a download.
    std::expected<std::unique_ptr<library::Download>, library::ApiError>
    open_download(const contract::Descriptor&, const std::atomic<bool>&) override {
        return std::unexpected(library::ApiError::unavailable());
    }
    // The error wins over available, so an unreachable catalogue is not mistaken for a withdrawn
    // version.
    std::expected<bool, library::ApiError> check_remote_fingerprint(const contract::Descriptor&) override {
        if (error) return std::unexpected(*error);
        return available;
    }
    std::expected<void, std::string> check_artifact_revocation(const platform::DesktopConfig&,
                                                               const contract::Descriptor&) override {
        if (revocation) return std::unexpected(*revocation);
        return {};
    }
};

// Builds a data folder with one installed tool and a set of services whose hooks write into the
// fixture's vectors. A test changes the fields or the services first, then calls open() and reads
// the result from the host, the vectors and the files under dir_.
class ToolWindowTest : public ::testing::Test {
protected:
    // The table tests call this again for each case, after deleting the old folder. It therefore
    // resets what a case may change: the configuration, both catalogue answers and the services.
    // The recording vectors are not cleared and keep growing from case to case.
    void SetUp() override {
        dir_ = testing::make_temp_dir("nembra-window");
        config_ = DesktopConfig{};
        catalogue_error_.reset();
        revocation_.reset();
        testing::install_tool(dir_, "session-demo", "Démo de session");
        config_.data_dir = dir_;
        config_.trust_path = dir_ / "trust.json";
        config_.api_origin = "https://api.example";
        config_.environment = "production";
        // A new object each time, so a tool_id, config or start_notice set by one case does not
        // reach the next.
        services_ = std::make_shared<ToolWindowServices>();
        services_->tool_id = "session-demo";
        // This is a copy: a test that edits config_ afterwards has to assign it here again for the
        // window to see the change.
        services_->config = config_;
        services_->set_title = [this](const std::string& t) { titles_.push_back(t); };
        // The number the opening test expects to read back from the handle file.
        services_->window_handle = [] { return std::optional<WindowHandle>(77); };
        services_->spawn = [this](const std::vector<std::string>& args) {
            spawned_.push_back(args);
            return true;
        };
        // Runs each time the window asks for a catalogue and reads the fixture's answers at that
        // moment, so they can be changed between two attempts. The stub is built the same way for
        // an offline configuration; the flag is just recorded.
        services_->catalogue = [this](const DesktopConfig& c)
            -> std::expected<std::unique_ptr<library::Catalogue>, library::ApiError> {
            offline_seen_.push_back(c.offline);
            auto stub = std::make_unique<StubCatalogue>();
            stub->error = catalogue_error_;
            stub->revocation = revocation_;
            return stub;
        };
        services_->session = default_session_services();
        services_->session->command_line = [] { return std::vector<std::string>{}; };
    }
    // The window is unmounted and the host settled before the folder is deleted, so that a running
    // session has let go of its files and locks by then.
    void TearDown() override {
        host_.unmount();
        host_.settle();
        std::filesystem::remove_all(dir_);
    }
    // Renders the window and lets the opening run to its end. The 200 ms step on the host's loop
    // fires the delayed work too, such as the roll-back that comes 100 ms after a failed first
    // start. A test that needs the state before the check ends renders by itself instead.
    void open() {
        host_.render<ToolWindow>({.services = services_});
        host_.settle();
        host_.loop().advance(std::chrono::milliseconds(200));
        host_.settle();
    }
    // The index after session-demo 1.1.0 was installed beside 1.0.0 and applied as a pending update (the
    // index on disk is left as the install wrote it).
    std::string pending_update_index() {
        // Read before the second install, which rewrites library.json; the 1.0.0 entry saved from
        // here is put back into the new index below.
        const std::string before = testing::read_text(dir_ / "library.json");
        auto old_index = common::parse_strict(before);
        // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be
        // used in a function that returns a string.
        EXPECT_TRUE(old_index);
        const common::Json old_version = (*old_index)["tools"]["session-demo"]["versions"]["1.0.0"];
        testing::install_tool(dir_, "session-demo", "Démo de session", "session", "1.1.0");
        auto index = common::parse_strict(testing::read_text(dir_ / "library.json"));
        EXPECT_TRUE(index);
        auto& entry = (*index)["tools"]["session-demo"];
        entry["versions"]["1.0.0"] = old_version;
        entry["previous"] = "1.0.0";
        // Marks 1.1.0 as applied but not yet confirmed by a start, with 1.0.0 as the version to go
        // back to. The caller gets the index as text and has to write it to disk itself.
        entry["pending"] = {{"previous", "1.0.0"},
                            {"candidate", "1.1.0"},
                            {"backup", std::string(32, 'c')},
                            {"had_data", false}};
        return common::write_compact(*index).value_or("");
    }
    // Takes just the buttons whose direct parent has the class content, in document order. The
    // tool's own buttons placed elsewhere are left out, and tests can compare the whole list.
    std::vector<std::string> buttons() const {
        std::vector<std::string> out;
        for (const DomNode* b : host_.find_all_by_tag("button"))
            if (b->parent && b->parent->has_class("content")) out.push_back(b->text_content());
        return out;
    }
    // Gives an empty text both when there is no message element and when it is empty, so comparing
    // with "" means that nothing is reported.
    std::string message() const {
        const DomNode* m = host_.by_class("message");
        return m ? m->text_content() : "";
    }
    // Searches all the buttons of the window, the tool's included, unlike buttons(). It presses
    // the first one with this exact label, then settles and advances the loop as open() does. A
    // failed assertion here ends this helper and not the test that called it.
    void click(std::string_view label) {
        for (const DomNode* b : host_.find_all_by_tag("button"))
            if (b->text_content() == label) {
                ASSERT_TRUE(host_.click(*b));
                host_.settle();
                host_.loop().advance(std::chrono::milliseconds(200));
                host_.settle();
                // Leaves at once: the click may have rebuilt the tree, so the list of nodes being
                // walked is no longer to be used.
                return;
            }
        FAIL() << "no button " << label;
    }

    std::filesystem::path dir_;
    DesktopConfig config_;
    std::shared_ptr<ToolWindowServices> services_;
    // Copied into each new stub, so it must be set before open() or before the click that starts
    // another attempt.
    std::optional<library::ApiError> catalogue_error_;
    std::optional<std::string> revocation_;
    std::vector<std::string> titles_;
    // One argument list per start asked for; an empty list is the store started without arguments.
    std::vector<std::vector<std::string>> spawned_;
    // One entry per catalogue created, in order: front() is the first attempt and back() the
    // latest.
    std::vector<bool> offline_seen_;
    // Declared last and so destroyed first, while the services and the vectors that its callbacks
    // use still exist.
    view::HeadlessHost host_;
};

TEST_F(ToolWindowTest, OpeningShowsTheLoaderThenTheToolWithItsTitleAndHandle) {
    // Rendered without open(), since settling would already carry the window past the loader state
    // checked next.
    host_.render<ToolWindow>({.services = services_});
    // Before the check ends: the loader named Nembra, and the screen-reader status.
    const DomNode* loader = host_.by_class("n-loader");
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(*loader->attribute("aria-hidden"), "true");
    // The tool's name is not shown until the check has ended; the same element carries it further
    // down.
    EXPECT_EQ(host_.by_tag("strong")->text_content(), "Nembra");
    EXPECT_EQ(host_.by_class("sr-only")->text_content(), "Ouverture de l’outil…");
    EXPECT_NE(host_.by_class("desktop-workspace"), nullptr);
    EXPECT_TRUE(host_.by_class("desktop-workspace")->has_class("tool-window"));
    host_.settle();

    // Comparing the whole list also proves that the title was set exactly once.
    EXPECT_EQ(titles_, std::vector<std::string>{"Démo de session — Nembra"});
    EXPECT_EQ(testing::read_text(session_hwnd_path(dir_, "session-demo")), "77");
    EXPECT_EQ(host_.by_tag("output")->text_content(), "Prêt");
    EXPECT_TRUE(host_.by_class("n-loader")->has_class("is-done"));
    EXPECT_EQ(host_.by_tag("strong")->text_content(), "Démo de session");
    // The lock refuses a second holder even inside the same process, so the test can probe it by
    // trying to take it.
    EXPECT_FALSE(acquire_tool_session_lock(config_, "session-demo")) << "the launch holds the session lock";
    EXPECT_FALSE(offline_seen_.empty());
    EXPECT_FALSE(offline_seen_.front());
}

TEST_F(ToolWindowTest, CatalogueUnreachableOffersTheOfflineOpening) {
    catalogue_error_ = library::ApiError::unavailable();
    open();
    EXPECT_EQ(message(), "Catalogue indisponible. Réessayez dans un instant.");
    EXPECT_EQ(buttons(),
              (std::vector<std::string>{"Réessayer", "Ouvrir hors connexion", "Ouvrir Nembra Store"}));
    EXPECT_EQ(host_.by_class("n-loader"), nullptr);
    EXPECT_TRUE(titles_.empty()) << "the title stays Nembra";
    // The lock taken by this probe is given up at the end of the statement; otherwise the offline
    // opening below would find the tool already open.
    EXPECT_TRUE(acquire_tool_session_lock(config_, "session-demo")) << "a failed check holds nothing";

    click("Ouvrir Nembra Store");
    // One start with no arguments: the outer list holds a single empty list. The failure screen
    // stays, as the next click still finds its button.
    EXPECT_EQ(spawned_, std::vector<std::vector<std::string>>{{}});

    click("Ouvrir hors connexion");
    // catalogue_error_ is still set here, so the opening succeeds with a catalogue that would go
    // on failing if asked.
    EXPECT_EQ(offline_seen_.back(), true);
    EXPECT_EQ(host_.by_tag("output")->text_content(), "Prêt");
    EXPECT_EQ(titles_.size(), 1u);
}

TEST_F(ToolWindowTest, FailureTextsAndWhenTheOfflineButtonIsOffered) {
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string message;
        bool offline_offered;
    } cases[] = {
        {"not installed",
         [&] {
             // The catalogue is unreachable as well, which shows that a missing tool is reported
             // ahead of the connection problem and without the offline button.
             services_->tool_id = "absent-tool";
             catalogue_error_ = library::ApiError::unavailable();
         },
         "Outil non installé.", false},
        {"offline configuration",
         [&] {
             // SetUp has already copied config_ into the services, hence the second assignment.
             config_.offline = true;
             services_->config = config_;
             services_->tool_id = "absent-tool";
         },
         "Outil non installé.", false},
        {"configuration error",
         [&] { services_->config = std::unexpected(std::string("Adresse du catalogue non autorisée.")); },
         "Adresse du catalogue non autorisée.", false},
        {"withdrawn tool", [&] { catalogue_error_ = library::ApiError::not_found(); },
         "Cet outil n’est plus disponible.", true},
        // The check's code is said as a sentence.
        {"revoked version", [&] { revocation_ = "REVOKED"; },
         "Cette version a été révoquée : elle ne peut plus être installée ni ouverte.", true},
    };
    // The order matters: the previous folder is deleted while dir_ still names it, SetUp restores
    // the defaults, and the case's changes come after because SetUp would wipe them.
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_);
        SetUp();
        c.arrange();
        open();
        EXPECT_EQ(message(), c.message) << c.what;
        auto shown = buttons();
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "Ouvrir hors connexion") != shown.end(),
                  c.offline_offered)
            << c.what;
        // Closes this case's window before the next round deletes the folder it works in.
        host_.unmount();
        host_.settle();
    }
}

// The start-up's notice (a repaired index) stays above the tool while it starts, and goes at the user's
// next action in the window: an event in the tool, or a new attempt after a failed open.
TEST_F(ToolWindowTest, TheStartNoticeGoesAtTheUsersNextAction) {
    const std::string notice = "Index local endommagé : il a été mis de côté et reconstruit.";
    // Types into the tool's field without pressing a button. The assertions inside leave the
    // lambda and not the test.
    const auto tool_field = [&] {
        const DomNode* field = host_.by_tag("input");
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(host_.fire(*field, "input", "a"));
        host_.settle();
    };
    // The first two cases act in a tool that opened, the last two on the failure screen. With
    // Réessayer the error is still set and the second attempt fails too, so it is the new attempt
    // that clears the notice and not its success.
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> act;
    } cases[] = {
        {"a click in the tool", [] {}, [&] { click("Ajouter"); }},
        {"a key in the tool's field", [] {}, tool_field},
        {"Réessayer after a failed open", [&] { catalogue_error_ = library::ApiError::unavailable(); },
         [&] { click("Réessayer"); }},
        {"Ouvrir hors connexion after a failed open",
         [&] { catalogue_error_ = library::ApiError::unavailable(); },
         [&] { click("Ouvrir hors connexion"); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_);
        SetUp();
        // Set after SetUp, which has just replaced the services object.
        services_->start_notice = notice;
        c.arrange();
        open();
        // open() has already advanced the loop by 200 ms, so neither the end of the opening nor
        // that delay removes the notice.
        EXPECT_NE(host_.by_text(notice), nullptr) << c.what << ": shown until the user acts";
        c.act();
        EXPECT_EQ(host_.by_text(notice), nullptr) << c.what;
        host_.unmount();
        host_.settle();
    }
}

TEST_F(ToolWindowTest, AnotherWindowHoldingTheToolIsReported) {
    // The test plays the other window by keeping this result alive until the explicit release
    // below.
    auto held = acquire_tool_session_lock(config_, "session-demo");
    ASSERT_TRUE(held);
    open();
    EXPECT_EQ(message(), "Cet outil est déjà ouvert dans une autre fenêtre.");
    held->release();
    click("Réessayer");
    EXPECT_EQ(message(), "");
    EXPECT_EQ(host_.by_tag("output")->text_content(), "Prêt");
}

TEST_F(ToolWindowTest, FailedStartDropsTheLaunchAndShowsWhy) {
    // The package changes after the check: the session's own verification refuses it.
    struct Refusing final : core::PackageVerifier {
        std::expected<core::VerifiedArtifact, std::string>
        verify_installed_package(const std::filesystem::path&, const std::filesystem::path&,
                                 const std::optional<std::string>&) override {
            return std::unexpected(std::string("Paquet refusé : test"));
        }
    };
    // Replaces the verifier of the session alone. The check before the start does not go through
    // it and passes, which is why a title has been set by the time the start fails.
    services_->session->verifier = std::make_shared<Refusing>();
    open();
    EXPECT_EQ(message(), "Paquet refusé : test");
    EXPECT_EQ(buttons(), (std::vector<std::string>{"Réessayer", "Ouvrir Nembra Store"}));
    EXPECT_EQ(titles_.size(), 1u) << "the title set by the open stays";
    EXPECT_TRUE(acquire_tool_session_lock(config_, "session-demo")) << "the launch and its locks are gone";
    // Being able to take the lease proves that the failed start left no holder behind.
    EXPECT_TRUE(platform::lock_file(dir_ / "leases", "session-demo.lock", false));
}

} // namespace
} // namespace nembra::desktop

namespace nembra::desktop {
namespace {

TEST_F(ToolWindowTest, StoreOpensInlineOrInItsOwnWindow) {
    StubCatalogue catalogue;
    std::vector<WindowHandle> raised;
    auto raise = [&](WindowHandle h) { raised.push_back(h); };
    // The result is one of three: a launch, a sign that the tool is open elsewhere, or a message
    // to show. The launch kept in first holds the session lock, and the second call depends on
    // that.
    auto first = open_tool_inline_blocking(config_, catalogue, "session-demo", raise);
    ASSERT_TRUE(std::holds_alternative<ToolLaunch>(first));
    EXPECT_EQ(std::get<ToolLaunch>(first).installed_version.name, "Démo de session");
    // No window was rendered in this test, so the handle to raise is written by hand; 12 is what
    // raise must then receive.
    store_window_handle(config_, "session-demo", 12);
    auto second = open_tool_inline_blocking(config_, catalogue, "session-demo", raise);
    EXPECT_TRUE(std::holds_alternative<AlreadyOpenElsewhere>(second));
    EXPECT_EQ(raised, std::vector<WindowHandle>{12});
    // Overwriting the variant destroys the launch and with it the session lock.
    first = AlreadyOpenElsewhere{};
    auto missing = open_tool_inline_blocking(config_, catalogue, "absent-tool", raise);
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_EQ(std::get<std::string>(missing), "Outil non installé.");

    view::State<std::string> message{std::string()};
    std::vector<std::vector<std::string>> started;
    // A start that works passes the tool's id after --tool and leaves the message empty; one that
    // returns false sets the message.
    spawn_tool_window("session-demo", message, [&](const std::vector<std::string>& a) {
        started.push_back(a);
        return true;
    });
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"--tool", "session-demo"}}));
    EXPECT_EQ(message.peek(), "");
    spawn_tool_window("session-demo", message, [](const std::vector<std::string>&) { return false; });
    EXPECT_EQ(message.peek(), "Ouverture de la fenêtre impossible.");
}

} // namespace
} // namespace nembra::desktop

namespace nembra::desktop {
namespace {

// The pre-start check resolves the active version through the library: another job holding
// library.lock does not make a clean start busy, and a pending update whose new version cannot start is
// rolled back on the way, after which the previous version starts.
TEST_F(ToolWindowTest, StartCheckGoesThroughTheLibrary) {
    StubCatalogue catalogue;
    {
        // The inner block ends the launch and this lock together, before the roll-back part below,
        // which has to change the index.
        auto job = library::lock_library(config_);
        ASSERT_TRUE(job);
        auto launch = prepare_tool_launch(config_, catalogue, "session-demo");
        // The error is evaluated just when the assertion fails, so it is not read from a result
        // that holds a value.
        ASSERT_TRUE(launch) << launch.error();
        EXPECT_EQ(launch->installed_version.version, "1.0.0");
    }

    // A pending update to 1.1.0 whose folder holds the 1.0.0 package: its identity does not match.
    const auto tool = dir_ / "installed" / "session-demo";
    // Without the recursive option this copies the files directly in the folder and no subfolders.
    std::filesystem::copy(tool / "1.0.0", tool / "1.1.0");
    auto index = common::parse_strict(testing::read_text(dir_ / "library.json"));
    ASSERT_TRUE(index);
    auto& entry = (*index)["tools"]["session-demo"];
    // A copy of the value, not a reference, because adding the 1.1.0 entry changes the object it
    // comes from. Both versions then carry the same hash, as their folders hold the same package.
    const common::Json sha = entry["versions"]["1.0.0"]["sha256"];
    entry["versions"]["1.1.0"] = {{"sha256", sha}, {"blocked", false}};
    entry["current"] = "1.1.0";
    entry["previous"] = "1.0.0";
    entry["pending"] = {
        {"previous", "1.0.0"}, {"candidate", "1.1.0"}, {"backup", std::string(32, 'b')}, {"had_data", false}};
    testing::write_file(dir_ / "library.json", common::write_compact(*index).value_or(""));

    // One call does both things: it rolls the index back and still returns an error. The caller
    // has to check again to get the previous version, as done further down.
    auto refused = verify_installed_version(config_, catalogue, "session-demo");
    ASSERT_FALSE(refused);
    const std::string prefix =
        "La nouvelle version ne peut pas démarrer ; la version précédente a été restaurée : ";
    EXPECT_TRUE(refused.error().starts_with(prefix)) << refused.error();
    // Longer than the prefix, so a cause follows it, whatever its wording.
    EXPECT_GT(refused.error().size(), prefix.size());
    auto after = library::load_library_index(config_);
    ASSERT_TRUE(after);
    const auto& rolled = after->tools.at("session-demo");
    EXPECT_EQ(rolled.current, "1.0.0");
    EXPECT_FALSE(rolled.pending);
    EXPECT_TRUE(rolled.versions.at("1.1.0").blocked);

    auto next = verify_installed_version(config_, catalogue, "session-demo");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->installed_version.version, "1.0.0");
    // This function checks without reserving the tool: the session lock in its result is empty.
    EXPECT_FALSE(next->session_lock);
}

} // namespace
} // namespace nembra::desktop

namespace nembra::desktop {
namespace {

// The first start of a pending update fails in the tool window: the session goes at once, and 100 ms
// later the update is rolled back, its version blocked, and the window says so.
TEST_F(ToolWindowTest, AFailedFirstStartOfAnUpdateRollsItBack) {
    // Both packages are properly installed here, so the check before the start accepts 1.1.0 and
    // the failure comes from the session's verifier.
    testing::write_file(dir_ / "library.json", pending_update_index());

    struct Refusing final : core::PackageVerifier {
        std::expected<core::VerifiedArtifact, std::string>
        verify_installed_package(const std::filesystem::path&, const std::filesystem::path&,
                                 const std::optional<std::string>&) override {
            return std::unexpected(std::string("Paquet refusé : test"));
        }
    };
    services_->session->verifier = std::make_shared<Refusing>();
    open();
    // The roll-back message has replaced the verifier's own text by the time open() returns.
    EXPECT_EQ(
        message(),
        "Le démarrage de la mise à jour a échoué. La version précédente et les données ont été restaurées.");
    // The restored version is not started by itself; no tool is running in the window.
    EXPECT_EQ(host_.by_tag("output"), nullptr);
    auto after = library::load_library_index(config_);
    ASSERT_TRUE(after);
    const auto& rolled = after->tools.at("session-demo");
    EXPECT_EQ(rolled.current, "1.0.0");
    EXPECT_FALSE(rolled.pending);
    EXPECT_TRUE(rolled.versions.at("1.1.0").blocked);
}

} // namespace
} // namespace nembra::desktop

namespace nembra::desktop {
namespace {

// The pre-start check of a version on the revocation list and of one the catalogue no longer offers
// (404 or 410), with and without a pending update: what each returns, and what it leaves in the index.
TEST_F(ToolWindowTest, RevokedAndWithdrawnVersionsAreBlocked) {
    // Must be read before the next line, which installs 1.1.0 and rewrites the file.
    const std::string base = testing::read_text(dir_ / "library.json");
    const std::string pending = pending_update_index();

    const std::string withdrawn_text(text::version_withdrawn);
    struct Case {
        const char* name;
        bool revoked;
        bool pending;
        std::string error;
        std::string current; // after the check
        std::string blocked; // the version marked blocked
        // Whether the index still records the pending update after the first check.
        bool still_pending;
    };
    const std::vector<Case> cases{
        {"revoked", true, false, "REVOKED", "1.0.0", "1.0.0", false},
        // No roll-back on this path: the next check meets the blocked candidate and rolls back then.
        {"revoked, update pending", true, true, "REVOKED", "1.1.0", "1.1.0", true},
        {"withdrawn", false, false, withdrawn_text, "1.0.0", "1.0.0", false},
        {"withdrawn, update pending", false, true, withdrawn_text, "1.0.0", "1.1.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index is written again for each case because the previous one left blocked versions
        // or a roll-back in it.
        testing::write_file(dir_ / "library.json", c.pending ? pending : base);
        StubCatalogue catalogue;
        if (c.revoked) catalogue.revocation = "REVOKED";
        // In the revoked cases the version stays on offer, so each case has a single reason to be
        // refused.
        catalogue.available = c.revoked; // the withdrawn cases: no longer offered
        auto refused = verify_installed_version(config_, catalogue, "session-demo");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        auto after = library::load_library_index(config_);
        ASSERT_TRUE(after);
        const auto& tool = after->tools.at("session-demo");
        EXPECT_EQ(tool.current, c.current);
        EXPECT_TRUE(tool.versions.at(c.blocked).blocked);
        EXPECT_EQ(tool.pending.has_value(), c.still_pending);

        // The next check, with a catalogue that has nothing against the version, offline or not.
        StubCatalogue clean;
        // Offline shows that the block comes from the index on disk and not from the catalogue's
        // answer.
        auto offline = config_;
        offline.offline = true;
        auto next = verify_installed_version(offline, clean, "session-demo");
        if (c.pending) {
            // A revoked update needs two more checks: this one meets the blocked 1.1.0, rolls back
            // and reports it, and the next returns 1.0.0. A withdrawn update was rolled back by
            // the first check, so 1.0.0 is returned straight away.
            ASSERT_TRUE(c.still_pending || next) << next.error();
            if (c.still_pending) {
                EXPECT_EQ(next.error(),
                          "La nouvelle version ne peut pas démarrer ; la version précédente a été "
                          "restaurée : Cette version est bloquée ou révoquée.");
                next = verify_installed_version(offline, clean, "session-demo");
            }
            ASSERT_TRUE(next) << next.error();
            EXPECT_EQ(next->installed_version.version, "1.0.0");
        } else {
            // With no previous version to return to, the block stays: the tool is refused offline,
            // and online as well even though the catalogue now accepts the version.
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), "Cette version est bloquée ou révoquée.");
            EXPECT_FALSE(verify_installed_version(config_, clean, "session-demo"));
        }
    }
}

} // namespace
} // namespace nembra::desktop
