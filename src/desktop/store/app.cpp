/*
 * Runs the store window: it builds the shared context, loads the library and the first catalogue
 * page, carries out confirmed actions and draws the bar, the sidebar, the current tab and the
 * dialogs. Blocking work happens in jobs that capture values and shared pointers, and their
 * completions write the results into the window state that the views receive. Download progress
 * takes another path: the job writes it under a mutex and a timer copies it into the state that
 * render reads. The context has to be built before anything else, as nearly every method
 * dereferences it.
 */
#include "desktop/store/app.hpp"

#include <utility>

#include "api/catalogue_client.hpp"
#include "desktop/store/confirm.hpp"
#include "desktop/store/library_view.hpp"
#include "desktop/store/store_view.hpp"
#include "desktop/store/texts.hpp"
#include "desktop/store/updates_view.hpp"
#include "desktop/stylesheets.hpp"
#include "desktop/texts.hpp"
#include "desktop/tool/loader.hpp"
#include "desktop/tool/tool_session.hpp"
#include "library/labels.hpp"

namespace nembra::desktop::store {

using view::DomEvent;
using view::Element;
namespace lt = library::text;

// The order matters: the context comes first because the lines after it read it, and load_store
// comes last because it needs both the context and the offline flag.
void App::on_create() {
    context_ = StoreContext::build(props().services ? props().services : default_store_services());
    offline_.set(context_->config ? context_->config->offline : false);
    if (!context_->services->start_notice.empty())
        state_.status_message.set(context_->services->start_notice);
    // The callbacks are made once and handed to the children at every draw, instead of being built
    // anew each time.
    on_started_ = view::Callback<std::optional<std::string>>(
        [this](std::optional<std::string> failure) { record_start_outcome(failure); });
    on_confirm_ = view::Callback<bool>([this](bool remove_data) { confirm_action(remove_data); });
    // The confirmation dialog is drawn while pending_action is set, so clearing it is all that
    // closing the dialog takes.
    on_cancel_ = view::Callback<>([this] { state_.pending_action.set(nullptr); });

    start_timer(
        kProgressPoll,
        [this] {
            // Without a running job there is no progress to fetch, so an idle tick ends before
            // taking the lock.
            if (!state_.busy.peek()) return;
            ProgressView copy;
            {
                // The lock covers the copy alone; the comparison and the state change below run
                // without holding up the job that reports progress.
                std::lock_guard lock(download_progress_->mutex);
                copy = {download_progress_->total, download_progress_->phase, download_progress_->done};
            }
            // Ticks that bring nothing new leave the state untouched, so the window is not updated
            // at every poll.
            if (copy != progress_view_.peek()) progress_view_.set(std::move(copy));
        },
        true);
    load_store();
}

// The start-up load: the library, then the first page unless offline. A configuration error clears
// `busy` too, so the window stays usable.
void App::load_store() {
    const WindowState& s = state_;
    // Without a configuration no job is started; the reason takes the place of the catalogue.
    if (!context_->config) {
        s.catalogue_message.set(context_->config.error());
        return;
    }
    // The two results are kept apart so that a failure of one does not discard the other.
    // `searched` tells a search that was never tried from one that was tried and gave nothing.
    struct Loaded {
        view::JobOutcome<library::LibraryListing> listing;
        bool searched = false;
        view::JobOutcome<std::expected<contract::ToolList, api::ApiError>> page;
    };
    DesktopConfig config = *effective_config();
    // The completion captures a copy of the window state. Its members are handles to shared
    // values, so setting them through the copy changes what the window shows.
    run_job(
        s.busy,
        [config, client = context_->effective_client(config.offline),
         list = context_->services->list_library] {
            Loaded loaded;
            // Each step has its own attempt, so a library that cannot be listed does not keep the
            // catalogue page from being fetched.
            loaded.listing = view::attempt([&] { return list(config); });
            if (config.offline || !client) return loaded;
            loaded.searched = true;
            loaded.page =
                view::attempt([&] { return api::search_tools(*client, api::SearchQuery{}, std::nullopt); });
            return loaded;
        },
        [s, offline = config.offline](view::JobOutcome<Loaded> loaded) {
            // The listing is taken over before the catalogue cases, whatever those turn out to be;
            // a failed listing leaves the library state as it was.
            if (loaded && loaded->listing) s.library.set(std::move(*loaded->listing));
            if (offline) {
                // Offline is tested first because the search was skipped on purpose then. The
                // cases after it go from the outside in: a lost job or search, an error answered
                // by the catalogue, and finally a page to append.
                s.catalogue_message.set(std::string(text::offline_catalogue));
            } else if (!loaded || (loaded->searched && !loaded->page)) {
                s.catalogue_message.set(std::string(text::catalogue_unavailable));
            } else if (loaded->searched && !*loaded->page) {
                s.catalogue_message.set(api::catalogue_error_message(loaded->page->error()));
            } else if (loaded->searched) {
                std::optional<std::string> failure;
                // The page is added inside the update, and a refusal is carried out through
                // `failure`, so the message is set after the catalogue state has been written.
                s.catalogue.update(
                    [&](CatalogueState& c) { failure = append_catalogue_page(c, **loaded->page); });
                if (failure) s.catalogue_message.set(*failure);
            }
        });
}

// Refreshes the listing in the background without raising `busy`, so the controls stay usable.
// When it fails, the previous listing stays on screen.
void App::reload_library() {
    ConfigResult config = effective_config();
    if (!config) return;
    spawn_job([config = *config, list = context_->services->list_library] { return list(config); },
              [s = state_](view::JobOutcome<library::LibraryListing> listing) {
                  if (listing) s.library.set(std::move(*listing));
              });
}

// The confirmed action runs under `busy`. A client that could not be built is shown rather than dropped
// silently (uninstall and roll-back included).
void App::confirm_action(bool remove_data) {
    const WindowState& s = state_;
    // The job is taken and the pending action cleared before any check, so the dialog closes on
    // every path, including those that return early.
    auto job = s.pending_action.peek();
    s.pending_action.set(nullptr);
    ConfigResult config = effective_config();
    ClientResult client = context_->effective_client(offline_.peek());
    if (!config || !job) return;
    if (!client) {
        s.status_message.set(client.error());
        return;
    }
    // This check has to stand before the resets below: the cancel flag and the progress are shared
    // with a running job, and resetting them would undo a cancel that job has not yet seen.
    if (s.busy.peek()) return;
    // A cancel of the previous download leaves the flag raised, which would stop this action as
    // soon as it looked at it.
    download_cancel_->store(false);
    {
        // The timer reads these fields too, so they are reset under the mutex. The empty phase
        // hides the progress row until the job reports one.
        std::lock_guard lock(download_progress_->mutex);
        download_progress_->total.reset();
        download_progress_->phase.clear();
        download_progress_->done = 0;
    }
    s.status_message.set(std::string());
    struct Done {
        std::string text;
        view::JobOutcome<library::LibraryListing> listing;
    };
    // The job shares ownership of the cancel flag and the progress through copied pointers, so
    // both outlive the window's own references if needed.
    run_job(
        s.busy,
        [config = *config, client = *client, job, remove_data, services = context_->services,
         cancel = download_cancel_, progress = download_progress_] {
            Done done;
            // The whole action sits inside one attempt: if building the catalogue or running the
            // job gives no result, the text falls back to the interrupted message, and the listing
            // below is still read.
            done.text = view::attempt([&] {
                            auto catalogue = services->catalogue(client);
                            return library::run_manager_job(config, *catalogue, *job, *cancel, *progress,
                                                            remove_data, services->probe)
                                .text;
                        }).value_or(std::string(lt::operation_interrupted));
            {
                std::lock_guard lock(progress->mutex);
                progress->phase.clear();
            }
            // Read after a failed or cancelled action as well, so the view reflects the library as
            // the action left it.
            done.listing = view::attempt([&] { return services->list_library(config); });
            return done;
        },
        [s](view::JobOutcome<Done> done) {
            s.status_message.set(done ? std::move(done->text) : std::string(lt::operation_interrupted));
            if (done && done->listing) s.library.set(std::move(*done->listing));
            // The update results were found before the action and may no longer match the library,
            // so they are dropped whatever the outcome.
            s.updates.set({});
        });
}

// A failed start closes the inline session at once; the settling starts once that drawing has let the
// session go.
void App::record_start_outcome(const std::optional<std::string>& failure) {
    const WindowState& s = state_;
    // Set before the early returns, for a failed start as much as a good one, so that the loader
    // is told the wait is over in each case.
    s.inline_ready.set(true);
    ConfigResult config = effective_config();
    if (!config) return;
    const auto& session = s.inline_session.peek();
    if (!session) return;
    // `session` refers to the value inside the state, which the next line may clear; the version
    // is therefore copied out first.
    InstalledVersion version = session->installed_version;
    if (failure) s.inline_session.set(std::nullopt);
    post([this, config = *config, version, failure] {
        spawn(
            [config, version, failure, wait = context_->services->lease_wait] {
                // Runs off the window's thread because it may wait for the lease, up to the time
                // the services set.
                return settle_first_start(config, version, failure, wait);
            },
            [this](std::string text) {
                // An empty text means there is nothing to tell, so the current message stays; the
                // library is reloaded either way, as settling can change it.
                if (!text.empty()) state_.status_message.set(std::move(text));
                reload_library();
            });
    });
}

// ---- Drawing ----

view::Node App::app_bar(Tab tab) {
    const ConfigResult& config = context_->config;
    // When the configuration failed, the subtitle is built without an environment, so the bar can
    // still be drawn.
    return Element::html("header")
        .attr("class", "app-bar")
        .child(Element::html("span").attr("class", "logo"))
        .child(Element::html("strong").add_text(std::string(text::app_name)))
        .child(Element::html("small").add_text(std::string(
            app_subtitle(config ? std::optional<std::string>(config->environment) : std::nullopt, tab))))
        .child(Element::html("span").attr("class", "app-spacer"))
        .child(
            Element::html("span").attr("class", "local-badge").add_text(std::string(text::platform_badge)));
}

view::Node App::sidebar(Tab tab, bool busy, bool offline, bool inline_open) {
    Element nav = Element::html("nav").attr("aria-label", std::string(text::main_navigation));
    for (Tab t : kTabs) {
        bool current = t == tab;
        nav.child(Element::html("button")
                      .attr("type", "button")
                      .attr("class", current ? "nav-item selected" : "nav-item")
                      .attr("aria-current", current ? "page" : "false")
                      .prop("disabled", busy)
                      .on("click",
                          [this, t](const DomEvent&) {
                              // Changing tab also closes the tool details and the inline session.
                              // Without the latter the session would go on covering the new tab,
                              // since render prefers it to the tab's view.
                              tab_.set(t);
                              state_.tool_detail.set(std::nullopt);
                              state_.inline_session.set(std::nullopt);
                          })
                      .child(icon_svg(tab_icon(t), 18))
                      .child(Element::html("span").add_text(std::string(tab_label(t)))));
    }
    // The switch is disabled while a job runs or a tool is open inline, because both were started
    // with the configuration of the current mode.
    Element connection =
        Element::html("div")
            .attr("class", "connection")
            .child(Element::html("span").attr("class", offline ? "dot offline" : "dot"))
            .child(Element::html("strong").add_text(
                std::string(offline ? text::offline_title : text::online_title)))
            .child(Element::html("p").add_text(std::string(text::files_stay_local)))
            .child(store_button(offline ? text::go_online : text::go_offline, busy || inline_open)
                       .on("click", [this](const DomEvent&) { offline_.set(!offline_.peek()); }));
    return Element::html("aside")
        .attr("class", "sidebar")
        .child(std::move(nav))
        .child(
            Element::html("div")
                .attr("class", "sidebar-bottom")
                .child(std::move(connection))
                .child(Element::html("p")
                           .attr("class", "muted")
                           .add_text(std::string(text::version_line) + std::string(text::program_version))));
}

void App::add_progress(Element& content, bool busy) {
    const ProgressView& progress = progress_view_.get();
    // Jobs that report no phase, such as the start-up load, set `busy` too; the second test keeps
    // the progress row away for them.
    if (!busy || progress.phase.empty()) return;
    content.child(status_line(progress.phase).with_key("phase").reveal_on_change(progress.phase));
    // Until the total is known, the bar is measured against the package size limit, so it fills
    // less than it finally will. With a total of 200 and 50 received, it stands at a quarter.
    content.child(Element::html("progress")
                      .with_key("progress")
                      .prop("value", static_cast<double>(progress.received))
                      .attr("max", std::to_string(progress.total.value_or(kPackageSizeLimit))));
    // The click raises the flag the running job was given; the row stays until that job clears its
    // phase or ends.
    content.child(
        store_button(text::cancel_download, false).with_key("cancel").on("click", [this](const DomEvent&) {
            (void)download_cancel_->exchange(true);
        }));
}

void App::add_inline_session(Element& content, const ToolLaunch& session) {
    const InstalledVersion& installed = session.installed_version;
    // A missing configuration does not prevent the drawing: the session then gets no storage root.
    ConfigResult config = effective_config();
    content.child(Element::html("div")
                      .with_key("section-title")
                      .attr("class", "section-title")
                      .child(Element::html("p")
                                 .attr("class", "muted")
                                 .add_text(installed.name + " · " + installed.version))
                      .child(store_button(text::back_to_library, false).on("click", [this](const DomEvent&) {
                          state_.inline_session.set(std::nullopt);
                      })));
    // The key contains the tool id, so opening another tool makes a new session component instead
    // of reusing the one before. The lease travels in the props as the launch guard, which ties it
    // to the embedded session.
    content.child(view::keyed_component<ToolSession>(
        "inline-" + installed.tool_id,
        ToolSessionProps{
            .package_path = installed.package_path.string(),
            .trust_path = installed.trust_path.string(),
            .embedded = true,
            .storage_root =
                config ? std::optional<std::string>((config->data_dir / "tools").string()) : std::nullopt,
            .trust_sha256 = installed.trust_sha256,
            .launch_guard = session.lease,
            .on_started = on_started_,
            .services = context_->services->session,
        }));
}

// Each tab's view puts its nodes straight into the content area; the account, assistant and workflows
// views need a configuration.
view::Node App::tab_view(Tab tab) {
    ConfigResult config = effective_config();
    TabViewProps props{context_, offline_.get(), state_};
    switch (tab) {
    case Tab::Store:
        return view::keyed_component<StoreView>("store", std::move(props));
    case Tab::Library:
        return view::keyed_component<LibraryView>("library", std::move(props));
    case Tab::Updates:
        return view::keyed_component<UpdatesView>("updates", std::move(props));
    case Tab::Account: {
        if (!config) return Element::fragment();
        std::vector<std::pair<std::string, std::string>> tools;
        // The picker offers the tools of the catalogue loaded so far. Without a page the list is
        // empty and the tab still opens.
        if (const auto& page = state_.catalogue.get().page)
            for (const auto& tool : page->items)
                tools.emplace_back(tool.id, tool.name);
        // preferences_ is the same state render reads for the workspace class, so a preference
        // changed in the account tab restyles the whole window.
        return view::keyed_component<AccountPanel>(
            "account",
            AccountPanelProps{*config, std::move(tools), preferences_, context_->services->account});
    }
    case Tab::Assistant: {
        if (!config) return Element::fragment();
        std::vector<std::string> ids;
        if (const auto& page = state_.catalogue.get().page)
            for (const auto& tool : page->items)
                ids.push_back(tool.id);
        return view::keyed_component<assistant_view::AiView>(
            "assistant", assistant_view::AiViewProps{*config, std::move(ids), context_->services->assistant});
    }
    case Tab::Workflows:
        if (!config) return Element::fragment();
        return view::keyed_component<workflow_view::WorkflowView>(
            "workflows", workflow_view::WorkflowViewProps{*config, context_->services->workflows});
    }
    // Every tab returns above; this covers a value outside the enumeration and gives an empty
    // view.
    return Element::fragment();
}

view::Node App::render() {
    const WindowState& s = state_;
    Tab tab = tab_.get();
    bool busy = s.busy.get();
    // Without a configuration the window is drawn as online, whatever the switch holds.
    bool offline = context_->config.has_value() && offline_.get();
    const auto& session = s.inline_session.get();
    const std::string& status_message = s.status_message.get();

    Element content = Element::html("div").attr("class", "content").with_key("content");
    if (offline) content.child(status_line(text::offline_banner, "banner").with_key("banner"));
    // The outcome of an action and the download's progress show at the top: bring them into view when
    // they appear or change, wherever the user had scrolled to.
    if (!status_message.empty())
        content.child(
            status_line(status_message, "message").with_key("status").reveal_on_change(status_message));
    add_progress(content, busy);
    // An open inline session takes the place of the tab's view, which is not drawn until the
    // session is closed.
    if (session)
        add_inline_session(content, *session);
    else
        content.child(tab_view(tab));
    if (tab == Tab::Library) add_unavailable_entries(content, s, busy);
    // The dismiss handler captures the state handles by value, so it does not refer to this draw's
    // locals when it runs later.
    if (const auto& detail = s.tool_detail.get())
        content.child(tool_detail_dialog(*detail, s, busy)
                          .modal([s] { s.tool_detail.set(std::nullopt); })
                          .with_key("detail"));
    if (const auto& job = s.pending_action.get())
        content.child(view::keyed_component<Confirm>("confirm", ConfirmProps{job, on_confirm_, on_cancel_}));

    // The panel scrolls; a new one per tab opens each view at its top, not at the last view's position.
    Element panel = Element::html("main")
                        .attr("class", "main-panel")
                        .with_key("panel-" + std::to_string(static_cast<int>(tab)));
    const auto& opening = s.inline_opening.get();
    // The loader appears as soon as a tool is being opened, when only its name is known, and stays
    // once the session exists. The same key in both phases keeps it one component, and `opening`
    // is dereferenced only when there is no session, so it is set then.
    if (session || opening) {
        panel.child(view::keyed_component<Loader>(
            "loader", LoaderProps{.name = session ? session->installed_version.name : *opening,
                                  .text = std::string(desktop::text::checking_and_starting),
                                  .done = s.inline_ready.get()}));
    }
    panel.child(std::move(content));

    return Element::html("div")
        .attr("class", "nembra-store")
        .child(Element::html("style").add_text(std::string(STORE_STYLESHEET)))
        .child(Element::html("div")
                   .attr("class", workspace_class(preferences_.get()))
                   .child(app_bar(tab))
                   .child(sidebar(tab, busy, offline, session.has_value()))
                   .child(std::move(panel)));
}

} // namespace nembra::desktop::store
