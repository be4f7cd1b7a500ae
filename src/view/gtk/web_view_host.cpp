/*
 * Runs a GTK window whose web view shows a page served through the host's own app scheme, and
 * keeps that page in step with a component tree. Root's change batches wait in a queue until the
 * page is there, then go through the pacer to a script call; the page's messages come back to the
 * input relay first and to Root after it. When the page's process ends, the page is loaded again
 * and the whole tree is sent anew. GtkLoop puts tasks and timers on GLib's default context. GTK
 * callbacks carry a bare Impl pointer, so the destructor disconnects them before Impl is freed.
 */
#include "view/gtk/web_view_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "view/gtk/glib_handles.hpp"
#include "view/gtk/input_relay.hpp"
#include "view/gtk/native_services.hpp"
#include "view/gtk/software_gl.hpp"
#include "view/patch_pacer.hpp"

namespace nembra::view::gtk {

// ---- main loop ------------------------------------------------------------------------------------

struct GtkLoop::State {
    // Counting starts at 1, so 0 is not given out at the start. Neither field has a lock: timers
    // are added and cancelled on the loop's thread, unlike post().
    TimerId next = 1;
    std::unordered_map<TimerId, guint> sources; // pending timers -> GLib source
};

namespace {
// Belongs to the GLib source, which frees it through delete_timer whether the timer fires or is
// cancelled. The weak pointer keeps a pending timer from prolonging the state's life.
struct TimerData {
    std::weak_ptr<GtkLoop::State> state;
    TimerId id;
    Task task;
};

gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}
void delete_task(gpointer data) {
    delete static_cast<Task*>(data);
}

gboolean run_timer(gpointer data) {
    auto* t = static_cast<TimerData*>(data);
    // The entry goes before the task runs: the task may cancel its own id, which then finds
    // nothing, or destroy the loop, which must not remove the source now running.
    if (auto state = t->state.lock()) state->sources.erase(t->id);
    t->task();
    return G_SOURCE_REMOVE;
}
void delete_timer(gpointer data) {
    delete static_cast<TimerData*>(data);
}
} // namespace

GtkLoop::GtkLoop() : state_(std::make_shared<State>()) {}

// Removing a source also frees its task. Tasks given to post() are not tracked here and stay
// queued on the default context.
GtkLoop::~GtkLoop() {
    for (auto& [id, source] : state_->sources)
        g_source_remove(source);
}

// The default priority, higher than an idle source normally has, puts tasks level with the timers,
// so that redrawing does not hold them back. The source owns the heap copy and frees it through
// delete_task.
void GtkLoop::post(Task task) {
    // An idle source on the default context: thread-safe, and never run inline, even from the loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), delete_task);
}

TimerId GtkLoop::add_timer(std::chrono::milliseconds delay, Task task) {
    TimerId id = state_->next++;
    auto* data = new TimerData{state_, id, std::move(task)};
    // A negative delay becomes zero. Cast directly, -5 would turn into 4294967291 ms, a wait of
    // more than 49 days.
    auto ms = static_cast<guint>(std::max<std::int64_t>(0, delay.count()));
    state_->sources[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_timer, data, delete_timer);
    return id;
}

// An id that has fired, was cancelled before or was never given out is ignored.
void GtkLoop::cancel_timer(TimerId id) {
    auto it = state_->sources.find(id);
    if (it == state_->sources.end()) return;
    g_source_remove(it->second);
    state_->sources.erase(it);
}

// ---- window ---------------------------------------------------------------------------------------

namespace {
constexpr const char* kAutomationBrowserName = "nembra";

using ChosenPaths = std::vector<std::filesystem::path>;

// The native open dialog, shown without blocking the loop; `answer` runs once with its choice.
void run_native_chooser(GtkWidget* parent, bool multiple, std::function<void(ChosenPaths)> answer) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, GTK_WINDOW(parent), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!chooser) {
        // The caller is answered even without a dialog; an empty list means that nothing was
        // chosen.
        answer({});
        return;
    }
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The heap copy is both the handler's data and, by its unique address, the key with which the
    // handler disconnects itself. The handler takes it over and frees it after the one answer.
    auto* pending = new std::function<void(ChosenPaths)>(std::move(answer));
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            // One answer: a dismissal from the window's close may come beside the dialog's own.
            g_signal_handlers_disconnect_by_data(dialog, data);
            dialog_answered(dialog);
            std::unique_ptr<std::function<void(ChosenPaths)>> answer(
                static_cast<std::function<void(ChosenPaths)>*>(data));
            GObjectPtr<GtkNativeDialog> owned(dialog); // the reference from _new, held until now
            ChosenPaths paths;
            if (response == GTK_RESPONSE_ACCEPT)
                paths = take_file_names(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
            if (!paths.empty()) remember_opened_file(paths.front());
            // Gives up the dialog before the answer runs, since the answer is the caller's code
            // and may do anything, such as closing the window.
            owned.reset();
            (*answer)(std::move(paths));
        }),
        pending);
    // Listed before it is shown, so a close request that arrives while it is up finds it.
    dialog_opened(GTK_NATIVE_DIALOG(chooser));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}
} // namespace

// Stays at one address for its whole life, because GTK callbacks, the pacer and the token all hold
// that address. The loop is declared ahead of the pool, root and pacer, so it is destroyed after
// them.
struct WebViewHost::Impl {
    Assets assets;
    WindowOptions options;
    GtkLoop loop;
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<Root> root;
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> content;
    GtkWidget* window = nullptr;
    // Owned by the window once added to it, and gone when the window is destroyed.
    WebKitWebView* view = nullptr;
    // True from the end of a load until the page's process is lost: batches can go to the page.
    bool loaded = false;
    // Set from the loss of a page until its replacement has loaded; it tells load_changed to send
    // the whole tree instead of the queue.
    bool reloading = false;
    bool automation_view_given = false;
    // Batches made while no page was loaded, in the order they were made.
    std::vector<std::string> queued;
    // Calls apply() with a batch; `applied` tells it that the page's script call has ended.
    PatchPacer pacer{loop, kPatchInterval, [this](std::string batch, std::function<void()> applied) {
                         apply(batch, std::move(applied));
                     }};
    std::function<void()> close_handler;
    // A late file chooser answer holds this weakly: once Impl is gone it no longer locks, and the
    // bare pointer inside is not touched.
    std::shared_ptr<Impl*> token = std::make_shared<Impl*>(this);
    // Empty until the constructor has made the view it connects to.
    std::unique_ptr<InputRelay> input;

    // Root's output arrives here. A batch sent before the load ends is only stored; serve() or
    // load_changed() passes it on.
    void send(const std::string& ops) {
        if (!loaded) {
            queued.push_back(ops);
            return;
        }
        pacer.send(ops);
    }

    void apply(const std::string& text, std::function<void()> applied) {
        // The batch travels as an argument, never spliced into script text.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "ops", g_variant_new_string(text.c_str()));
        // The script is the body of an async function, so a promise returned by apply() is awaited
        // and the callback comes after the page's work is done.
        webkit_web_view_call_async_javascript_function(
            view, "return window.nembra.apply(ops);", -1, g_variant_builder_end(&args), nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void()>> applied(static_cast<std::function<void()>*>(data));
                // The result and error are not examined: `applied` runs after a failed call too,
                // so the pacer hears the end of each batch. Finishing here only releases the
                // value.
                GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr));
                (*applied)();
            },
            new std::function<void()>(std::move(applied)));
    }

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string opening;
        std::optional<Asset> asset;
        if (uri && std::string_view(uri) == kOpeningScriptUri) {
            // What was drawn before the page was there goes with it, into its first paint; later batches
            // still wait for the load. A page reloaded after a crash is described whole once loaded.
            if (!self->loaded && !self->reloading) opening = opening_script(std::exchange(self->queued, {}));
            // When there is nothing to hand over, the script is still served, with an empty body,
            // so the page's request for it does not fail.
            asset = Asset{"text/javascript", opening};
        } else {
            asset = self->assets.find(uri ? uri : "");
        }
        if (!asset) {
            GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        // The bytes are a copy, so the stream can be read after `asset` and `opening` are gone.
        GBytesPtr bytes(g_bytes_new(asset->body.data(), asset->body.size()));
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->body.size())));
        webkit_uri_scheme_response_set_content_type(response.get(), asset->mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The policy goes with each answered request, scripts and other assets as well as the page
        // itself.
        soup_message_headers_append(headers, "Content-Security-Policy", self->assets.policy().c_str());
        soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // Returning TRUE tells WebKit the decision was made here. Navigations and new windows are
    // refused, with one exception, the host's own page while it is not loaded.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE; // the default: use
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string_view uri = webkit_uri_request_get_uri(request);
        const bool user_link =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        // This admits both the first load and the one page_lost starts, since that clears
        // `loaded`. Afterwards even the page's own address is refused, so the page cannot reload
        // itself and lose its state.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !self->loaded && uri == kPageUri) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // An https link is handed to the owner and then ignored in this view; an http link is only
        // ignored. A request for a new window counts as a link whatever its navigation type.
        if (user_link && uri.starts_with("https://") && self->options.open_external)
            self->options.open_external(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Returning no widget tells WebKit that no window is made.
    static GtkWidget* refuse_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        // TRUE means handled, so WebKit shows no menu.
        return TRUE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Other load stages are passed over, and so is a finish reported while the page already
        // counts as loaded.
        if (event != WEBKIT_LOAD_FINISHED || self->loaded) return;
        // Set before resend(), so that what it sends goes to the pacer and not back into the
        // queue.
        self->loaded = true;
        self->input->page_loaded();
        if (self->reloading) {
            // The new page knows nothing: describe the whole tree; the queued changes are part of it.
            self->reloading = false;
            self->queued.clear();
            self->root->resend();
            return;
        }
        // What is left here was made after the opening script took the queue. Example: with
        // batches 1 and 2 queued when the script is requested and 3 made before the load ends, the
        // script carries 1 and 2 and only 3 is sent here.
        for (auto& text : std::exchange(self->queued, {}))
            self->pacer.send(std::move(text));
    }

    // A crashed or killed page comes back with the same tree, ids and bindings.
    static void page_lost(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Both flags change before the load starts: batches are queued again, decide_policy admits
        // the page, and serve() keeps them out of the opening script.
        self->loaded = false;
        self->reloading = true;
        // Batches under way were meant for the page that is gone.
        self->pacer.reset();
        webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
    }

    static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Borrowed from `result`, so it is not freed here.
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) {
            if (self->options.on_refused) self->options.on_refused(EventRefusal::Malformed);
            return;
        }
        GCharPtr text(jsc_value_to_string(value));
        // The relay takes its own count messages first; otherwise they would reach Root as events.
        if (self->input->page_message(text.get())) return;
        auto outcome = self->root->dispatch(std::string_view(text.get()));
        if (!outcome && self->options.on_refused) self->options.on_refused(outcome.error());
    }

    // A file input's chooser: the host's own dialog, so the full paths stay on this side. The page is
    // handed the files (it sees their names); a dismissed dialog leaves the input as it was.
    static gboolean run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Held until the dialog answers (the answer may come after this handler returns).
        std::shared_ptr<WebKitFileChooserRequest> held(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)),
                                                       GObjectUnref{});
        const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
        // May run after the host is gone, hence the weak token. The request is held by a shared
        // pointer because std::function needs captures it can copy.
        auto answer = [token = std::weak_ptr<Impl*>(self->token), held, multiple](ChosenPaths paths) {
            WebKitFileChooserRequest* request = held.get();
            auto alive = token.lock();
            // The owner's own chooser may return more than was asked for: of three paths, a
            // single-file input gets the first.
            if (!multiple && paths.size() > 1) paths.resize(1);
            // Each way out settles the request, by cancelling it or by selecting files. The paths
            // are recorded in Root before the page gets the files, so they are already there when
            // the page reports its input.
            if (!alive || paths.empty()) {
                webkit_file_chooser_request_cancel(request);
            } else {
                (*alive)->root->chosen_files().record(paths);
                // The pointers lead into `paths`, which outlives the call; WebKit expects a null
                // at the end.
                std::vector<const gchar*> names;
                for (const auto& p : paths)
                    names.push_back(p.c_str());
                names.push_back(nullptr);
                webkit_file_chooser_request_select_files(request, names.data());
            }
        };
        // The owner's chooser replaces the native one and takes over the duty to call the answer.
        if (self->options.choose_files)
            self->options.choose_files(multiple, std::move(answer));
        else
            run_native_chooser(self->window, multiple, std::move(answer));
        return TRUE;
    }
    // The driver's new browsing context is this window's page: a session drives the application, never
    // a page of its own. A second request gets nothing.
    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        // The driver matches a session's browserName against this.
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, kAutomationBrowserName);
        webkit_automation_session_set_application_info(session, info);
        // Drops only this reference; the session keeps its own.
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::automation_view), data);
    }
    static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->automation_view_given) return nullptr;
        self->automation_view_given = true;
        return self->view;
    }

    // The driver closes its browsing context when its session ends: the window closes as the user would.
    static void automation_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->close_handler) self->close_handler();
    }

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->close_handler) self->close_handler();
        return TRUE; // the owner decides when the window goes
    }

    // While a modal dialog is open GTK drops the window's close request, and it is not asked again once
    // the dialog goes: the request is taken here first, the dialogs are sent away and the window closes.
    // A key press goes through the window's input relay, which sees it before any key snooper does.
    // GDK has one event handler per process; it serves every host there is, each for its own window.
    static std::vector<Impl*>& hosts() {
        static std::vector<Impl*> all;
        return all;
    }
    static void gdk_event(GdkEvent* event, gpointer) {
        if (event->type == GDK_DELETE && dialogs_open()) {
            for (Impl* host : hosts()) {
                // A close request for a window that is not a host's matches nothing and goes on to
                // GTK below.
                if (event->any.window != gtk_widget_get_window(host->window)) continue;
                // The dialogs are answered while the host still exists, since the close handler
                // may destroy it.
                dismiss_open_dialogs();
                if (host->close_handler) host->close_handler();
                // Returns at once because the handler may have destroyed this host and changed the
                // list being walked.
                return;
            }
        }
        if (event->type == GDK_KEY_PRESS && event->any.window) {
            // A key event may name a child window, while hosts are known by their top-level one.
            GdkWindow* toplevel = gdk_window_get_toplevel(event->any.window);
            for (Impl* host : hosts()) {
                if (toplevel != gtk_widget_get_window(host->window)) continue;
                // The relay dispatches the event itself, so it must not also reach
                // gtk_main_do_event below, which would deliver it twice.
                host->input->window_key(event);
                return;
            }
        }
        gtk_main_do_event(event);
    }
    static void watch_events(Impl* host) {
        // Only the first host installs the handler; later ones just join the list.
        if (hosts().empty()) gdk_event_handler_set(&Impl::gdk_event, nullptr, nullptr);
        hosts().push_back(host);
    }
    static void unwatch_events(Impl* host) {
        std::erase(hosts(), host);
        // The last host to go puts back plain GTK dispatch, so no events reach a list without
        // hosts.
        if (hosts().empty())
            gdk_event_handler_set(
                +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    }
};

// Builds from the inside out: pool and root, web context, content manager, view, input relay,
// window. Loading starts last, when the scheme, the signal handlers and the relay that
// load_changed uses are all in place.
WebViewHost::WebViewHost(Assets assets, WindowOptions options) : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    m.assets = std::move(assets);
    m.options = std::move(options);
    m.pool = std::make_unique<ThreadPool>(m.options.pool_threads);
    m.root = std::make_unique<Root>(m.loop, *m.pool,
                                    [impl = impl_.get()](const std::string& ops) { impl->send(ops); });

    // Ephemeral: cookies, cache and other site data are not written to disk.
    m.context.reset(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(m.context.get(), "app", &Impl::serve, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");

#ifdef NEMBRA_DEVELOPER_BUILD
    const bool automation = m.options.automation;
    if (automation) {
        webkit_web_context_set_automation_allowed(m.context.get(), TRUE);
        g_signal_connect(m.context.get(), "automation-started", G_CALLBACK(&Impl::automation_started),
                         impl_.get());
    }
#else
    const bool automation = false;
#endif

    m.content.reset(webkit_user_content_manager_new());
    // Connected before the handler is registered, so that no message can arrive unheard. The
    // detail after the colons must equal the registered name.
    g_signal_connect(m.content.get(), "script-message-received::nembra", G_CALLBACK(&Impl::message),
                     impl_.get());
    webkit_user_content_manager_register_script_message_handler(m.content.get(), "nembra");

    // These three properties can be set only while the view is being constructed.
    m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.context.get(),
                                          "user-content-manager", m.content.get(),
                                          "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(m.view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Through a software renderer, compositing draws every layer a second time each frame: drawing
    // straight into the window costs less there. A real GPU keeps WebKit's default.
    if (gl_is_software())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(m.view, "decide-policy", G_CALLBACK(&Impl::decide_policy), impl_.get());
    g_signal_connect(m.view, "create", G_CALLBACK(&Impl::refuse_window), impl_.get());
    g_signal_connect(m.view, "context-menu", G_CALLBACK(&Impl::no_context_menu), impl_.get());
    g_signal_connect(m.view, "load-changed", G_CALLBACK(&Impl::load_changed), impl_.get());
    g_signal_connect(m.view, "web-process-terminated", G_CALLBACK(&Impl::page_lost), impl_.get());
    g_signal_connect(m.view, "run-file-chooser", G_CALLBACK(&Impl::run_file_chooser), impl_.get());
    // Needs the view, and must exist before the first load event or page message, as their
    // handlers use it unchecked.
    m.input = std::make_unique<InputRelay>(m.loop, m.view);
    if (automation) g_signal_connect(m.view, "close", G_CALLBACK(&Impl::automation_close), impl_.get());

    m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m.window), m.options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m.window), m.options.width, m.options.height);
    gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
    g_signal_connect(m.window, "delete-event", G_CALLBACK(&Impl::delete_event), impl_.get());
    m.input->watch_window(m.window);
    Impl::watch_events(impl_.get());

    webkit_web_view_load_uri(m.view, std::string(kPageUri).c_str());
}

// The order matters: events stop reaching the host, the relay goes while its view is alive, and
// root goes before the pool it refers to.
WebViewHost::~WebViewHost() {
    auto& m = *impl_;
    Impl::unwatch_events(impl_.get());
    m.input.reset();
    m.root.reset(); // unmount hooks run while the page still exists
    m.pool.reset();
    // Handlers are matched by their data pointer. They go before the window is destroyed, so that
    // signals sent during destruction do not reach a host half taken apart.
    g_signal_handlers_disconnect_by_data(m.view, impl_.get());
    g_signal_handlers_disconnect_by_data(m.content.get(), impl_.get());
    g_signal_handlers_disconnect_by_data(m.context.get(), impl_.get());
    g_signal_handlers_disconnect_by_data(m.window, impl_.get());
    webkit_user_content_manager_unregister_script_message_handler(m.content.get(), "nembra");
    // Destroys the view with the window, while the content manager and context are still held.
    gtk_widget_destroy(m.window);
    m.content.reset();
    m.context.reset();
}

bool automation_requested() {
#ifdef NEMBRA_DEVELOPER_BUILD
    const char* value = std::getenv("NEMBRA_DEV_AUTOMATION");
    return value && std::string_view(value) == "1";
#else
    return false;
#endif
}

// Can be called straight after construction: what the tree sends before the page is ready is
// queued and drawn with its first paint or after the load.
void WebViewHost::mount(Node node) {
    impl_->root->mount(std::move(node));
}
void WebViewHost::show() {
    gtk_widget_show_all(impl_->window);
}
bool WebViewHost::page_ready() const {
    return impl_->loaded;
}
// Replaces the handler set before; without one, a close request leaves the window open.
void WebViewHost::on_close(std::function<void()> handler) {
    impl_->close_handler = std::move(handler);
}

// Takes the place of a handler set with on_close and leaves none behind. Closing only ends the
// wait: the window itself stays until the host is destroyed.
void WebViewHost::run_until_closed() {
    GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    impl_->close_handler = [loop = loop.get()] { g_main_loop_quit(loop); };
    show();
    g_main_loop_run(loop.get());
    // The handler holds a bare pointer to a loop that is freed on return.
    impl_->close_handler = nullptr;
}

namespace {
// Keeps the caller's callback on the heap until WebKit finishes; the completion takes it over and
// frees it.
struct ScriptCall {
    std::function<void(std::expected<std::string, std::string>)> done;
};
struct SnapshotCall {
    std::string path;
    std::function<void(bool)> done;
};
} // namespace

// `done` runs once, later on the main loop, with the result as JSON or an error text. The script 1
// + 1 gives 2, and a string result keeps its JSON quotes.
void WebViewHost::run_script(std::string script,
                             std::function<void(std::expected<std::string, std::string>)> done) {
    auto* call = new ScriptCall{std::move(done)};
    webkit_web_view_evaluate_javascript(
        impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
            GErrorOut error;
            GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
            if (!value) {
                call->done(std::unexpected(std::string(error ? error->message : "script failed")));
                return;
            }
            GCharPtr json(jsc_value_to_json(value.get(), 0));
            // A result without a JSON form, such as undefined, is reported as null.
            call->done(std::string(json ? json.get() : "null"));
        },
        call);
}

// Captures only the visible part of the page. `done` gets false when no image was made or the PNG
// could not be written.
void WebViewHost::save_snapshot(std::string path, std::function<void(bool)> done) {
    auto* call = new SnapshotCall{std::move(path), std::move(done)};
    webkit_web_view_get_snapshot(
        impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            bool ok =
                surface && cairo_surface_write_to_png(surface, call->path.c_str()) == CAIRO_STATUS_SUCCESS;
            // The surface belongs to the caller of the finish function, and is released once the
            // file is written.
            if (surface) cairo_surface_destroy(surface);
            call->done(ok);
        },
        call);
}

Root& WebViewHost::root() {
    return *impl_->root;
}
GtkLoop& WebViewHost::loop() {
    return impl_->loop;
}
ThreadPool& WebViewHost::pool() {
    return *impl_->pool;
}
// Like web_view(), lends a pointer that is valid only while the host exists; the caller must not
// destroy it.
GtkWidget* WebViewHost::window() const {
    return impl_->window;
}
WebKitWebView* WebViewHost::web_view() const {
    return impl_->view;
}

} // namespace nembra::view::gtk
