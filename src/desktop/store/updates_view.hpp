// The Updates tab: its title, the program's own release panel, "Rechercher les mises à jour" and one card
// per update offered.
#pragma once

#include "desktop/store/window.hpp"
#include "view/component.hpp"

namespace nembra::desktop::store {

class UpdatesView : public view::Component<TabViewProps> {
protected:
    view::Node render() override;

private:
    void check_updates();
};

} // namespace nembra::desktop::store
