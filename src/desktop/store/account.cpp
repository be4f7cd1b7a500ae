/*
 * Draws the account tab and runs its blocking operations as jobs. The load at mount and the
 * actions that return a snapshot pass through run_account_job, which replaces the snapshot and the
 * shared preferences on success and shows a text on failure. Sign-out has its own path because it
 * returns a message. The snapshot decides what render shows: the sign-in block, or the account
 * block followed by the synced section when synchronisation is on. While busy_ is set, the
 * controls that start an operation are disabled.
 */
#include "desktop/store/account.hpp"

#include <optional>

#include "api/sign_in.hpp"
#include "desktop/shown_text.hpp"
#include "desktop/store/texts.hpp"

namespace nembra::desktop::store {

using platform::DesktopConfig;
using view::DomEvent;
using view::Element;

// Each function keeps its own copy of `env`, so the table does not depend on the caller's argument
// after this returns.
std::shared_ptr<const AccountServices> account_services(api::AccountEnv env) {
    auto s = std::make_shared<AccountServices>();
    s->load = [env](const DesktopConfig& c) { return api::load_account(c, env); };
    // The flag is taken by reference, so whoever calls this has to keep it alive until the sign-in
    // returns; on_sign_in does so by holding the shared pointer inside its job.
    s->sign_in = [env](const DesktopConfig& c, const std::atomic<bool>& cancel) {
        return api::browser_sign_in_job(c, cancel, env);
    };
    s->sign_out = [env](const DesktopConfig& c) { return api::sign_out(c, env); };
    s->set_preference = [env](const DesktopConfig& c, const std::string& key, const std::string& value) {
        return api::set_preference(c, key, value, env);
    };
    s->set_sync = [env](const DesktopConfig& c, api::SyncChange change) {
        return api::set_sync_enabled(c, change, env);
    };
    s->set_favorite = [env](const DesktopConfig& c, const std::string& tool_id, bool add) {
        return api::set_favorite(c, tool_id, add, env);
    };
    return s;
}

namespace {

// Buttons of this view carry no type and no class.
Element button(std::string_view label, bool disabled) {
    return Element::html("button").prop("disabled", disabled).add_text(std::string(label));
}

// The status role makes the paragraph a live region, so assistive technology announces a new text
// without moving the focus.
Element banner(const std::string& text) {
    return std::move(Element::html("p").attr("class", "banner").attr("role", "status").add_text(text));
}

// An event whose value is not a string gives "", which the tool picker treats as no selection.
std::string event_text(const DomEvent& e) {
    return e.value.is_string() ? e.value.get<std::string>() : std::string();
}

// The member named by `key` when it is a string, else "".
std::string preference_value(const common::Json& preferences, std::string_view key) {
    // The preferences can be null rather than an object, as they are before the first load, so the
    // type is checked before the lookup.
    if (!preferences.is_object()) return {};
    auto it = preferences.find(std::string(key));
    if (it == preferences.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

} // namespace

// When the props bring no services, this dereferences fallback_, which is empty until on_mount has
// filled it. Nothing may call it before then.
const AccountServices& AccountPanel::services() const {
    return props().services ? *props().services : *fallback_;
}

void AccountPanel::on_mount() {
    // Has to come before the load below, whose capture already calls services().
    if (!props().services) fallback_ = account_services();
    // The function is copied out of the table here, so the job works from its own copy and never
    // reaches back into the panel.
    run_account_job([load = services().load](const DesktopConfig& c) { return load(c); });
}

// A browser sign-in still waiting ends promptly once the panel is gone.
void AccountPanel::on_unmount() {
    (void)cancel_->exchange(true);
}

// Runs one snapshot operation under busy_. The configuration is copied when the job is made, so
// flipping the offline switch later does not alter a job already under way. The outcome has two
// layers: the outer one tells whether the job produced a result at all, the inner one whether the
// account operation succeeded.
void AccountPanel::run_account_job(Job job) {
    run_job(
        busy_, [config = props().config, job = std::move(job)] { return job(config); },
        [this](view::JobOutcome<AccountResult> outcome) {
            if (!outcome) {
                status_.set(std::string(text::account_load_failed));
            } else if (!*outcome) {
                // The error is stored as it came and may be a code such as the session-expired
                // marker; render turns it into a sentence through shown_text. The snapshot stays,
                // so the panel keeps showing the last known account.
                status_.set(outcome->error());
            } else {
                // The preferences are copied out first, because the next line moves the whole
                // snapshot away.
                props().shared_preferences.set((*outcome)->preferences);
                snapshot_.set(std::move(**outcome));
                // Clears whatever the action had announced, such as the hint to continue in the
                // browser.
                status_.set(std::string());
            }
        });
}

// The flag is lowered first because an earlier cancel leaves it raised, and the new sign-in would
// then start out already cancelled.
void AccountPanel::on_sign_in() {
    (void)cancel_->exchange(false);
    status_.set(std::string(text::account_continue_in_browser));
    // The job holds the shared pointer itself, so the flag is still valid if the panel goes away
    // while the browser sign-in is waiting.
    run_account_job([sign_in = services().sign_in, cancel = cancel_](const DesktopConfig& c) {
        return sign_in(c, *cancel);
    });
}

// This raises the flag and returns without waiting. The job has to notice it and finish, and its
// outcome then replaces the message set here.
void AccountPanel::on_cancel_sign_in() {
    (void)cancel_->exchange(true);
    status_.set(std::string(text::account_cancelling));
}

// Kept apart from run_account_job since a successful sign-out yields a text to show instead of a
// snapshot. On failure the snapshot is left alone, so the account stays on screen and sign-out can
// be tried again.
void AccountPanel::on_sign_out() {
    run_job(
        busy_, [config = props().config, sign_out = services().sign_out] { return sign_out(config); },
        [this](view::JobOutcome<std::expected<std::string, std::string>> outcome) {
            if (outcome && *outcome) {
                // Both copies of the account's data are reset together: the panel's snapshot and
                // the window's shared preferences. Leaving out the second would keep the account's
                // settings applied to the window after sign-out.
                snapshot_.set(api::AccountSnapshot{});
                props().shared_preferences.set(common::Json());
                status_.set(std::move(**outcome));
            } else {
                status_.set(
                    std::string(text::account_sign_out_failed)); // the operation's own text stays unshown
            }
        });
}

view::Node AccountPanel::sign_in_block(bool busy, bool offline) {
    Element block = Element::html("div").attr("class", "empty");
    block.child(Element::html("h2").add_text(std::string(text::account_connect_title)));
    block.child(Element::html("p").add_text(std::string(text::account_connect_text)));
    block.child(button(text::account_sign_in, busy || offline).on("click", [this](const DomEvent&) {
        on_sign_in();
    }));
    // The cancel button exists only while a job runs and is never disabled, since it has to work
    // exactly when the other button cannot.
    if (busy)
        block.child(button(text::account_cancel_sign_in, false).on("click", [this](const DomEvent&) {
            on_cancel_sign_in();
        }));
    return block;
}

view::Node AccountPanel::account_block(const api::AccountSnapshot& snapshot, bool busy, bool offline) {
    Element block = Element::html("div").attr("class", "empty");
    block.child(Element::html("h2").add_text(std::string(text::account_connected_title)));
    block.child(Element::html("p").add_text(snapshot.label));
    block.child(
        Element::html("label")
            .child(Element::html("input")
                       .attr("type", "checkbox")
                       .prop("checked", snapshot.sync_enabled)
                       .prop("disabled", busy || offline)
                       .on("change",
                           [this](const DomEvent& e) {
                               // A value that is not a boolean counts as unchecked, so it leads to
                               // Disable and never switches synchronisation on by accident.
                               bool checked = e.value.is_boolean() && e.value.get<bool>();
                               auto change = checked ? api::SyncChange::Enable : api::SyncChange::Disable;
                               run_account_job([set = services().set_sync, change](const DesktopConfig& c) {
                                   return set(c, change);
                               });
                           }))
            .add_text(std::string(text::account_sync_label)));
    block.child(Element::html("p").attr("class", "muted").add_text(std::string(text::account_no_upload)));
    block.child(button(text::account_sync_refresh, busy || offline).on("click", [this](const DomEvent&) {
        // A refresh goes through the same set_sync operation as the switch, told apart by the
        // SyncChange value.
        run_account_job(
            [set = services().set_sync](const DesktopConfig& c) { return set(c, api::SyncChange::Refresh); });
    }));
    // Unlike the other controls of this block, sign-out stays available offline; only a running
    // job disables it.
    block.child(button(text::account_sign_out, busy).on("click", [this](const DomEvent&) { on_sign_out(); }));
    return block;
}

void AccountPanel::synced_section(Element& into, const api::AccountSnapshot& snapshot, bool busy,
                                  bool offline) {
    into.child(Element::html("h2").add_text(std::string(text::account_shared_settings)));
    for (const auto& field : text::preference_fields) {
        // The id ties the label's `for` to its select, so each field's key has to be unique: two
        // equal keys would give two selects one id.
        const std::string id = "account-" + std::string(field.key);
        into.child(Element::html("label").attr("for", id).add_text(std::string(field.label)));
        Element select = Element::html("select").attr("id", id);
        for (const auto& option : field.options)
            select.child(Element::html("option")
                             .attr("value", std::string(option.value))
                             .add_text(std::string(option.text)));
        // Set at every draw, so a refused change shows the stored value again.
        select.prop("value", preference_value(snapshot.preferences, field.key))
            .prop("disabled", busy || offline)
            .on("change", [this, key = std::string(field.key)](const DomEvent& e) {
                // The new value is read from the event now and stored in the job, which runs after
                // the handler has returned.
                run_account_job([set = services().set_preference, key, value = event_text(e)](
                                    const DesktopConfig& c) { return set(c, key, value); });
            });
        into.child(std::move(select));
    }
    into.child(Element::html("h2").add_text(std::string(text::account_shared_favorites)));
    if (snapshot.favorites.empty())
        into.child(
            Element::html("p").attr("class", "muted").add_text(std::string(text::account_no_favorite)));
    // The snapshot lists favourites by tool id, so the id is what the row shows, and each handler
    // captures its own copy of it.
    for (const auto& tool_id : snapshot.favorites) {
        into.child(Element::html("article")
                       .attr("class", "account-favorite")
                       .child(Element::html("strong").add_text(tool_id))
                       .child(button(text::account_remove_favorite, busy || offline)
                                  .on("click", [this, tool_id](const DomEvent&) {
                                      run_account_job(
                                          [set = services().set_favorite, tool_id](const DesktopConfig& c) {
                                              return set(c, tool_id, false);
                                          });
                                  })));
    }
    into.child(
        Element::html("label").attr("for", "account-tool").add_text(std::string(text::account_pick_label)));
    const std::string& selected = selected_tool_.get();
    Element picker = Element::html("select").attr("id", "account-tool");
    // This entry has the empty value, which is also the initial selection; while it is chosen, the
    // add button below stays disabled.
    picker.child(Element::html("option").attr("value", "").add_text(std::string(text::account_pick_none)));
    for (const auto& [id, name] : props().tools)
        picker.child(Element::html("option").attr("value", id).add_text(name));
    picker.prop("value", selected).on("change", [this](const DomEvent& e) {
        selected_tool_.set(event_text(e));
    });
    into.child(std::move(picker));
    into.child(button(text::account_add_favorite, busy || offline || selected.empty())
                   .on("click", [this](const DomEvent&) {
                       // The selection is read at the click and copied into the job, so picking
                       // another tool afterwards does not change which one is added.
                       run_account_job([set = services().set_favorite, tool_id = selected_tool_.peek()](
                                           const DesktopConfig& c) { return set(c, tool_id, true); });
                   }));
}

// The panel's nodes go straight into the content area.
view::Node AccountPanel::render() {
    const api::AccountSnapshot& snapshot = snapshot_.get();
    const bool busy = busy_.get();
    const std::string& status = status_.get();
    const bool offline = props().config.offline;

    Element view = Element::fragment();
    view.child(Element::html("h1").add_text(std::string(text::account_title)));
    view.child(Element::html("p").attr("class", "muted").add_text(std::string(text::account_intro)));
    // Both banners come and go independently, so each has its own key. The status can hold a code
    // and goes through shown_text, while the snapshot's notice is shown as it is.
    if (!status.empty()) view.child(banner(shown_text(status)).with_key("status"));
    if (!snapshot.notice.empty()) view.child(banner(snapshot.notice).with_key("notice"));
    if (!snapshot.signed_in) {
        view.child(sign_in_block(busy, offline));
    } else {
        view.child(account_block(snapshot, busy, offline));
        if (snapshot.sync_enabled) synced_section(view, snapshot, busy, offline);
    }
    return view;
}

} // namespace nembra::desktop::store
