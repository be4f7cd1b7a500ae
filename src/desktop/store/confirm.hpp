// The confirmation dialog of the library's operations: what is about to happen, the permissions agreed
// to, and for an uninstall the choice of erasing the tool's data. It never closes itself.
#pragma once

#include <functional>
#include <memory>

#include "library/manager.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::desktop::store {

// Overlay dialogs (the tool sheet, this confirmation) sit over the window: what lies behind takes no
// click while one is open, and Escape closes it like its close button.

// The dimmed layer drawn just before a dialog: it covers the whole window and takes the clicks meant for
// what is behind. Escape pressed while it has the focus (after a click on it) closes the dialog.
view::Element modal_backdrop(std::function<void()> close);

// Makes `dialog` focusable and focused once it appears, so Escape reaches it at once; Escape closes it.
// `focus` is the owning component's focus request.
void modal_dialog(view::Element& dialog, std::function<void()> close,
                  std::function<void(view::ElementHandle)> focus);

struct ConfirmProps {
    std::shared_ptr<const library::ManagerJob> job;
    view::Callback<bool> on_confirm; // the data-removal choice
    view::Callback<> on_cancel;
    friend bool operator==(const ConfirmProps&, const ConfirmProps&) = default;
};

class Confirm : public view::Component<ConfirmProps> {
protected:
    view::Node render() override;

private:
    view::State<bool> remove_data_{false};
};

} // namespace nembra::desktop::store
