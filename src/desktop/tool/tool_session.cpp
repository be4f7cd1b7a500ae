/*
 * Drives one tool session from the window's side. Work that changes the running instance goes
 * through start_operation, which runs a body on the pool under the host's mutex and brings a
 * SessionView back to the loop, where it becomes the state render draws. running_ admits one
 * operation at a time; user events and operations arriving meanwhile queue in waiting_ and start
 * in order as each one ends. Between operations the pump takes capability requests from the tool
 * and either settles them or shows the consent prompt, whose answer is one more operation.
 */
#include "desktop/tool/tool_session.hpp"

#include "common/json.hpp"
#include "desktop/stylesheets.hpp"
#include "desktop/texts.hpp"
#include "platform/files.hpp"
#include "ui/ui_boundary.hpp"

namespace nembra::desktop {

using view::DomEvent;
using view::Element;
using view::Node;

namespace {

// The bounded read of the host configuration file.
constexpr std::uint64_t kHostConfigLimit = 1'048'576;

// A value that is not a string counts as empty text, so the typed read is never tried on a number
// or null.
std::string value_text(const DomEvent& event) {
    return event.value.is_string() ? event.value.get<std::string>() : std::string();
}

// The explicit type matters: in HTML a button without one submits the form around it.
Element button(std::string_view label, bool disabled, view::EventHandler on_click) {
    return Element::html("button")
        .attr("type", "button")
        .prop("disabled", disabled)
        .add_text(std::string(label))
        .on("click", std::move(on_click));
}

// All or nothing: an unreadable file, bad JSON, a missing list or a single entry that is not a
// string gives nullopt, so ["a", 5] yields no origins rather than one. An empty array is valid and
// gives an empty list.
std::optional<std::vector<std::string>> read_network_origins(const std::string& path) {
    auto bytes = platform::read_file_limited(path, kHostConfigLimit);
    if (!bytes) return std::nullopt;
    auto doc = common::parse_strict(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("network_origins");
    if (it == doc->end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> origins;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        origins.push_back(v.get<std::string>());
    }
    return origins;
}

} // namespace

// The order matters: the host comes first because load_network_origins writes into it, and the
// launch arguments come before both that step and the automatic start, which read them.
void ToolSession::on_create() {
    auto services = props().services ? props().services : default_session_services();
    host_ = std::make_shared<SessionHost>(services, props().storage_root, props().trust_sha256,
                                          props().launch_guard);
    // Both paths must be given; with only one, the command line is used instead.
    if (props().package_path && props().trust_path)
        launch_args_ = {*props().package_path, *props().trust_path};
    else if (services->command_line)
        launch_args_ = services->command_line();
    on_event_ = ui::UiEventHandler([this](const ui::UiEvent& event) { on_ui_event(event); });
    // The start builds the network policy from the origins, so they are read first.
    load_network_origins();
    start_session_task();
    start_timer(
        kPumpPeriod, [this] { pump(); }, true);
}

void ToolSession::on_unmount() {
    // Runs on the pool, which finishes its jobs before it goes: the tool is shut down even as the
    // window closes. The lock waits for an operation still holding the host; one that waits for a
    // capability operation (an open dialog) gives up at once.
    auto host = host_;
    host->closing->stop();
    // The job captures the host, not the view, which may be gone by the time the lock is free.
    thread_pool().submit([host] {
        std::lock_guard lock(host->mutex);
        host->shutdown_instance();
        // Released after the shutdown, so the guard outlasts the instance.
        host->launch_guard.reset();
    });
}

// The first two arguments are the package and trust paths, and an optional third names the
// configuration file holding the origins. With fewer than two, nothing is set.
void ToolSession::load_network_origins() {
    if (launch_args_.size() < 2) return;
    package_path_.set(launch_args_[0]);
    trust_path_.set(launch_args_[1]);
    if (launch_args_.size() == 2) return;
    if (auto origins = read_network_origins(launch_args_[2]))
        host_->network_origins = std::move(*origins);
    else
        view_.set(SessionView{std::string(text::invalid_host_config), nullptr, false});
}

// An operation asked while another runs is wrapped as a Waiting without an event, so it keeps its
// place among the user's clicks and keys. The loop never blocks on the host's mutex here.
void ToolSession::run_operation(std::function<std::string(SessionHost&)> body, std::function<void()> after) {
    if (running_) {
        waiting_.push_back(
            Waiting{std::nullopt, {}, [this, body = std::move(body), after = std::move(after)] {
                        start_operation(body, after, true);
                    }});
        return;
    }
    start_operation(std::move(body), std::move(after), true);
}

// The caller has made sure running_ is false. `body` runs on the pool and may touch only the host;
// `after` runs on the loop and may touch the view's state.
void ToolSession::start_operation(std::function<std::string(SessionHost&)> body, std::function<void()> after,
                                  bool shown) {
    running_ = true;
    if (shown) busy_.set(true);
    // The job owns a share of the host, so the host stays alive until the body ends even if the
    // view goes first.
    auto host = host_;
    spawn(
        [host, body = std::move(body)] {
            std::lock_guard lock(host->mutex);
            std::string message = body(*host);
            // Comes before publish, so the view is built after an instance the core dropped has
            // been let go.
            host->release_failed_instance();
            return host->publish(std::move(message));
        },
        [this, after = std::move(after), shown](SessionView published) {
            // The new view is set first, so `after` runs with it in place. running_ must be false
            // before send_waiting_event, which otherwise returns at once. If `after` starts an
            // operation itself, running_ is true again and the queue waits for that one to end.
            view_.set(std::move(published));
            running_ = false;
            if (shown) busy_.set(false);
            if (after) after();
            send_waiting_event();
        });
}

// Runs only for an embedded session with both paths; a standalone one waits for the user to open
// the tool from the form.
void ToolSession::start_session_task() {
    if (!props().embedded || launch_args_.size() < 2) return;
    struct Outcome {
        std::optional<std::string> failure;
        std::string first_action;
    };
    // Carries the result from the pool to the loop. The body writes it and `after` reads it once
    // the body has finished, so it needs no lock of its own.
    auto outcome = std::make_shared<Outcome>();
    std::string package = launch_args_[0], trust = launch_args_[1];
    run_operation(
        [outcome, package, trust](SessionHost& host) {
            auto started = host.start(package, trust);
            if (started) {
                if (!started->empty()) outcome->first_action = started->front();
                return std::string(text::ready);
            }
            // Clears whatever a partial start left behind. This automatic start also gives up
            // launch_guard when it fails; start_instance_from_ui keeps it.
            host.shutdown_instance();
            host.launch_guard.reset();
            outcome->failure = started.error();
            return started.error();
        },
        [this, outcome] {
            if (!outcome->failure) action_id_.set(outcome->first_action);
            props().on_started(outcome->failure);
        });
}

// A prompt still open belongs to an earlier request, so it is dropped first. first_action tells
// two cases apart: nullopt means the start failed and the action field keeps its text, while an
// empty string means the tool started without listing an action and the field is cleared.
void ToolSession::start_instance_from_ui(std::string package_path, std::string trust_path) {
    pending_consent_.set(std::nullopt);
    auto first_action = std::make_shared<std::optional<std::string>>();
    run_operation(
        [first_action, package_path, trust_path](SessionHost& host) {
            auto started = host.start(package_path, trust_path);
            if (!started) {
                host.shutdown_instance();
                return started.error();
            }
            *first_action = started->empty() ? std::string() : started->front();
            return std::string(text::ready);
        },
        [this, first_action] {
            if (*first_action) action_id_.set(**first_action);
        });
}

// The prompt disappears at once, even when the shutdown itself has to wait behind a running
// operation.
void ToolSession::close_instance() {
    pending_consent_.set(std::nullopt);
    run_operation([](SessionHost& host) {
        host.shutdown_instance();
        return std::string(text::closed);
    });
}

// on_user_event runs before the click check, so a repeated click that is then dropped still counts
// as user activity.
void ToolSession::on_ui_event(const ui::UiEvent& event) {
    props().on_user_event();
    // Every key and value change reaches the tool in the order made, or a click would act on text typed
    // after it, or before the last key. A click while another is still on its way is the second half
    // of a double click, or an impatient repeat: acting on it would act twice.
    if (event.event_type == ui::UiEventType::Click) {
        if (click_pending_) return;
        click_pending_ = true;
    }
    // The hold travels with its event: from here into waiting_, then into in_flight_, until the
    // event's operation ends.
    waiting_.push_back(Waiting{event, event.ticket.hold(), {}});
    send_waiting_event();
}

// Starts at most one entry. If a key event is running when a second key and a click arrive, the
// queue holds key, click; the first completion starts the key, the next one the click. Called both
// when an event is queued and when an operation ends, so an idle session sends at once.
void ToolSession::send_waiting_event() {
    if (running_ || waiting_.empty()) return;
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next.event)
        send_ui_event(std::move(*next.event), std::move(next.hold));
    else
        next.operation();
}

void ToolSession::send_ui_event(ui::UiEvent event, view::EventHold hold) {
    in_flight_ = std::move(hold);
    const bool click = event.event_type == ui::UiEventType::Click;
    start_operation([event = std::move(event)](SessionHost& host) { return host.send_ui_event(event); },
                    [this, click] {
                        // Runs after view_ has taken the new tree, so the hold covers the whole
                        // round trip. click_pending_ is cleared only here, which is why a second
                        // click made while the first is queued or running is dropped.
                        in_flight_.reset();
                        if (click) click_pending_ = false;
                    },
                    false);
}

void ToolSession::invoke_action_from_ui(std::string action_id, std::string input) {
    run_operation([action_id = std::move(action_id), input = std::move(input)](SessionHost& host) {
        return host.invoke_action(action_id, input);
    });
}

// Takes at most one request per tick, and none while an operation runs or a prompt is open; the
// others stay in the host's queue. Three requests that settle at once therefore need at least
// three ticks.
void ToolSession::pump() {
    if (!view_.peek().running || running_ || pending_consent_.peek()) return;
    // No operation holds the host now, so it may be read here.
    auto queue = host_->queue;
    if (!queue) return;
    auto request = queue->pop_capability_request();
    if (!request) return;
    if (pump_step(*host_, *request) == PumpStep::Settle) {
        settle_now(std::move(*request));
        return;
    }
    // Built before the request is moved: the braces below initialise from left to right, so a
    // scope computed inside them would read a request already moved from.
    std::string scope = consent_scope(*request);
    pending_consent_.set(PendingConsent{std::move(*request), std::move(scope)});
}

// nullopt stands for no answer from the user: nobody was asked.
void ToolSession::settle_now(core::CapabilityRequest request) {
    run_operation(
        [request = std::move(request)](SessionHost& host) { return host.settle(request, std::nullopt); });
}

// Clearing the prompt lets the pump look for the next request, but not before this one is settled:
// the operation started or queued here keeps running_ true until then.
void ToolSession::on_consent_choice(core::CapabilityRequest request, capabilities::ConsentChoice choice) {
    pending_consent_.set(std::nullopt);
    run_operation(
        [request = std::move(request), choice](SessionHost& host) { return host.settle(request, choice); });
}

// Cancel only hides the notice. Continue reads the paths at the moment of the click, so edits made
// in the form while the notice is open count.
Node ToolSession::permission_notice() {
    return Element::html("section")
        .attr("role", "dialog")
        .attr("aria-label", std::string(text::permissions_title))
        .child(Element::html("h2").add_text(std::string(text::permissions_title)))
        .child(Element::html("p").add_text(std::string(text::permissions_notice)))
        .child(button(text::cancel_button, false,
                      [this](const DomEvent&) { show_permission_notice_.set(false); }))
        .child(button(text::continue_button, false, [this](const DomEvent&) {
            show_permission_notice_.set(false);
            start_instance_from_ui(package_path_.peek(), trust_path_.peek());
        }));
}

Node ToolSession::consent_prompt(const PendingConsent& pending) {
    Element section = Element::html("section")
                          .attr("role", "dialog")
                          .attr("aria-label", std::string(text::consent_title))
                          .child(Element::html("h2").add_text(std::string(text::consent_title)))
                          .child(Element::html("p").add_text(pending.request.capability))
                          .child(Element::html("p").add_text(std::string(text::scope_prefix) + pending.scope))
                          .child(Element::html("p").add_text(std::string(text::consent_limit)));
    const bool busy = busy_.get();
    for (const ConsentOption& option : consent_options()) {
        // Each handler keeps its own copy of the request, because on_consent_choice resets the
        // pending state this prompt is drawn from before it uses the request.
        section.child(button(option.label, busy,
                             [this, request = pending.request, choice = option.choice](const DomEvent&) {
                                 on_consent_choice(request, choice);
                             }));
    }
    return section;
}

// The input is handed on as the text typed; the field starts as "{}", an empty JSON object.
void ToolSession::add_action_form(Element& main) {
    main.child(Element::html("label").attr("for", "action").add_text(std::string(text::action_label)));
    main.child(Element::html("input")
                   .attr("id", "action")
                   .prop("value", action_id_.get())
                   .on("input", [this](const DomEvent& e) { action_id_.set(value_text(e)); }));
    main.child(Element::html("label").attr("for", "input").add_text(std::string(text::action_input_label)));
    main.child(Element::html("textarea")
                   .attr("id", "input")
                   .prop("value", action_input_.get())
                   .on("input", [this](const DomEvent& e) { action_input_.set(value_text(e)); }));
    main.child(button(text::run_action_button, busy_.get(), [this](const DomEvent&) {
        invoke_action_from_ui(action_id_.peek(), action_input_.peek());
    }));
}

// Embedded, the session shows no title, open form or action form. The close button, consent
// prompt, tool interface and status output appear in both modes.
Node ToolSession::render() {
    const SessionView& shown = view_.get();
    const bool busy = busy_.get();
    const bool embedded = props().embedded;
    Element main = Element::html("main").attr("class", "desktop-shell");

    if (!embedded) {
        main.child(Element::html("h1").add_text(std::string(text::shell_title)));
        main.child(Element::html("p").add_text(std::string(text::shell_intro_before) +
                                               std::string(text::engine_name) +
                                               std::string(text::shell_intro_after)));
        main.child(Element::html("label").attr("for", "package").add_text(std::string(text::package_label)));
        main.child(Element::html("input")
                       .attr("id", "package")
                       .prop("value", package_path_.get())
                       .prop("disabled", busy)
                       .on("input", [this](const DomEvent& e) { package_path_.set(value_text(e)); }));
        main.child(Element::html("label").attr("for", "trust").add_text(std::string(text::trust_label)));
        main.child(Element::html("input")
                       .attr("id", "trust")
                       .prop("value", trust_path_.get())
                       .prop("disabled", busy)
                       .on("input", [this](const DomEvent& e) { trust_path_.set(value_text(e)); }));
        // Open and close are enabled in opposite states: with an instance running and no shown
        // operation, open is disabled and close enabled. During a shown operation both are
        // disabled; a UI event leaves busy_ alone, so they do not flicker as the user types.
        main.child(button(text::open_button, busy || shown.running,
                          [this](const DomEvent&) { show_permission_notice_.set(true); }));
    }
    if (show_permission_notice_.get()) main.child(permission_notice());
    main.child(
        button(text::close_button, busy || !shown.running, [this](const DomEvent&) { close_instance(); }));
    if (const auto& pending = pending_consent_.get()) main.child(consent_prompt(*pending));
    // Before a start and after a shutdown there is no tree, so no boundary is drawn.
    if (shown.ui_tree)
        main.child(view::component<ui::UiBoundary>(ui::UiBoundaryProps{shown.ui_tree, on_event_}));
    if (!embedded && shown.running) add_action_form(main);
    // data-result is "ready" only while the message is exactly the ready text; a failure, the
    // closed text or a later operation's result leaves it empty.
    main.child(Element::html("output")
                   .attr("aria-label", std::string(text::result_label))
                   .attr("role", "status")
                   .attr("data-result", shown.message == text::ready ? "ready" : "")
                   .add_text(shown.message));

    return Element::html("div")
        .attr("class", "nembra-session")
        .child(Element::html("style").add_text(std::string(TOOL_UI_STYLESHEET)))
        .child(Element::html("style").add_text(std::string(SHELL_STYLESHEET)))
        .child(std::move(main));
}

} // namespace nembra::desktop
