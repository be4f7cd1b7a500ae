// The Library tab: the installed tools' cards with their open, window, shortcut, uninstall and roll-back
// actions; and the unavailable entries the root shows after the tab's view.
#pragma once

#include <string>

#include "desktop/store/window.hpp"
#include "view/component.hpp"

namespace nembra::desktop::store {

class LibraryView : public view::Component<TabViewProps> {
protected:
    view::Node render() override;

private:
    void open_inline(const std::string& tool_id);
    void make_shortcut(const std::string& tool_id, const std::string& name);
};

// One entry per unavailable id of the library, each with its "Désinstaller".
void add_unavailable_entries(view::Element& content, const WindowState& state, bool busy);

} // namespace nembra::desktop::store
