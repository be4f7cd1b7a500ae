// The confirmation dialog of the library's operations: what is about to happen, the permissions agreed
// to, and for an uninstall the choice of erasing the tool's data. It never closes itself.
#pragma once

#include <functional>
#include <memory>

#include "library/manager.hpp"
#include "view/component.hpp"
#include "view/state.hpp"

namespace nembra::desktop::store {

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
