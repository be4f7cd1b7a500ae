/*
 * Draws the workflow editor and drives its runs, file copies and account requests. Handlers change
 * the view's states, and render() builds the whole page again from them. Blocking work gets copies
 * of what it needs and goes through run_job(), with busy_ shared by the run and both account
 * requests. A run talks back through control_: a timer copies its progress and pending question
 * into view state, and the dialog's answer returns the same way. Approval belongs to the text in
 * the editor, so each change of that text clears it.
 */
#include "desktop/workflow_view/view.hpp"

#include <utility>

#include "desktop/shown_text.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "desktop/workflow_view/texts.hpp"
#include "workflows/document.hpp"

namespace nembra::desktop::workflow_view {

namespace host_text = desktop::workflow_host::text;
using view::DomEvent;
using view::Element;

// Builds the default services by binding each operation to its host function. Callers get a
// pointer to const, so a shared set cannot be altered after it is handed out.
std::shared_ptr<const WorkflowServices> workflow_services() {
    namespace host = desktop::workflow_host;
    auto s = std::make_shared<WorkflowServices>();
    s->recover = [](const DesktopConfig& c) { return host::recover_interrupted_run(c); };
    s->run = [](RunJob job) { return host::run_workflow_job(std::move(job)); };
    s->save_local = [](const DesktopConfig& c, const Json& d) { return host::save_local_workflow(c, d); };
    s->load_local = [](const DesktopConfig& c) { return host::load_local_workflow(c); };
    s->list_account = [](const DesktopConfig& c) { return host::load_account_workflows(c); };
    // The sync state comes from an earlier account list; on_save_account() passes the one it
    // copied.
    s->push_account = [](const DesktopConfig& c, const Json& d, const AccountSync& sync) {
        return host::save_account_workflow(c, d, sync);
    };
    return s;
}

namespace {

// An event whose value is missing or not a string gives an empty text, where an unchecked get
// would throw.
std::string event_text(const DomEvent& e) {
    return e.value.is_string() ? e.value.get<std::string>() : std::string();
}

// A text field shows the model's value, except when the model holds exactly what the page last reported:
// writing it back would undo keys typed since that report.
void shown_value(view::Node& node, const std::string& model, const std::string& reported) {
    // std::get throws if the node holds something other than an element, so callers pass the field
    // they have just added.
    if (model != reported) std::get<Element>(node).prop("value", model);
}
// For an element not yet placed in a parent, such as the consent dialog's resource field.
void shown_value(Element& element, const std::string& model, const std::string& reported) {
    if (model != reported) element.prop("value", model);
}

// The type is tested before the value is read, so a malformed event counts as unchecked and cannot
// grant an approval.
bool event_checked(const DomEvent& e) {
    return e.value.is_boolean() && e.value.get<bool>();
}

// The move hands the finished element out of the builder chain instead of copying it.
Element button(std::string_view label, bool disabled) {
    return std::move(Element::html("button").prop("disabled", disabled).add_text(std::string(label)));
}

// The id must equal the id attribute of the field, or a click on the label will not focus it.
Element label_for(std::string_view id, std::string_view text) {
    return std::move(Element::html("label").attr("for", std::string(id)).add_text(std::string(text)));
}

// Two spaces per level; empty when the value cannot be written (invalid UTF-8 in a string).
// Invalid UTF-8 in a string is replaced rather than thrown over.
std::string pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// A key repeated in one object keeps its last value, as the workflow reader does.
std::optional<Json> parse_definition(const std::string& text) {
    // The parser's reason for a failure is dropped here; each caller picks its own message for an
    // empty result.
    auto parsed = nembra::workflows::parse_workflow_text(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string_view permission_label(std::string_view permission) {
    return core::permission_text(text::permission_labels, permission, text::permission_other);
}

} // namespace

// Services given in the props come first. Without them this dereferences fallback_, which
// on_create() fills, so it must not be called before that.
const WorkflowServices& WorkflowView::services() const {
    return props().services ? *props().services : *fallback_;
}

void WorkflowView::on_create() {
    // Must come before the first services() call below, which would otherwise dereference a null
    // pointer.
    if (!props().services) fallback_ = workflow_services();
    // Once per mounting, on the loop: a run that a closed program left "running" becomes "Cancelled".
    auto recovered =
        services().recover ? services().recover(props().config) : std::expected<bool, std::string>(false);
    // Only a successful true shows the banner; false and a recovery error both leave the status
    // line as it is.
    if (recovered && *recovered) status_message_.set(std::string(host_text::interrupted_banner));
    // The run reports into control_ and not into view state, so this timer is what brings its
    // progress and questions to the page.
    start_timer(
        kPollInterval, [this] { poll_run_state(); }, true);
}

// Leaving the tab stops the latest run; its job still ends on the pool and writes its record.
void WorkflowView::on_unmount() {
    control_->cancel_latest();
}

// Writes only what changed, so an idle page is not redrawn.
void WorkflowView::poll_run_state() {
    // Lines and question are taken in one call, then compared separately, so a new line does not
    // redraw the dialog.
    auto [lines, question] = control_->snapshot();
    if (lines != progress_lines_.peek()) progress_lines_.set(std::move(lines));
    // Returning here while the question is unchanged also keeps what the user has typed in its
    // resource field; going on would reset it to the proposed scope.
    if (question == pending_consent_.peek()) return;
    page_scope_.clear(); // the dialog's field is drawn anew
    // The scope is set before the question is published, so the dialog starts with its own
    // resource and not that of the previous question. With no question the scope is left alone, as
    // no dialog reads it.
    if (question) consent_scope_.set(question->scope);
    pending_consent_.set(std::move(question));
}

void WorkflowView::on_run_workflow() {
    // A second click can reach us before the disabled button is drawn: one run at a time.
    if (busy_.peek()) return;
    // Parsed before begin_run(), so a syntax error leaves the previous run's log and results in
    // place.
    auto document = parse_definition(definition_text_.peek());
    if (!document) {
        status_message_.set(std::string(host_text::json_invalid));
        return;
    }
    auto cancel = control_->begin_run(); // also empties the progress log
    // Stays empty when no file is chosen; a step identifier typed without a file is then not
    // passed on. The reading approval travels with the file.
    std::optional<WorkflowInputFile> file;
    if (const auto& chosen = input_file_.peek())
        file = WorkflowInputFile{chosen->path, file_step_id_.peek(), file_read_approved_.peek()};
    // The cancel, progress and consent handles all come from control_, so the stop button, the
    // poll and the dialog reach this very run.
    RunJob job{.config = props().config,
               .document = std::move(*document),
               .input_file = std::move(file),
               .cancel = std::move(cancel),
               .progress = control_->progress(),
               .consent = control_->consent(),
               .services = nullptr};
    // The service function is copied into the job, so the pool does not read the view's props. The
    // lambda is mutable because it moves the job out when called, which makes it good for one
    // call.
    if (!run_job(
            busy_, [run = services().run, job = std::move(job)]() mutable { return run(std::move(job)); },
            [this](view::JobOutcome<std::expected<workflow_host::RunOutcome, std::string>> outcome) {
                // Takes the whole job outcome, including an absent one, so each way a run can end
                // passes through the same two texts.
                workflow_host::RunEndTexts texts = workflow_host::run_end_texts(outcome);
                status_message_.set(std::move(texts.status_line));
                results_text_.set(std::move(texts.results_text));
            }))
        return;
    // Reached only when the job was accepted. Clearing the lines here removes the old progress at
    // once instead of at the next poll.
    progress_lines_.set({});
    results_text_.set(std::string());
    status_message_.set(std::string(text::running));
}

void WorkflowView::on_stop_run() {
    // This only asks for the stop: busy_ is not touched here, and the run's final status later
    // replaces the message.
    control_->cancel_latest();
    status_message_.set(std::string(text::stop_requested));
}

void WorkflowView::on_save_local() {
    auto document = parse_definition(definition_text_.peek());
    if (!document) {
        status_message_.set(std::string(host_text::json_invalid_local));
        return;
    }
    auto saved = services().save_local(props().config, *document);
    // The error is read only on failure; reading it from a successful result would be undefined
    // behaviour.
    status_message_.set(saved ? std::string(host_text::local_saved) : std::move(saved.error()));
}

// Runs directly on the loop. On failure the editor and its approval stay as they were.
void WorkflowView::on_load_local() {
    auto loaded = services().load_local(props().config);
    if (!loaded) {
        status_message_.set(std::move(loaded.error()));
        return;
    }
    // The editor receives the parsed document written out again, so its layout may differ from the
    // text that was saved.
    definition_text_.set(pretty(*loaded));
    // The approval was given for the text just replaced, so the user has to approve the loaded
    // one.
    approved_.set(false);
    status_message_.set(std::string(host_text::local_loaded));
}

void WorkflowView::on_load_account() {
    run_job(
        busy_, [list = services().list_account, config = props().config] { return list(config); },
        [this](view::JobOutcome<AccountListOutcome> outcome) {
            // An absent outcome means the job itself gave nothing; a list that failed in the
            // ordinary way still has an outcome and explains itself in status_message.
            if (!outcome) {
                status_message_.set(std::string(host_text::sync_unavailable));
            } else {
                // A failed list leaves the sync state as it was.
                if (outcome->sync) {
                    // The sync state and the result text change together, so the list on the page
                    // matches the state the next push will use.
                    account_sync_.set(std::move(outcome->sync));
                    results_text_.set(std::move(outcome->results_text));
                }
                status_message_.set(std::move(outcome->status_message));
            }
        });
}

void WorkflowView::on_save_account() {
    const auto& sync = account_sync_.peek();
    // The button is disabled without a sync state, but a click may arrive before that is drawn.
    if (!sync) return;
    auto document = parse_definition(definition_text_.peek());
    if (!document) {
        status_message_.set(std::string(host_text::json_invalid));
        return;
    }
    // Document, configuration and sync state go into the job by value, because the view's own
    // state can change while the push runs.
    run_job(
        busy_,
        [push = services().push_account, config = props().config, document = std::move(*document),
         sync = *sync] { return push(config, document, sync); },
        [this](view::JobOutcome<std::string> outcome) {
            // The push returns one text for success and failure alike, so the view shows it
            // without telling them apart.
            status_message_.set(outcome ? std::move(*outcome) : std::string(host_text::sync_interrupted));
            // Every push, whatever its outcome, needs a fresh list before the next one.
            account_sync_.set(std::nullopt);
        });
}

// Called from render() while a question is pending. It reads consent_scope_, so typing in the
// resource field also changes what the dialog is drawn from.
view::Element WorkflowView::consent_dialog(const ConsentRequest& request) {
    Element dialog = Element::html("section")
                         .attr("role", "alertdialog")
                         .attr("aria-label", std::string(text::consent_name))
                         .attr("class", "empty");
    dialog.child(Element::html("h2").add_text(std::string(permission_label(request.permission))));
    // For tool "t", version "1.0" and node "n1" this reads "Outil : t · 1.0 — étape n1".
    dialog.child(Element::html("p").add_text("Outil : " + request.tool_id + " · " + request.version +
                                             " — étape " + request.node_id));
    dialog.child(label_for("workflow-permission-resource", text::consent_resource));
    Element resource = Element::html("input").attr("id", "workflow-permission-resource");
    // A fixed scope is shown but cannot be edited, so the answer carries the scope that
    // poll_run_state() copied from the question.
    if (!request.free_scope) resource.attr("readonly", "");
    resource.on("input", [this](const DomEvent& e) {
        page_scope_ = event_text(e);
        consent_scope_.set(page_scope_);
    });
    // For a new question with scope "abc", page_scope_ is empty, so "abc" is written to the field.
    // Once the user types "abcd", both hold "abcd" and the field is left alone.
    shown_value(resource, consent_scope_.get(), page_scope_);
    dialog.child(std::move(resource));
    if (request.permission == "network.fetch")
        dialog.child(Element::html("p").add_text(std::string(text::consent_network_note)));
    dialog.child(Element::html("p").add_text(std::string(text::consent_once)));
    // Each button answers the question drawn here, with the resource as it stands when clicked.
    auto answer = [this, id = request.request_id](bool allow) {
        // The id was copied when the dialog was drawn, so a late click cannot answer a newer
        // question, while the scope is read at the click and includes the last edit.
        control_->answer(id, allow, consent_scope_.peek());
    };
    // Each handler keeps its own copy of answer, since the local one is gone when the click
    // arrives.
    dialog.child(button(text::consent_allow, false).on("click", [answer](const DomEvent&) { answer(true); }));
    dialog.child(
        button(text::consent_refuse, false).on("click", [answer](const DomEvent&) { answer(false); }));
    return dialog;
}

// The view's elements go straight into the content area, which the store stylesheet shapes.
view::Node WorkflowView::render() {
    const bool busy = busy_.get();
    const bool approved = approved_.get();
    const std::string& definition = definition_text_.get();

    Element view = Element::fragment();
    view.child(Element::html("h1").add_text(std::string(text::title)));
    view.child(Element::html("p").attr("class", "muted").add_text(std::string(text::intro)));
    view.child(label_for("desktop-workflow-json", text::definition_label));
    view.child(Element::html("textarea")
                   .attr("id", "desktop-workflow-json")
                   .attr("maxlength", "1048576")
                   .prop("disabled", busy)
                   .on("input", [this](const DomEvent& e) {
                       // The reported text is recorded before the state is set, so the redraw
                       // finds both equal and does not write over the field.
                       page_definition_ = event_text(e);
                       definition_text_.set(page_definition_);
                       approved_.set(false);
                   }));
    // Must directly follow the textarea, since back() is the child added last. Loaded text that
    // differs from the last report is written to the field here.
    shown_value(view.children.back(), definition, page_definition_);
    view.child(Element::html("label")
                   .child(Element::html("input")
                              .attr("type", "checkbox")
                              .prop("disabled", busy)
                              .prop("checked", approved)
                              .on("change", [this](const DomEvent& e) { approved_.set(event_checked(e)); }))
                   .add_text(std::string(text::approval)));
    if (const auto& question = pending_consent_.get())
        view.child(consent_dialog(*question).with_key("consent"));
    view.child(label_for("workflow-local-file", text::local_file_label));
    view.child(Element::html("input")
                   .attr("type", "file")
                   .attr("id", "workflow-local-file")
                   .prop("disabled", busy)
                   .on("change", [this](const DomEvent& e) {
                       // Clearing the file input sends an empty list, which removes the chosen
                       // file. Only the first file of a list is used.
                       input_file_.set(e.files.empty()
                                           ? std::nullopt
                                           : std::optional<ChosenFile>(ChosenFile{e.files.front()}));
                       // Permission to read was given for the previous file, so it does not carry
                       // over to this one.
                       file_read_approved_.set(false);
                   }));
    view.child(label_for("workflow-file-node", text::file_step_label));
    view.child(Element::html("input")
                   .attr("type", "text")
                   .attr("id", "workflow-file-node")
                   .prop("disabled", busy)
                   .on("input", [this](const DomEvent& e) {
                       page_step_id_ = event_text(e);
                       file_step_id_.set(page_step_id_);
                       // The same holds for the receiving step: another step needs a new
                       // permission.
                       file_read_approved_.set(false);
                   }));
    shown_value(view.children.back(), file_step_id_.get(), page_step_id_);
    view.child(Element::html("label")
                   .child(Element::html("input")
                              .attr("type", "checkbox")
                              .prop("disabled", busy)
                              .prop("checked", file_read_approved_.get())
                              .on("change",
                                  [this](const DomEvent& e) { file_read_approved_.set(event_checked(e)); }))
                   .add_text(std::string(text::file_read_approval)));
    view.child(button(text::save_local, busy).on("click", [this](const DomEvent&) { on_save_local(); }));
    view.child(button(text::load_local, busy).on("click", [this](const DomEvent&) { on_load_local(); }));
    view.child(button(text::load_account, busy).on("click", [this](const DomEvent&) { on_load_account(); }));
    view.child(button(text::save_account, busy || !account_sync_.get().has_value())
                   .on("click", [this](const DomEvent&) { on_save_account(); }));
    // Needs an idle view, the approval and some text. Whether that text is valid JSON is found out
    // on the click, in on_run_workflow().
    view.child(
        button(text::run, busy || !approved || definition.empty()).on("click", [this](const DomEvent&) {
            on_run_workflow();
        }));
    view.child(button(text::stop, !busy).on("click", [this](const DomEvent&) { on_stop_run(); }));
    view.child(Element::html("p").attr("role", "status").add_text(shown_text(status_message_.get())));
    Element list = Element::html("ul");
    for (const auto& line : progress_lines_.get())
        list.child(Element::html("li").add_text(line));
    view.child(std::move(list));
    if (const std::string& results = results_text_.get(); !results.empty()) {
        view.child(Element::html("h2").add_text(std::string(text::results_title)));
        view.child(Element::html("pre").add_text(results));
    }
    return view;
}

} // namespace nembra::desktop::workflow_view
