// The Store tab: the hero, the search form and filters, the catalogue grid and its next page, with the
// catalogue search and the tool detail jobs; and the tool detail dialog the root shows on every tab.
#pragma once

#include <optional>
#include <string>

#include "desktop/store/window.hpp"
#include "view/component.hpp"

namespace nembra::desktop::store {

class StoreView : public view::Component<TabViewProps> {
public:
    // Starts a search unless a job runs; with `reset`, the grid empties at once.
    void start_catalogue_search(SearchKey key, std::optional<std::string> cursor, bool reset);
    void open_tool_detail(const std::string& tool_id);

protected:
    view::Node render() override;

private:
    view::Node hero(const std::vector<contract::ToolSummary>& items, bool busy);
    view::Node filters(const CatalogueState& catalogue, bool busy);
    view::Element grid(const std::vector<contract::ToolSummary>& items, bool busy);
};

// The detail dialog of a tool ("Installer" asks for the confirmation, "Fermer la fiche" closes it).
view::Element tool_detail_dialog(const contract::ToolDetail& detail, const WindowState& state, bool busy);

} // namespace nembra::desktop::store
