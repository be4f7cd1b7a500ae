/*
 * Draws the installed tools as cards and starts the actions behind their buttons. Opening inside
 * the window runs as a job under the shared busy state, and its result goes back into the
 * WindowState that the props carry. Uninstall and roll-back do no work here: they only place a job
 * in pending_action. Shortcuts and separate windows go through the services without taking busy.
 * add_unavailable_entries is a free function, since it adds its entries to content owned by the
 * caller.
 */
#include "desktop/store/library_view.hpp"

#include "desktop/store/texts.hpp"
#include "desktop/store_open.hpp"
#include "desktop/texts.hpp"

namespace nembra::desktop::store {

using view::DomEvent;
using view::Element;

namespace {
// The separator goes before each item but the first, so "1.0" and "1.1" with ", " give "1.0, 1.1",
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& list, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += sep;
        out += list[i];
    }
    return out;
}
} // namespace

// Opens the tool inside the window, unless it has a window of its own, which is raised instead; the
// library is listed again in the same job. The loader shows once the job knows the tool opens here, so
// a raised window is not preceded by a flash of it.
void LibraryView::open_inline(const std::string& tool_id) {
    const WindowState& s = props().state;
    ConfigResult config = props().context->effective_config(props().offline);
    ClientResult client = props().context->effective_client(props().offline);
    // Without a usable configuration or client nothing starts, and the state is left as it was.
    if (!config || !client) return;
    // Cleared before the job starts, so a ready flag left by an earlier tool cannot be taken for
    // this one's.
    s.inline_ready.set(false);
    // Opening and listing carry separate outcomes, so that one can fail without losing the other.
    struct Opened {
        view::JobOutcome<InlineOpen> open;
        view::JobOutcome<library::LibraryListing> listing;
    };
    // The job keeps its own shared pointer to the services, so it does not read the component's
    // props from its own thread of work.
    auto services = props().context->services;
    std::optional<WindowHandle> handle = services->window_handle ? services->window_handle() : std::nullopt;
    // The id stands in as the name when the listing does not hold the tool. peek reads the listing
    // from the handler, outside any render.
    std::string name = tool_id;
    for (const auto& tool : s.library.peek().tools)
        if (tool.tool_id == tool_id) name = tool.name;
    // Posted before the job's end, so it lands before the end clears it.
    auto opening_inline = [loop = &main_loop(), s, name] {
        // The state is set through the main loop because the callback is called from inside the
        // job.
        loop->post([s, name] { s.inline_opening.set(name); });
    };
    // The configuration, client and handle are captured by value, so a switch to offline during
    // the job does not change what it works with.
    bool started = run_job(
        s.busy,
        [config = *config, client = *client, tool_id, handle, services, opening_inline] {
            Opened opened;
            opened.open = view::attempt([&] {
                auto catalogue = services->catalogue(client);
                InlineOpen open =
                    open_tool_inline_blocking(config, *catalogue, tool_id, services->raise, opening_inline);
                // The handle is recorded only when the tool really starts in this window. The
                // other results, a failure text or no launch at all, must not leave this window
                // registered for the tool.
                if (std::holds_alternative<ToolLaunch>(open) && handle)
                    store_window_handle(config, tool_id, *handle);
                return open;
            });
            // This runs after the attempt to open, whatever its result, so the listing reflects
            // the library as the opening left it.
            opened.listing = view::attempt([&] { return services->list_library(config); });
            return opened;
        },
        [s](view::JobOutcome<Opened> opened) {
            // The loader is cleared first and on every path, failures included; otherwise a failed
            // start would leave it showing.
            s.inline_opening.set(std::nullopt);
            // Two layers can fail: the job as a whole, or the opening inside it. Both give the
            // general message, while a string result carries its own text. A result that is
            // neither a string nor a launch changes neither the message nor the session.
            if (!opened || !opened->open) {
                s.status_message.set(std::string(desktop::text::open_impossible));
            } else if (auto* failure = std::get_if<std::string>(&*opened->open)) {
                s.status_message.set(std::move(*failure));
            } else if (auto* launch = std::get_if<ToolLaunch>(&*opened->open)) {
                s.inline_session.set(std::move(*launch));
            }
            // The listing is taken even when the opening failed; if listing itself failed, the
            // cards already shown stay.
            if (opened && opened->listing) s.library.set(std::move(*opened->listing));
        });
    // The old message is cleared only when the job was accepted, so a refused click does not wipe
    // the text of earlier work.
    if (started) s.status_message.set(std::string());
}

// spawn_job is given no busy state, so this does not lock the other buttons. Only the shortcut
// function is copied into the job, along with the id and name, and a failed job falls back to a
// fixed message.
void LibraryView::make_shortcut(const std::string& tool_id, const std::string& name) {
    spawn_job(
        [shortcut = props().context->services->shortcut, tool_id, name] { return shortcut(tool_id, name); },
        [s = props().state](view::JobOutcome<std::string> message) {
            s.status_message.set(message ? std::move(*message)
                                         : std::string(desktop::text::shortcut_impossible));
        });
}

view::Node LibraryView::render() {
    const WindowState& s = props().state;
    const bool busy = s.busy.get();
    const auto& listing = s.library.get();
    Element view = Element::fragment();
    view.child(Element::html("h1").add_text(std::string(text::library_title)));
    view.child(Element::html("p").attr("class", "subtitle").add_text(std::string(text::library_subtitle)));
    // The banner stands apart from the index-error and empty branches below, so it can appear
    // above either of them or above the cards.
    if (listing.problems != 0) view.child(status_line(text::library_banner, "banner").with_key("banner"));
    // An index that cannot be read is not an empty library: say why nothing is listed.
    if (!listing.index_error.empty())
        view.child(Element::html("p")
                       .with_key("index-error")
                       .attr("role", "alert")
                       .attr("class", "message")
                       .add_text(listing.index_error));
    else if (listing.tools.empty() && listing.unavailable.empty())
        view.child(Element::html("div")
                       .with_key("empty")
                       .attr("class", "empty")
                       .child(Element::html("h2").add_text(std::string(text::library_empty_title)))
                       .child(Element::html("p").add_text(std::string(text::library_empty_text))));
    // The grid is added even without tools. The empty text above needs both lists to be empty:
    // with no tools but one unavailable entry, neither text nor card appears here.
    Element grid = Element::html("div").with_key("grid").attr("class", "tool-grid");
    // Each card is keyed by tool id, which ties it to its tool rather than to its position when
    // the listing changes.
    for (const auto& tool : listing.tools) {
        Element card = Element::html("article").with_key(tool.tool_id).attr("class", "tool-card");
        card.child(Element::html("span").attr("class", "tile").child(icon_svg(kPackageIcon, 24)));
        card.child(Element::html("h2").add_text(tool.name));
        card.child(Element::html("p").add_text(std::string(text::version_prefix) + tool.version));
        card.child(Element::html("details")
                       .child(Element::html("summary").add_text(std::string(text::kept_versions)))
                       .child(Element::html("p").add_text(join(tool.versions, ", "))));
        // Handlers copy the id, because the listing that tool refers to may be replaced before the
        // click.
        card.child(store_button(text::open, busy).on("click", [this, id = tool.tool_id](const DomEvent&) {
            open_inline(id);
        }));
        card.child(
            store_button(text::open_in_window, busy).on("click", [this, id = tool.tool_id](const DomEvent&) {
                spawn_tool_window(id, props().state.status_message, props().context->services->spawn);
            }));
        card.child(store_button(text::desktop_shortcut, busy)
                       .on("click", [this, id = tool.tool_id, name = tool.name](const DomEvent&) {
                           make_shortcut(id, name);
                       }));
        card.child(store_button(text::uninstall, busy)
                       .on("click", [s, id = tool.tool_id, name = tool.name](const DomEvent&) {
                           // This only records the request; nothing is removed until the pending
                           // job is acted on.
                           s.pending_action.set(
                               std::make_shared<const library::ManagerJob>(library::UninstallJob{id, name}));
                       }));
        if (tool.previous)
            card.child(store_button(text::previous_version, busy).on("click", [s, tool](const DomEvent&) {
                // The whole tool record is copied into the job, so a later listing does not alter
                // what the user is asked to confirm.
                s.pending_action.set(std::make_shared<const library::ManagerJob>(library::RollbackJob{tool}));
            }));
        grid.child(std::move(card));
    }
    view.child(std::move(grid));
    return view;
}

void add_unavailable_entries(Element& content, const WindowState& s, bool busy) {
    for (const auto& id : s.library.get().unavailable) {
        content.child(Element::html("div")
                          .with_key("unavailable-" + id)
                          .attr("class", "empty")
                          .child(Element::html("p").add_text(std::string(text::unavailable_prefix) + id))
                          .child(store_button(text::uninstall, busy).on("click", [s, id](const DomEvent&) {
                              // The id is passed as the name too, since these entries are known by
                              // their id alone; the confirmation dialog therefore shows the id as
                              // its subject.
                              s.pending_action.set(
                                  std::make_shared<const library::ManagerJob>(library::UninstallJob{id, id}));
                          })));
    }
}

} // namespace nembra::desktop::store
