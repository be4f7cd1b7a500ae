/*
 * Opens one tool in its own window: a background job turns the tool id and configuration into a
 * launch, and render() draws whichever state results. An attempt clears message_, then fills
 * session_ on success or message_ on failure; those two fields decide between the loader, the
 * running tool and the error buttons. The session view reports its start through on_started_,
 * which ends the loader and leads to the settling of a pending update. Blocking work runs in jobs
 * on copied values, and their results reach the component in completion callbacks.
 */
#include "desktop/tool/tool_window.hpp"

#include "desktop/library_catalogue.hpp"
#include "desktop/process.hpp"
#include "desktop/shown_text.hpp"
#include "desktop/stylesheets.hpp"
#include "desktop/texts.hpp"
#include "desktop/tool/loader.hpp"
#include "desktop/tool/tool_session.hpp"
#include "library/updates.hpp"

namespace nembra::desktop {

using view::DomEvent;
using view::Element;

std::shared_ptr<ToolWindowServices> process_tool_window_services() {
    auto services = std::make_shared<ToolWindowServices>();
    // A missing tool id becomes an empty string and a configuration error stays inside config, so
    // the window is still created. The open job later turns a configuration error into the
    // window's message.
    services->tool_id = platform::parse_tool_argument().value_or(std::string());
    services->config = DesktopConfig::from_env();
    services->spawn = spawn_self;
    services->catalogue = catalogue_from_config;
    services->session = default_session_services();
    return services;
}

void ToolWindow::on_create() {
    services_ = props().services ? props().services : process_tool_window_services();
    notice_.set(services_->start_notice);
    on_user_event_ = view::Callback<>([this] { dismiss_notice(); });
    on_started_ = view::Callback<std::optional<std::string>>(
        [this](std::optional<std::string> outcome) { on_start_outcome(outcome); });
    start_open(false);
}

void ToolWindow::start_open(bool offline) {
    // An empty message with no session is what makes render() show the loader, so this also takes
    // an earlier error and its buttons off the screen.
    message_.set(std::string());
    offline_available_.set(false);
    struct Job {
        std::string tool_id;
        std::expected<DesktopConfig, std::string> config;
        bool offline;
    };
    // The worker gets its own copies and touches no member of the component.
    Job job{services_->tool_id, services_->config, offline};
    auto make_catalogue = services_->catalogue ? services_->catalogue : catalogue_from_config;
    // open_tool_blocking, then on the loop the task's steps; check_offline_available follows a failure.
    spawn_job(
        [job, make_catalogue]() -> std::expected<ToolLaunch, std::string> {
            if (!job.config) return std::unexpected(job.config.error());
            DesktopConfig copy = *job.config;
            // Offline can be added here but not taken away: a configuration that is already
            // offline stays so when the attempt passes false.
            copy.offline = copy.offline || job.offline;
            auto catalogue = TRY(common::map_error(make_catalogue(copy), library::catalogue_error_message));
            return prepare_tool_launch(copy, *catalogue, job.tool_id);
        },
        [this, job](view::JobOutcome<std::expected<ToolLaunch, std::string>> outcome) {
            auto result = outcome ? std::move(*outcome)
                                  : std::expected<ToolLaunch, std::string>(
                                        std::unexpected(std::string(text::open_impossible)));
            if (result) {
                // Title and handle must come before session_.set, which moves the launch out of
                // result.
                if (services_->set_title)
                    services_->set_title(result->installed_version.name + std::string(text::title_suffix));
                if (services_->config && services_->window_handle) {
                    if (auto handle = services_->window_handle())
                        store_window_handle(*services_->config, job.tool_id, *handle);
                }
                session_.set(std::move(*result));
                return;
            }
            message_.set(result.error());
            // The offline way has just failed, so it is not offered again.
            if (job.offline) {
                offline_available_.set(false);
                return;
            }
            // The error is already set while this second job looks the tool up in the library
            // index; the offline button appears only if the answer is true. A missing
            // configuration ends the test before it is dereferenced.
            spawn_job(
                [job] {
                    return job.config && !job.config->offline &&
                           tool_in_library_index(*job.config, job.tool_id);
                },
                [this](view::JobOutcome<bool> available) {
                    offline_available_.set(available.value_or(false));
                });
        });
}

// Nothing sets offline_requested_ back to false, so after open_offline() each retry is offline as
// well. loader_done_ is cleared because an earlier start report may have left it true.
void ToolWindow::retry_open() {
    dismiss_notice();
    loader_done_.set(false);
    start_open(offline_requested_.peek());
}

void ToolWindow::open_offline() {
    dismiss_notice();
    offline_requested_.set(true);
    loader_done_.set(false);
    start_open(true);
}

// Checked first: the tool's every key comes through here, and an unchanged notice redraws nothing.
void ToolWindow::dismiss_notice() {
    if (!notice_.peek().empty()) notice_.set(std::string());
}

void ToolWindow::open_store_window() {
    if (services_->spawn) (void)services_->spawn({});
}

// No outcome means the tool started, a text means the start failed; the loader ends in both cases.
void ToolWindow::on_start_outcome(const std::optional<std::string>& outcome) {
    loader_done_.set(true);
    if (!services_->config) return;
    record_start_outcome(outcome);
}

// The first start of a pending update confirms it, a failed one rolls it back. A failed start drops
// the launch at once (its locks with it); the settling starts once that drawing has let the session go.
void ToolWindow::record_start_outcome(const std::optional<std::string>& outcome) {
    const auto& session = session_.peek();
    // A second report after a failed start stops here, since the first one emptied session_.
    if (!session) return;
    // Copied now because session refers into session_, which a failed start empties before the
    // posted work runs.
    DesktopConfig config = *services_->config;
    InstalledVersion version = session->installed_version;
    if (outcome) session_.set(std::nullopt);
    post([this, config, version, outcome] {
        spawn([config, version, outcome] { return settle_first_start(config, version, outcome); },
              [this](std::string text) {
                  // After a successful start this text appears above the running tool. After a
                  // failed one it brings up the retry buttons, because session_ is empty by then.
                  if (!text.empty()) message_.set(std::move(text));
              });
    });
}

view::Node ToolWindow::render() {
    const auto& session = session_.get();
    const std::string& message = message_.get();
    const std::string& notice = notice_.get();
    // The key identifies this child apart from its position, since the loader before it comes and
    // goes.
    Element content = Element::html("div").attr("class", "content").with_key("content");
    if (!notice.empty())
        content.child(Element::html("p")
                          .with_key("start-notice")
                          .attr("class", "message")
                          .attr("role", "status")
                          .add_text(notice));
    if (!message.empty())
        content.child(
            Element::html("p").attr("class", "message").attr("role", "status").add_text(shown_text(message)));
    if (session) {
        const InstalledVersion& installed = session->installed_version;
        // These props carry the launch's lease, which is why a failed start is settled only after
        // a redraw without them.
        ToolSessionProps props{
            .package_path = installed.package_path.string(),
            .trust_path = installed.trust_path.string(),
            .embedded = true,
            .storage_root = services_->config
                                ? std::optional<std::string>((services_->config->data_dir / "tools").string())
                                : std::nullopt,
            .trust_sha256 = installed.trust_sha256,
            .launch_guard = session->lease,
            .on_started = on_started_,
            .on_user_event = on_user_event_,
            .services = services_->session,
        };
        content.child(view::component<ToolSession>(std::move(props)));
    } else if (!message.empty()) {
        content.child(Element::html("button")
                          .attr("type", "button")
                          .add_text(std::string(text::retry))
                          .on("click", [this](const DomEvent&) { retry_open(); }));
        if (offline_available_.get()) {
            content.child(Element::html("button")
                              .attr("type", "button")
                              .add_text(std::string(text::open_offline))
                              .on("click", [this](const DomEvent&) { open_offline(); }));
        }
        content.child(Element::html("button")
                          .attr("type", "button")
                          .add_text(std::string(text::open_store))
                          .on("click", [this](const DomEvent&) { open_store_window(); }));
    } else {
        content.child(Element::html("p")
                          .attr("class", "sr-only")
                          .attr("role", "status")
                          .add_text(std::string(text::opening_tool)));
    }

    Element panel = Element::html("main").attr("class", "main-panel");
    // One key serves both opening and starting, so the same loader carries on with a new text when
    // the session arrives. An error without a session leaves it out.
    if (session || message.empty()) {
        panel.child(view::keyed_component<Loader>(
            "loader", LoaderProps{
                          .name = session ? session->installed_version.name : std::string(text::app_title),
                          .text = std::string(session ? text::checking_and_starting : text::opening_tool),
                          .done = loader_done_.get(),
                      }));
    }
    panel.child(std::move(content));
    return Element::html("div")
        .attr("class", "nembra-tool-window")
        .child(Element::html("style").add_text(std::string(STORE_STYLESHEET)))
        .child(Element::html("div").attr("class", "desktop-workspace tool-window").child(std::move(panel)));
}

} // namespace nembra::desktop
