// State cells: values that belong to a component and redraw the components that read them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "view/component.hpp"

namespace nembra::view {

namespace detail {
class CellBase {
public:
    // Records the component being drawn (if any) as a reader of this cell.
    void track() const;
    // Schedules one redraw of every component that read the cell in its latest draw.
    void notify() const;

private:
    mutable std::vector<std::pair<std::weak_ptr<Life>, std::uint64_t>> readers_;
};
} // namespace detail

// A value held by a component, usually as a member: `view::State<int> count{0};`. Copies are handles on
// the same cell, so a parent can hand one to a child as a property, and the child may read and write it.
// Handles compare equal when they name the same cell. Loop thread only.
//
// get() during render() subscribes the drawing component; set() and update() schedule one redraw of the
// subscribers on the loop, however many writes come before it.
template <class T> class State {
public:
    State() : cell_(std::make_shared<Cell>()) {}
    explicit State(T initial) : cell_(std::make_shared<Cell>(std::move(initial))) {}

    const T& get() const {
        cell_->track();
        return cell_->value;
    }
    // Reads without subscribing (from handlers and tasks).
    const T& peek() const { return cell_->value; }

    void set(T value) const {
        cell_->value = std::move(value);
        cell_->notify();
    }
    // Changes the value in place: `cell.update([](auto& v) { v.push_back(1); });`.
    template <class F> void update(F&& change) const {
        std::forward<F>(change)(cell_->value);
        cell_->notify();
    }

    friend bool operator==(const State& a, const State& b) { return a.cell_ == b.cell_; }

private:
    struct Cell : detail::CellBase {
        Cell() = default;
        explicit Cell(T v) : value(std::move(v)) {}
        T value{};
    };
    std::shared_ptr<Cell> cell_;
};

} // namespace nembra::view
