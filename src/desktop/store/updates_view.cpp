/*
 * Looks for newer versions of the installed tools and lists the offers found. A click starts a job
 * on the shared busy state, whose callback stores either a message or the offers, and render turns
 * each offer into a card. A card's button only places an update job in the pending action.
 */
#include "desktop/store/updates_view.hpp"

#include "desktop/store/texts.hpp"
#include "library/labels.hpp"

namespace nembra::desktop::store {

using view::DomEvent;
using view::Element;
namespace lt = library::text;

void UpdatesView::check_updates() {
    const WindowState& s = props().state;
    ConfigResult config = props().context->effective_config(props().offline);
    ClientResult client = props().context->effective_client(props().offline);
    // Both are needed: the configuration goes to the check itself and the client to the catalogue
    // it queries.
    if (!config || !client) return;
    bool started = run_job(
        s.busy,
        [config = *config, client = *client, make = props().context->services->catalogue] {
            // The catalogue is made inside the job from copies, and lives until the check has
            // returned.
            auto catalogue = make(client);
            return library::check_tool_update(config, *catalogue);
        },
        [s](view::JobOutcome<std::expected<std::vector<library::UpdateOffer>, std::string>> result) {
            if (!result) {
                s.status_message.set(std::string(lt::check_impossible));
            } else if (!*result) {
                // The error is already a text for the user and is shown unchanged.
                s.status_message.set(result->error());
            } else {
                // An empty list is a success: it gets a message, and storing it also removes the
                // cards of an earlier check.
                if ((*result)->empty()) s.status_message.set(std::string(lt::no_update));
                s.updates.set(std::move(**result));
            }
        });
    if (started) s.status_message.set(std::string());
}

view::Node UpdatesView::render() {
    const WindowState& s = props().state;
    const bool busy = s.busy.get();
    Element view = Element::fragment();
    view.child(Element::html("h1").add_text(std::string(text::updates_title)));
    // Without a valid configuration the release panel is left out, but the rest of the tab stays.
    if (ConfigResult config = props().context->effective_config(props().offline))
        view.child(view::keyed_component<RuntimeUpdate>(
            "runtime-update", RuntimeUpdateProps{*config, props().context->services->runtime_check}));
    view.child(store_button(text::check_updates, busy).with_key("check").on("click", [this](const DomEvent&) {
        check_updates();
    }));
    for (const auto& offer : s.updates.get()) {
        view.child(
            Element::html("article")
                .with_key(offer.installed_version.tool_id)
                .attr("class", "tool-card")
                .child(Element::html("h2").add_text(offer.detail.tool.name))
                .child(Element::html("p").add_text(offer.installed_version.version +
                                                   std::string(text::update_arrow) +
                                                   offer.detail.tool.version))
                .child(Element::html("p").add_text(offer.detail.manifest.description))
                .child(store_button(text::update_button, busy).on("click", [s, offer](const DomEvent&) {
                    // The handler holds a copy of the whole offer, so a later check that replaces
                    // the list does not affect it.
                    s.pending_action.set(
                        std::make_shared<const library::ManagerJob>(library::UpdateJob{offer}));
                })));
    }
    return view;
}

} // namespace nembra::desktop::store
