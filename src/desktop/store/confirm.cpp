/*
 * Draws the confirmation dialog for one pending library job and reports the user's answer through
 * callbacks. The job variant is first flattened by shown() into a plain record of texts and
 * permissions, so render needs no knowledge of the job types beyond the uninstall flag. The only
 * state kept here is the data-removal choice, which the checkbox writes and the confirm button
 * hands to on_confirm.
 */
#include "desktop/store/confirm.hpp"

#include <string>
#include <utility>
#include <vector>

#include "library/labels.hpp"

namespace nembra::desktop::store {

using view::DomEvent;
using view::Element;
namespace lt = library::text;

namespace {
// The visitors below fill this by position, so a field moved or inserted here must be moved in
// each of their lists too.
struct Shown {
    std::string_view title;
    std::string subject;
    std::string explanation;
    bool uninstall = false;
    std::vector<std::string> permissions;
    std::string_view heading;
    std::string_view empty;
};

// std::visit needs an overload for each job type, so a new alternative in ManagerJob fails to
// compile until it gets its own texts here.
Shown shown(const library::ManagerJob& job) {
    struct Visitor {
        Shown operator()(const library::InstallJob& j) const {
            return {lt::install_title,
                    j.detail.tool.name,
                    j.detail.manifest.description,
                    false,
                    j.detail.manifest.permissions,
                    lt::tool_permissions_heading,
                    lt::no_sensitive_permission};
        }
        // Only the permissions the update adds are listed, not the full set as for an install: an
        // update that adds none shows the no_added_permission text instead.
        Shown operator()(const library::UpdateJob& j) const {
            return {lt::update_title,
                    j.offer.detail.tool.name,
                    j.offer.detail.manifest.description,
                    false,
                    j.offer.added_permissions,
                    lt::added_permissions_heading,
                    lt::no_added_permission};
        }
        // Heading and empty text stay blank because render tests the uninstall flag before it
        // looks at permissions.
        Shown operator()(const library::UninstallJob& j) const {
            return {lt::uninstall_title, j.name, std::string(lt::uninstall_explanation), true, {}, {}, {}};
        }
        // The permission list is always empty here, so render falls through to its last branch and
        // shows the no_sensitive_permission text.
        Shown operator()(const library::RollbackJob& j) const {
            return {lt::rollback_title,
                    j.installed_version.name,
                    std::string(lt::rollback_explanation),
                    false,
                    {},
                    {},
                    lt::no_sensitive_permission};
        }
    };
    return std::visit(Visitor{}, job);
}
} // namespace

view::Node Confirm::render() {
    Element section = Element::html("section")
                          .attr("class", "detail")
                          .attr("role", "dialog")
                          .attr("aria-label", std::string(lt::confirm_aria_label))
                          .modal([this] { props().on_cancel(); });
    // Without a job the section comes back with no text or buttons, and the pointer is not
    // dereferenced.
    if (!props().job) return section;
    Shown s = shown(*props().job);
    section.child(Element::html("h2").add_text(std::string(s.title)));
    section.child(Element::html("h3").add_text(s.subject));
    section.child(Element::html("p").add_text(s.explanation));
    if (s.uninstall) {
        bool checked = remove_data_.get();
        section.child(Element::html("label")
                          .child(Element::html("input")
                                     .attr("type", "checkbox")
                                     .prop("checked", checked)
                                     .on("change",
                                         [this](const DomEvent& e) {
                                             // A change event whose value is not a boolean counts
                                             // as unchecked, so data removal needs an explicit
                                             // true.
                                             remove_data_.set(e.value.is_boolean() && e.value.get<bool>());
                                         }))
                          .add_text(std::string(lt::remove_data_choice)));
    } else if (!s.permissions.empty()) {
        section.child(Element::html("h3").add_text(std::string(s.heading)));
        Element list = Element::html("ul");
        for (const auto& name : s.permissions)
            list.child(Element::html("li").add_text(std::string(library::permission_label(name))));
        section.child(std::move(list));
        section.child(Element::html("p").add_text(std::string(lt::permissions_hint)));
    } else {
        section.child(Element::html("p").add_text(std::string(s.empty)));
    }
    section.child(Element::html("button")
                      .attr("type", "button")
                      .add_text(std::string(lt::cancel))
                      .on("click", [this](const DomEvent&) { props().on_cancel(); }));
    // The button repeats the dialog's title as its label, so it names the action. The choice is
    // read at the click, not when the dialog was drawn; it starts as false and only the uninstall
    // checkbox sets it.
    section.child(Element::html("button")
                      .attr("type", "button")
                      .attr("class", "primary")
                      .add_text(std::string(s.title))
                      .on("click", [this](const DomEvent&) { props().on_confirm(remove_data_.peek()); }));
    return section;
}

} // namespace nembra::desktop::store
