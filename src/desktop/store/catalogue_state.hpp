// The store window's catalogue state and the pure rules around it: page consistency checks, category
// labels and icons, the workspace class, the app bar subtitle, and the tool detail job.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "common/json.hpp"
#include "contract/catalogue_records.hpp"
#include "view/element.hpp"

namespace nembra::desktop::store {

enum class Tab : std::uint8_t {
    Store = 0,
    Library = 1,
    Updates = 2,
    Account = 3,
    Assistant = 4,
    Workflows = 5
};
inline constexpr Tab kTabs[] = {Tab::Store,   Tab::Library,   Tab::Updates,
                                Tab::Account, Tab::Assistant, Tab::Workflows};
std::string_view tab_label(Tab tab);
std::string_view tab_icon(Tab tab);

struct SearchKey {
    std::string q;
    std::string category;
    std::string sort;
    friend bool operator==(const SearchKey&, const SearchKey&) = default;
};

// A search stops after this many distinct tools.
inline constexpr std::size_t kMaxSearchTools = 10'000;

struct CatalogueState {
    SearchKey key;
    std::optional<contract::ToolList> page;
    std::set<std::string> seen_ids;
    std::set<std::string> seen_cursors;
    std::set<std::string> categories; // every slug since the window opened; a reset keeps it

    void reset(SearchKey new_key);
};

// Nothing when the page was taken, else "Pagination incohérente ; relancez la recherche." with the state
// unchanged.
std::optional<std::string> append_catalogue_page(CatalogueState& state, const contract::ToolList& page);

std::string category_label(std::string_view slug);
std::string_view category_tile_class(std::string_view slug);
std::string_view category_icon_path(std::string_view slug);
inline constexpr std::string_view kPackageIcon = "M12 3.5l7.5 4.2v8.6L12 20.5l-7.5-4.2V7.7z";

// "desktop-workspace " and the theme, density and type parts from the account's preferences.
std::string workspace_class(const common::Json& preferences);
// "TEST" for staging (or a configuration error), else the tab's label.
std::string_view app_subtitle(const std::optional<std::string>& environment, Tab tab);

// The SVG icon element of the store window.
view::Element icon_svg(std::string_view path, int size);

// The detail, once the catalogue's actions for its version agree with the detail's contract.
std::expected<contract::ToolDetail, api::ApiError> tool_detail_job(api::ApiClient client,
                                                                   std::string tool_id);

} // namespace nembra::desktop::store
