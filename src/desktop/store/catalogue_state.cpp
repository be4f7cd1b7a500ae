/*
 * Keeps a paged catalogue search consistent, and turns tabs, category slugs and account
 * preferences into labels, icons and CSS classes. CatalogueState::reset readies the state for a
 * new search, and append_catalogue_page then checks a received page against the ids and cursors
 * gathered so far before it touches that state. The lookups read constant tables and have a
 * fallback for an unknown slug. tool_detail_job stands apart: it makes two API calls and returns
 * the detail only when their answers match.
 */
#include "desktop/store/catalogue_state.hpp"

#include <array>
#include <utility>

#include "api/catalogue_client.hpp"
#include "common/try.hpp"
#include "contract/records.hpp"
#include "desktop/store/texts.hpp"

namespace nembra::desktop::store {

namespace {
struct TabRow {
    std::string_view label;
    std::string_view icon;
};
// Rows follow the numeric values of Tab, because tab_label and tab_icon use the enum value as the
// index: Tab::Updates is 2 and reads the third row. A tab added or moved in the enum needs the
// same change here, since operator[] checks no bounds.
constexpr std::array<TabRow, 6> kTabRows{{
    {"Store", "M12 3.5a8.5 8.5 0 1 0 0 17a8.5 8.5 0 1 0 0-17z M15.5 8.5l-2 5-5 2 2-5z"},
    {"Bibliothèque", "M5 4.5h3v15H5z M10.5 4.5h3v15h-3z M16 5l3 .6-2.6 14.2-3-.6z"},
    {"Mises à jour", "M19.5 12a7.5 7.5 0 1 1-2.2-5.3 M19.5 4.5v4h-4"},
    {"Compte", "M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8z M4.5 20a7.5 7.5 0 0 1 15 0"},
    {"Nembra IA", "M13 3L5 13.5h6L10 21l8-10.5h-6z"},
    {"Workflows", "M6 4v4.5a3.5 3.5 0 0 0 3.5 3.5h5A3.5 3.5 0 0 1 18 15.5V20 M15 17l3 3 3-3"},
}};

constexpr std::string_view kCube = kPackageIcon;
constexpr std::string_view kDocument =
    "M7 3.5h7l4 4V20a.5.5 0 0 1-.5.5h-10.500a.5.5 0 0 1-.5-.5V4a.5.5 0 0 1 .5-.5z M14 3.5V8h4 M9 12.500h6 "
    "M9 16h6";
constexpr std::string_view kPicture =
    "M5 4.5h14a1 1 0 0 1 1 1v13a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1v-13a1 1 0 0 1 1-1z "
    "M4 16l4.5-4.5 4 4 2.5-2.5 5 5";
constexpr std::string_view kLines = "M4 6h16 M7 12h10 M10 18h4";
constexpr std::string_view kBars = "M4 10v4 M8 7v10 M12 4v16 M16 8v8 M20 11v2";
constexpr std::string_view kCalculator =
    "M6 4.5h12a1 1 0 0 1 1 1v13a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-13a1 1 0 0 1 1-1z M8.5 8h7 M8.5 12.5h.01 "
    "M12 12.5h.01 M15.5 12.5h.01 M8.5 16h.01 M12 16h.01 M15.5 16h.01";
constexpr std::string_view kPadlock =
    "M6.5 10.5h11a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1v-8a1 1 0 0 1 1-1z "
    "M8.5 10.5V7.5a3.5 3.5 0 0 1 7 0v3 M12 14.5v2";
constexpr std::string_view kCode = "M8.5 7l-5 5 5 5 M15.5 7l5 5-5 5 M13.5 4.5l-3 15";

struct CategoryRow {
    std::string_view slug, label, tile, icon;
};
// Several slugs can lead to the same look: "image" and "images" differ only in the slug. Matching
// is exact, case included.
constexpr std::array<CategoryRow, 12> kCategories{{
    {"design", "Design", "tile", kCube},
    {"media", "Vidéo et audio", "tile", kCube},
    {"video-audio", "Vidéo et audio", "tile", kCube},
    {"document", "Documents", "tile tile-documents", kDocument},
    {"documents", "Documents", "tile tile-documents", kDocument},
    {"image", "Images", "tile tile-image", kPicture},
    {"images", "Images", "tile tile-image", kPicture},
    {"text", "Texte", "tile tile-text", kLines},
    {"data", "Données", "tile tile-data", kBars},
    {"calculation", "Calcul", "tile tile-calculation", kCalculator},
    {"security", "Sécurité", "tile tile-security", kPadlock},
    {"developer", "Développeur", "tile tile-developer", kCode},
}};

// The pointer leads into the constant table and stays valid for the whole run; null means an
// unknown slug, and callers choose their own fallback.
const CategoryRow* find_category(std::string_view slug) {
    for (const auto& row : kCategories)
        if (row.slug == slug) return &row;
    return nullptr;
}

// The string member `name` when it equals `wanted`.
bool pref_is(const common::Json& preferences, const char* name, std::string_view wanted) {
    // The type checks come before get_ref, so preferences that are null, lack the member or hold a
    // number there simply count as no match.
    if (!preferences.is_object()) return false;
    auto found = preferences.find(name);
    return found != preferences.end() && found->is_string() && found->get_ref<const std::string&>() == wanted;
}
} // namespace

std::string_view tab_label(Tab tab) {
    return kTabRows[static_cast<std::size_t>(tab)].label;
}
std::string_view tab_icon(Tab tab) {
    return kTabRows[static_cast<std::size_t>(tab)].icon;
}

// Ids and cursors must be dropped with the page: ids left from the last search would make a tool
// found again look like a repeat, and its page would be refused.
void CatalogueState::reset(SearchKey new_key) {
    key = std::move(new_key);
    page.reset();
    seen_ids.clear();
    seen_cursors.clear();
}

std::optional<std::string> append_catalogue_page(CatalogueState& state, const contract::ToolList& page) {
    std::set<std::string> in_page;
    // An id is refused when an earlier page brought it and also when this page lists it twice,
    // which insert reports through its bool: ids a, b, a fail at the third item.
    for (const auto& item : page.items) {
        if (state.seen_ids.contains(item.id) || !in_page.insert(item.id).second)
            return std::string(text::pagination_incoherent);
    }
    // The ids are known to be distinct by now, so the sum is the exact new total: 9,990 seen plus
    // 10 makes 10,000 and passes, plus 11 is refused.
    if (state.seen_ids.size() + page.items.size() > kMaxSearchTools)
        return std::string(text::pagination_incoherent);
    // A cursor met before would lead back to a page already read, and following it could go round
    // without end.
    if (page.next_cursor && state.seen_cursors.contains(*page.next_cursor))
        return std::string(text::pagination_incoherent);
    // The state changes only from here on, after the last check; a check moved below this point
    // could leave a refused page half recorded.
    for (const auto& item : page.items) {
        state.categories.insert(item.category);
        state.seen_ids.insert(item.id);
    }
    if (page.next_cursor) state.seen_cursors.insert(*page.next_cursor);
    // The new page replaces the previous one; only the id, cursor and category sets accumulate.
    state.page = page;
    return std::nullopt;
}

std::string category_label(std::string_view slug) {
    const auto* row = find_category(slug);
    // An unknown slug is shown as it stands, so a new category still gets a readable name.
    return std::string(row ? row->label : slug);
}
std::string_view category_tile_class(std::string_view slug) {
    const auto* row = find_category(slug);
    return row ? row->tile : std::string_view("tile");
}
std::string_view category_icon_path(std::string_view slug) {
    const auto* row = find_category(slug);
    return row ? row->icon : kCube;
}

std::string workspace_class(const common::Json& preferences) {
    // Missing or unknown values add an empty part. Theme "dark" and type "large" without a density
    // give "account-dark" and "account-large" with two spaces between them, which a class
    // attribute accepts.
    std::string theme = pref_is(preferences, "theme", "light")  ? "account-light"
                        : pref_is(preferences, "theme", "dark") ? "account-dark"
                                                                : "";
    std::string density = pref_is(preferences, "density", "pro") ? "account-compact" : "";
    std::string type = pref_is(preferences, "type", "large") ? "account-large" : "";
    return "desktop-workspace " + theme + " " + density + " " + type;
}

std::string_view app_subtitle(const std::optional<std::string>& environment, Tab tab) {
    // Without an environment the label is taken as staging, so a missing configuration never shows
    // the plain tab label.
    std::string_view label = environment ? std::string_view(*environment) : std::string_view("staging");
    return label == "staging" ? text::staging_subtitle : tab_label(tab);
}

view::Element icon_svg(std::string_view path, int size) {
    std::string s = std::to_string(size);
    return view::Element::svg("svg")
        .attr("width", s)
        .attr("height", s)
        .attr("viewBox", "0 0 24 24")
        .attr("fill", "none")
        .attr("stroke", "currentColor")
        .attr("stroke-width", "1.7")
        .attr("stroke-linecap", "round")
        .attr("stroke-linejoin", "round")
        .attr("aria-hidden", "true")
        .child(view::Element::svg("path").attr("d", std::string(path)));
}

std::expected<contract::ToolDetail, api::ApiError> tool_detail_job(api::ApiClient client,
                                                                   std::string tool_id) {
    auto detail = TRY(api::fetch_tool_detail(client, tool_id));
    // The version comes from the detail just fetched, which fixes the order of the two calls; TRY
    // returns the first error at once, so a failed detail skips this request.
    auto actions = TRY(api::fetch_tool_actions(client, tool_id, detail.tool.version));
    auto as_array = [](const std::vector<contract::Action>& list) {
        common::Json array = common::Json::array();
        for (const auto& action : list)
            array.push_back(contract::action_to_value(action));
        return array;
    };
    // Both lists pass through action_to_value, so the comparison covers the fields it writes. On a
    // mismatch the detail is dropped and the caller gets only the error.
    if (!common::json_equal(as_array(actions.actions), as_array(detail.contract.actions)))
        return std::unexpected(api::ApiError::text(text::actions_incoherent));
    return detail;
}

} // namespace nembra::desktop::store
