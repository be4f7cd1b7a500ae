/*
 * Draws the catalogue page from the shared window state and turns clicks into background jobs.
 * Render reads the state once and hands the same items and busy flag to the hero and the grid,
 * while their handlers, like those of the filters, write the search fields or start a job. The
 * search and sheet jobs go through run_job on one busy state, and their callbacks write the
 * catalogue, the sheet or the message that a later render shows. The sheet's install button runs
 * no installation itself: it leaves an install job in the pending action.
 */
#include "desktop/store/store_view.hpp"

#include "api/catalogue_client.hpp"
#include "desktop/store/texts.hpp"

namespace nembra::desktop::store {

using view::DomEvent;
using view::Element;

namespace {
// A value that is not a string reads as empty text, so get is never called on another type.
std::string event_text(const DomEvent& e) {
    return e.value.is_string() ? e.value.get<std::string>() : std::string();
}
} // namespace

// Without a client, or while a job runs, nothing changes: the generation, the message and the grid
// stay as they were. A first page is asked for without a cursor and with reset; a following page
// passes its cursor and keeps the grid.
void StoreView::start_catalogue_search(SearchKey key, std::optional<std::string> cursor, bool reset) {
    const WindowState& s = props().state;
    ClientResult client = props().context->effective_client(props().offline);
    if (!client || s.busy.peek()) return;
    // The number ties the callback to this search. With 4 stored, this search stores and captures
    // 5; if the state holds 6 when the result arrives, the callback drops it, error included, and
    // leaves the busy flag set.
    std::uint64_t generation = s.search_generation.peek() + 1;
    s.search_generation.set(generation);
    // Built from the key before the job starts, so edits made to the search fields afterwards do
    // not reach the request.
    api::SearchQuery query{key.q, key.category, key.sort};
    run_job(
        s.busy, [client = *client, query, cursor] { return api::search_tools(client, query, cursor); },
        [s, generation](view::JobOutcome<std::expected<contract::ToolList, api::ApiError>> result) {
            if (s.search_generation.peek() != generation) return view::Busy::Keep; // a newer search owns it
            std::string message;
            // Two levels of failure are told apart: an outcome without a result gives a fixed
            // text, while an ApiError inside the result gives the catalogue's own text for that
            // error.
            if (!result)
                message = text::catalogue_unavailable;
            else if (!*result)
                message = api::catalogue_error_message(result->error());
            else
                s.catalogue.update([&](CatalogueState& c) {
                    // A page can arrive and still be refused; the reason returned then becomes the
                    // message instead of an API error.
                    if (auto failure = append_catalogue_page(c, **result)) message = *failure;
                });
            // Set in every branch: after a success the text is empty, which leaves no old failure
            // on screen.
            s.catalogue_message.set(std::move(message));
            return view::Busy::Clear;
        });
    // The failure of an earlier search or sheet must not stay above the grid while this search
    // runs.
    s.catalogue_message.set(std::string());
    // The catalogue takes the new key together with the reset, because the next-page button later
    // reads its key from there. When a next page is loading, the tools already listed stay
    // visible.
    if (reset) s.catalogue.update([&](CatalogueState& c) { c.reset(key); });
}

// Shares the busy state with the search, so a sheet and a search do not load side by side. It has
// no generation check: a sheet that arrives is shown as it is.
void StoreView::open_tool_detail(const std::string& tool_id) {
    const WindowState& s = props().state;
    ClientResult client = props().context->effective_client(props().offline);
    if (!client) return;
    bool started = run_job(
        s.busy, [client = *client, tool_id] { return tool_detail_job(client, tool_id); },
        [s](view::JobOutcome<std::expected<contract::ToolDetail, api::ApiError>> result) {
            // The sheet's failures go to the catalogue message, since without a detail there is no
            // dialog to show them in.
            if (!result)
                s.catalogue_message.set(std::string(text::sheet_unavailable));
            else if (!*result)
                s.catalogue_message.set(api::catalogue_error_message(result->error()));
            else
                s.tool_detail.set(std::move(**result));
        });
    // When run_job refuses to start, the message on screen still belongs to the earlier operation
    // and is kept.
    if (started) s.catalogue_message.set(std::string());
}

// The first item is the featured tool, so the order of the search results decides what is shown
// here. With no items, a default title and subtitle take its place.
view::Node StoreView::hero(const std::vector<contract::ToolSummary>& items, bool busy) {
    Element intro = Element::html("div");
    if (!items.empty()) {
        const auto& featured = items.front();
        intro.child(
            Element::html("span").attr("class", "hero-tag").add_text(std::string(text::featured_tag)));
        intro.child(Element::html("h1").add_text(featured.name));
        intro.child(Element::html("p").attr("class", "subtitle").add_text(featured.summary));
        // The handler keeps its own copy of the id, because the list that items refers to can be
        // replaced by a new search before the click.
        intro.child(store_button(text::open_sheet, busy)
                        .attr("class", "hero-open")
                        .on("click", [this, id = featured.id](const DomEvent&) { open_tool_detail(id); }));
    } else {
        intro.child(Element::html("span").attr("class", "hero-tag").add_text(std::string(text::app_name)));
        intro.child(Element::html("h1").add_text(std::string(text::default_hero_title)));
        intro.child(
            Element::html("p").attr("class", "subtitle").add_text(std::string(text::default_hero_subtitle)));
    }
    Element hero_tools = Element::html("div").attr("class", "hero-tools");
    // Starts at 1 because item 0 is already the featured tool, and stops before 5. Three items
    // give two shortcuts, and twelve give four; one item or none leaves the block empty.
    for (std::size_t i = 1; i < items.size() && i < 5; ++i) {
        const auto& tool = items[i];
        // The aria-label joins a fixed prefix and the tool's name, so that a screen reader says
        // the button opens a sheet.
        hero_tools.child(store_button({}, busy)
                             .attr("class", "hero-tool")
                             .attr("aria-label", std::string(text::sheet_of) + tool.name)
                             .on("click", [this, id = tool.id](const DomEvent&) { open_tool_detail(id); })
                             .child(Element::html("span")
                                        .attr("class", std::string(category_tile_class(tool.category)))
                                        .child(icon_svg(category_icon_path(tool.category), 18)))
                             .child(Element::html("span").add_text(tool.name)));
    }
    return Element::html("section")
        .attr("class", "store-hero")
        .child(std::move(intro))
        .child(std::move(hero_tools));
}

// The three controls are disabled while busy, since start_catalogue_search would refuse the search
// and the field would then differ from the grid.
view::Node StoreView::filters(const CatalogueState& catalogue, bool busy) {
    const WindowState& s = props().state;
    Element category =
        Element::html("select")
            .attr("id", "category")
            .prop("disabled", busy)
            .on("change", [this](const DomEvent& e) {
                // The state is fetched again when the event fires; the outer reference belongs to
                // the render that built this handler.
                const WindowState& s = props().state;
                std::string v = event_text(e);
                s.search_category.set(v);
                // The new category is combined with the current text and sort, and the search
                // restarts at the first page, as a cursor belongs to the earlier key.
                start_catalogue_search({s.search_query.peek(), v, s.search_sort.peek()}, std::nullopt, true);
            });
    // The empty value stands for no category filter, the same value the reset button writes.
    category.child(Element::html("option").attr("value", "").add_text(std::string(text::all_categories)));
    for (const auto& slug : catalogue.categories)
        category.child(Element::html("option").attr("value", slug).add_text(category_label(slug)));
    // The select shows what the state holds, so a reset also brings it back to the first option.
    category.prop("value", s.search_category.get());
    Element sort = Element::html("select")
                       .attr("id", "sort")
                       .prop("disabled", busy)
                       .on("change", [this](const DomEvent& e) {
                           const WindowState& s = props().state;
                           std::string v = event_text(e);
                           s.search_sort.set(v);
                           // Mirrors the category handler: the fresh value is passed directly and
                           // the other two fields are read from the state.
                           start_catalogue_search({s.search_query.peek(), s.search_category.peek(), v},
                                                  std::nullopt, true);
                       });
    // The option values, not the French labels, go into the query's sort field. The reset button
    // writes "recent" too, so this value has to change in both places.
    sort.child(Element::html("option").attr("value", "recent").add_text(std::string(text::sort_recent)));
    sort.child(Element::html("option").attr("value", "name").add_text(std::string(text::sort_name)));
    sort.prop("value", s.search_sort.get());
    return Element::html("div")
        .attr("class", "filters")
        .child(Element::html("label").attr("for", "category").add_text(std::string(text::category_label)))
        .child(std::move(category))
        .child(Element::html("label").attr("for", "sort").add_text(std::string(text::sort_label)))
        .child(std::move(sort))
        .child(store_button(text::reset, busy)
                   .attr("class", "filters-reset")
                   .on("click", [this](const DomEvent&) {
                       const WindowState& s = props().state;
                       // The three fields are written as well as passed to the search; otherwise
                       // the controls would still show the old filters above an unfiltered grid.
                       s.search_query.set(std::string());
                       s.search_category.set(std::string());
                       s.search_sort.set(std::string("recent"));
                       start_catalogue_search({"", "", "recent"}, std::nullopt, true);
                   }));
}

// Lists every loaded item, including those the hero already shows. The tool id is the key of its
// card, which lets a card keep its nodes when a page is added.
view::Element StoreView::grid(const std::vector<contract::ToolSummary>& items, bool busy) {
    Element grid = Element::html("div").attr("class", "tool-grid");
    for (const auto& tool : items) {
        grid.child(
            store_button({}, busy)
                .with_key(tool.id)
                .attr("class", "tool-card")
                .on("click", [this, id = tool.id](const DomEvent&) { open_tool_detail(id); })
                .child(Element::html("span")
                           .attr("class", "card-top")
                           .child(Element::html("span")
                                      .attr("class", std::string(category_tile_class(tool.category)))
                                      .child(icon_svg(category_icon_path(tool.category), 24)))
                           .child(Element::html("span")
                                      .attr("class", "card-name")
                                      .child(Element::html("h2").add_text(tool.name))
                                      .child(Element::html("small")
                                                 .attr("class", "category")
                                                 .add_text(category_label(tool.category) + " · v" +
                                                           tool.version))))
                .child(Element::html("p").add_text(tool.summary))
                .child(
                    Element::html("span").attr("class", "version").add_text(std::string(text::see_sheet))));
    }
    return grid;
}

// Keys keep each part's nodes in place while the optional lines above the grid come and go.
view::Node StoreView::render() {
    const WindowState& s = props().state;
    const bool busy = s.busy.get();
    const CatalogueState& catalogue = s.catalogue.get();
    const std::string& message = s.catalogue_message.get();
    // The static empty list gives the reference below something that outlives the expression, so
    // no list is copied whether or not a page is loaded.
    static const std::vector<contract::ToolSummary> kNone;
    const auto& items = catalogue.page ? catalogue.page->items : kNone;

    Element view = Element::fragment();
    view.child(hero(items, busy));
    view.child(
        Element::html("form")
            .attr("class", "search")
            .prevent_default_for("submit")
            .on("submit",
                [this](const DomEvent&) {
                    // Typing only updates the query in the state; the request leaves when the form
                    // is submitted, with the category and sort chosen at that moment.
                    const WindowState& s = props().state;
                    start_catalogue_search(
                        {s.search_query.peek(), s.search_category.peek(), s.search_sort.peek()}, std::nullopt,
                        true);
                })
            .child(Element::html("input")
                       .attr("type", "search")
                       .attr("aria-label", std::string(text::search_label))
                       .attr("placeholder", std::string(text::search_placeholder))
                       .attr("maxlength", "200")
                       .prop("value", s.search_query.get())
                       .on("input",
                           [this](const DomEvent& e) { props().state.search_query.set(event_text(e)); }))
            .child(Element::html("button")
                       .attr("type", "submit")
                       .prop("disabled", busy)
                       .add_text(std::string(text::search_button))));
    view.child(filters(catalogue, busy));
    if (busy) view.child(status_line(text::loading).with_key("loading"));
    // A failed search or sheet is said above the grid: brought into view wherever the user had scrolled.
    if (!message.empty())
        view.child(status_line(message, "message").with_key("message").reveal_on_change(message));
    // All three conditions are needed: an empty grid during a loading job or after a failure does
    // not mean that nothing matched.
    if (!busy && items.empty() && message.empty())
        view.child(Element::html("p")
                       .with_key("empty")
                       .attr("class", "empty")
                       .add_text(std::string(text::no_result)));
    // The number counts the items loaded so far, not the size of the whole catalogue.
    if (!items.empty())
        view.child(Element::html("div")
                       .with_key("head")
                       .attr("class", "tools-head")
                       .child(Element::html("h2").add_text(std::string(text::all_tools)))
                       .child(Element::html("small").add_text(std::to_string(items.size()) +
                                                              std::string(text::tools_count_suffix))));
    view.child(grid(items, busy).with_key("grid"));
    if (catalogue.page && catalogue.page->next_cursor) {
        // The key comes from the loaded catalogue and not from the search fields. If the user has
        // typed another word without submitting it, the cursor is still sent with the query it
        // came from.
        view.child(store_button(text::next_page, busy)
                       .with_key("next")
                       .attr("class", "next")
                       .on("click", [this, key = catalogue.key, cursor = *catalogue.page->next_cursor](
                                        const DomEvent&) { start_catalogue_search(key, cursor, false); }));
    }
    return view;
}

// The handlers copy the window state handle and do not refer to the detail argument, so they do
// not depend on how long it lives.
view::Element tool_detail_dialog(const contract::ToolDetail& detail, const WindowState& s, bool busy) {
    Element section = Element::html("section")
                          .attr("role", "dialog")
                          .attr("aria-label", std::string(text::detail_label))
                          .attr("class", "detail");
    section.child(Element::html("h2").add_text(detail.tool.name));
    section.child(Element::html("p").add_text(detail.manifest.description));
    section.child(Element::html("p")
                      .attr("class", "muted")
                      .add_text(std::string(text::version_prefix) + detail.tool.version));
    section.child(Element::html("h3").add_text(std::string(text::permissions)));
    // An empty list is said in words, so that the heading is not left with nothing under it.
    if (detail.manifest.permissions.empty()) {
        section.child(Element::html("p").add_text(std::string(text::no_sensitive_permission)));
    } else {
        Element list = Element::html("ul");
        for (const auto& p : detail.manifest.permissions)
            list.child(Element::html("li").add_text(p));
        section.child(std::move(list));
    }
    section.child(Element::html("h3").add_text(std::string(text::what_it_does)));
    Element actions = Element::html("ul");
    for (const auto& a : detail.contract.actions)
        actions.child(Element::html("li").add_text(a.description));
    section.child(std::move(actions));
    // Only the tool id is compared: any installed version counts, even when the sheet shows
    // another one.
    bool installed = false;
    for (const auto& t : s.library.get().tools)
        if (t.tool_id == detail.tool.id) installed = true;
    // An installed tool keeps the button, disabled and relabelled; a running job disables it
    // without changing its label.
    section.child(store_button(installed ? text::already_installed : text::install, installed || busy)
                      .attr("class", "primary")
                      .on("click", [s](const DomEvent&) {
                          // Takes its own copy of the sheet held at click time, so clearing the
                          // state on the next line does not lose it. If the sheet is already
                          // closed, nothing is queued.
                          auto shown = s.tool_detail.peek();
                          if (!shown) return;
                          s.tool_detail.set(std::nullopt);
                          // The sheet is closed first, then the install job is handed over with
                          // the copied detail moved into it.
                          s.pending_action.set(std::make_shared<const library::ManagerJob>(
                              library::InstallJob{std::move(*shown)}));
                      }));
    // Stays enabled during a job, because closing only clears the state and starts nothing.
    section.child(store_button(text::close_sheet, false).on("click", [s](const DomEvent&) {
        s.tool_detail.set(std::nullopt);
    }));
    return section;
}

} // namespace nembra::desktop::store
