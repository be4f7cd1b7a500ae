// The program's own version panel on the headless host: its states (idle, checking, release found), each
// outcome of the check, and a new check that first takes the previous link away.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "desktop/store/runtime_update.hpp"
#include "support/headless_host.hpp"

namespace nembra::desktop::store {
namespace {

const std::string kCheck = "Vérifier la version de Nembra";

// Address and digest are fixed so that the tests can compare them literally. Only the version,
// which appears in the sentence, and the signature flag, which decides the unsigned note, vary.
verify::Desktop desktop(std::string version, bool code_signed) {
    return verify::Desktop{std::move(version), "linux-x86_64",
                           "https://github.com/nembra/desktop/releases/nembra.deb", std::string(64, 'a'),
                           code_signed};
}

// A check whose answers the test hands over one at a time.
struct HeldCheck {
    // Guards both the pending answer and the record of calls, since the check and the test may
    // touch them from different threads.
    std::mutex mutex;
    std::condition_variable cv;
    // Holds a function rather than a finished result, so an answer can also throw from inside the
    // job. An empty optional means that no answer is pending and the check has to wait.
    std::optional<std::function<RuntimeCheckResult()>> next;
    // Gets one entry per call, so its length counts the checks as well as showing the flag each
    // one received.
    std::vector<bool> offline_seen;

    // The returned function keeps a pointer to this object, which must therefore outlive the panel
    // and its running job.
    std::shared_ptr<const RuntimeCheck> check() {
        return std::make_shared<const RuntimeCheck>([this](const platform::DesktopConfig& config) {
            std::unique_lock lock(mutex);
            offline_seen.push_back(config.offline);
            // The predicate makes the order irrelevant: an answer stored before the job gets here
            // is taken at once, and a wake-up without an answer goes back to waiting.
            cv.wait(lock, [this] { return next.has_value(); });
            auto answer = std::move(*next);
            // Moving the function out leaves the optional engaged. Without the reset the next
            // check would take the emptied function instead of waiting for its own answer.
            next.reset();
            lock.unlock();
            return answer();
        });
    }
    // Keeps a single pending answer; a second call before the first was taken would replace it.
    // Tests therefore hand over one answer per started check.
    void answer(std::function<RuntimeCheckResult()> a) {
        {
            std::lock_guard lock(mutex);
            next = std::move(a);
        }
        cv.notify_all();
    }
};

// The check is declared before the host, so the host is destroyed first and the panel never
// outlives the object its check points to.
struct Panel : ::testing::Test {
    HeldCheck held;
    platform::DesktopConfig config{.api_origin = "https://api.example", .environment = "staging"};
    view::HeadlessHost host;

    void SetUp() override {
        host.render<RuntimeUpdate>({.config = config, .check = held.check()});
        host.settle();
    }
    // Looks the button up again at each call, so the tests hold no node pointer across a redraw.
    const view::DomNode* button() const { return host.find_all_by_text(kCheck).at(0); }
    // A missing property counts as enabled; nothing but a JSON true counts as disabled.
    bool disabled() const {
        auto it = button()->properties.find("disabled");
        return it != button()->properties.end() && it->second == common::Json(true);
    }
    std::string status() const { return host.by_role("status")->text_content(); }
    // Clicks, lets the job start, answers it and waits for the outcome.
    void check_with(std::function<RuntimeCheckResult()> answer) {
        // A fatal failure leaves only this helper. The calling test then goes on, and no answer
        // has been handed over.
        ASSERT_TRUE(host.click(*button()));
        held.answer(std::move(answer));
        host.settle();
    }
};

TEST_F(Panel, FirstDisplay) {
    EXPECT_EQ(host.by_tag("section")->attribute("class") ? *host.by_tag("section")->attribute("class") : "",
              "tool-card");
    EXPECT_EQ(host.by_tag("h2")->text_content(), "Nembra Desktop");
    EXPECT_NE(host.by_text("Version 1.0.3"), nullptr);
    // The status element is there before any check, merely empty: the helper dereferences it
    // without testing for null.
    EXPECT_EQ(status(), "");
    EXPECT_FALSE(disabled());
    EXPECT_EQ(host.by_tag("a"), nullptr);
    EXPECT_EQ(host.by_tag("details"), nullptr);
}

// All cases run on the same panel, so each starts from the outcome before it. The error text, for
// instance, follows a signed release and must have taken its link away.
TEST_F(Panel, EachOutcome) {
    struct Case {
        std::string name;
        std::function<RuntimeCheckResult()> answer;
        std::string status;
        bool link;
        bool unsigned_note;
    };
    const std::string unsigned_note = "Version de test staging non signée pour Linux.";
    std::vector<Case> cases = {
        {"same version", [] { return RuntimeCheckResult(std::nullopt); },
         "Aucune nouvelle version de Nembra Desktop disponible.", false, false},
        {"newer, not signed", [] { return RuntimeCheckResult(desktop("1.1.0", false)); },
         "Nembra 1.1.0 est disponible. Le téléchargement ne remplace pas votre installation automatiquement.",
         true, true},
        {"newer, signed", [] { return RuntimeCheckResult(desktop("2.0.0", true)); },
         "Nembra 2.0.0 est disponible. Le téléchargement ne remplace pas votre installation automatiquement.",
         true, false},
        {"check text",
         [] {
             return RuntimeCheckResult(std::unexpected(std::string("Horloge reculée ; reconnectez Nembra.")));
         },
         "Horloge reculée ; reconnectez Nembra.", false, false},
        {"job failed", []() -> RuntimeCheckResult { throw std::runtime_error("pool"); },
         "Vérification de Nembra indisponible.", false, false},
    };
    // The last case throws inside the job. The exception's own text, "pool", must not reach the
    // user; the panel shows its general sentence and enables the button again.
    for (const auto& c : cases) {
        check_with(c.answer);
        EXPECT_EQ(status(), c.status) << c.name;
        EXPECT_FALSE(disabled()) << c.name;
        // The configuration is staging throughout, so the signature flag decides: 1.1.0 is
        // unsigned and shows the note, 2.0.0 is signed and does not.
        EXPECT_EQ(host.by_text(unsigned_note) != nullptr, c.unsigned_note) << c.name;
        const auto* link = host.by_tag("a");
        // This has to be fatal, because the lines below dereference the link whenever the case
        // expects one.
        ASSERT_EQ(link != nullptr, c.link) << c.name;
        if (!link) {
            EXPECT_EQ(host.by_tag("details"), nullptr) << c.name;
            continue;
        }
        EXPECT_EQ(link->text_content(), "Télécharger cette version");
        EXPECT_EQ(*link->attribute("href"), "https://github.com/nembra/desktop/releases/nembra.deb");
        EXPECT_EQ(*link->attribute("rel"), "noreferrer noopener");
        EXPECT_EQ(*link->attribute("target"), "_blank");
        EXPECT_EQ(host.by_tag("summary")->text_content(), "Vérifier le fichier téléchargé");
        EXPECT_EQ(host.by_tag("code")->text_content(), "SHA-256 : " + std::string(64, 'a'));
        // The release block follows the link's order: note, link, details, all children of the section.
        EXPECT_EQ(link->parent, host.by_tag("section"));
        EXPECT_EQ(host.by_tag("details")->parent, host.by_tag("section"));
    }
    // Five cases give five entries, all false: each click ran the check exactly once, with the
    // online configuration.
    EXPECT_EQ(held.offline_seen, std::vector<bool>(cases.size(), false));
}

// While a check runs the button is disabled, the previous link is gone and the previous sentence stays
// until the new one replaces it.
TEST_F(Panel, ANewCheckFirstRemovesThePreviousRelease) {
    check_with([] { return RuntimeCheckResult(desktop("1.1.0", true)); });
    const std::string found =
        "Nembra 1.1.0 est disponible. Le téléchargement ne remplace pas votre installation automatiquement.";
    ASSERT_EQ(status(), found);
    ASSERT_NE(host.by_tag("a"), nullptr);

    ASSERT_TRUE(host.click(*button()));
    // No answer has been handed over yet, so the check cannot have finished and these lines see
    // the state between click and outcome.
    EXPECT_TRUE(disabled());
    EXPECT_EQ(host.by_tag("a"), nullptr);
    EXPECT_EQ(host.by_tag("details"), nullptr);
    EXPECT_EQ(status(), found);

    held.answer([] { return RuntimeCheckResult(std::nullopt); });
    host.settle();
    EXPECT_FALSE(disabled());
    EXPECT_EQ(status(), "Aucune nouvelle version de Nembra Desktop disponible.");
    EXPECT_EQ(host.by_tag("a"), nullptr);
}

// Offline, the real check works only from the channel document it keeps; without one it says so and
// shows no release.
TEST(PanelOffline, WithoutACachedChannelDocument) {
    // The process id keeps test processes that run side by side apart. Clearing the directory
    // first removes what an earlier process with the same id may have left, which could hold a
    // channel document.
    const auto data =
        std::filesystem::temp_directory_path() / ("nembra-runtime-panel-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    platform::DesktopConfig config{.api_origin = "https://staging-api.nembra.app",
                                   .environment = "staging",
                                   .data_dir = data,
                                   .offline = true};
    view::HeadlessHost host;
    // With a null check the panel falls back on its own, and the offline configuration with an
    // empty data directory leaves that check nothing to answer from.
    host.render<RuntimeUpdate>({.config = config, .check = nullptr});
    host.settle();
    ASSERT_TRUE(host.click(*host.find_all_by_text(kCheck).at(0)));
    host.settle();
    EXPECT_EQ(host.by_role("status")->text_content(), "Reconnectez Nembra pour vérifier sa version.");
    EXPECT_EQ(host.by_tag("a"), nullptr);
    std::filesystem::remove_all(data);
}

} // namespace
} // namespace nembra::desktop::store
