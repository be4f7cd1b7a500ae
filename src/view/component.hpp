// Components: C++ types with properties and a render() that returns an element tree, which may place
// child components. The root keeps an instance (and its state) while the same type stays at the same
// place or key, and skips its redraw while its properties stay equal.
//
//   struct CounterProps {
//       std::string label;
//       friend bool operator==(const CounterProps&, const CounterProps&) = default;
//   };
//   class Counter : public view::Component<CounterProps> {
//       view::State<int> count_{0};
//       view::Node render() override {
//           return view::Element::html("button")
//               .add_text(props().label + std::to_string(count_.get()))
//               .on("click", [this](const view::DomEvent&) { count_.set(count_.peek() + 1); });
//       }
//   };
//   // in a parent's render(): list.child(view::keyed_component<Counter>("a", {.label = "A"}));
//
// Everything here runs on the main loop's thread; only spawn()'s work runs elsewhere.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "view/element.hpp"
#include "view/main_loop.hpp"
#include "view/thread_pool.hpp"

namespace nembra::view {

class ComponentBase;
class Root;

namespace detail {
struct ComponentAccess; // the root's way into a component's private parts
// One mounted component instance as its tasks, timers and state cells see it. Loop thread only.
struct Life : std::enable_shared_from_this<Life> {
    Root* root = nullptr;
    ComponentBase* component = nullptr;
    void* place = nullptr; // the root's record of where the instance sits
    bool alive = true;
    bool dirty = false;
    unsigned depth = 0;           // number of components above it
    std::uint64_t generation = 0; // bumped at each draw; stale state subscriptions are ignored
};
// The component whose render() is running on this thread, if any (state cells subscribe it).
const std::shared_ptr<Life>* exchange_drawing(const std::shared_ptr<Life>* now);
const std::shared_ptr<Life>* drawing();

inline bool alive(const std::weak_ptr<Life>& life) {
    auto l = life.lock();
    return l && l->alive;
}
} // namespace detail

// What a job's work gave: its value, or nothing when the work failed (it threw) and so never completed.
// A work that returns nothing gives std::monostate.
template <class R> using JobOutcome = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;

// Runs `fn` and hands back its value, or nothing when it throws: the one place where a job's failure,
// whatever it is, becomes a result. Steps of one job that fail on their own call it once each.
template <class F> JobOutcome<std::invoke_result_t<F&>> attempt(F&& fn) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            return std::monostate{};
        } else {
            return fn();
        }
    } catch (...) {
        return std::nullopt;
    }
}

// What the end of a job does with the window's busy flag: clear it, or leave it to the job that took
// the window over meanwhile (a newer search).
enum class Busy { Clear, Keep };

// A handler passed down as a property. Copies share one function, and equality is identity, so a parent
// that keeps one Callback and hands it on every draw does not defeat the child's memo.
template <class... Args> class Callback {
public:
    Callback() = default;
    template <class F>
        requires(!std::same_as<std::decay_t<F>, Callback> && std::invocable<F&, Args...>)
    Callback(F fn) : fn_(std::make_shared<const std::function<void(Args...)>>(std::move(fn))) {}

    void operator()(Args... args) const {
        if (fn_ && *fn_) (*fn_)(std::forward<Args>(args)...);
    }
    explicit operator bool() const { return fn_ && *fn_; }
    friend bool operator==(const Callback& a, const Callback& b) { return a.fn_ == b.fn_; }

private:
    std::shared_ptr<const std::function<void(Args...)>> fn_;
};

// Base of every component. Derive from Component<Props> rather than from this.
class ComponentBase {
public:
    virtual ~ComponentBase() = default;
    ComponentBase(const ComponentBase&) = delete;
    ComponentBase& operator=(const ComponentBase&) = delete;

    bool is_mounted() const { return life_ && life_->alive; }

protected:
    ComponentBase() = default;

    // Hooks. on_create runs once before the first render (properties are set); on_mount once after the
    // first render has been sent to the page; on_unmount once when the instance leaves the tree (its
    // tasks and timers are dropped right after).
    virtual void on_create() {}
    virtual void on_mount() {}
    virtual void on_unmount() {}

    // Draws this component again on the next turn of the loop.
    void redraw();

    // Runs `fn` on the loop on a later turn, unless the component is gone by then.
    void post(std::function<void()> fn);

    // Runs `work` on the thread pool, then `done(result)` on the loop, unless the component is gone by
    // then. `work` must not touch the component.
    template <class Work, class Done> void spawn(Work work, Done done) {
        using R = std::invoke_result_t<Work&>;
        std::weak_ptr<detail::Life> life = life_;
        MainLoop* loop = &main_loop();
        thread_pool().submit([work = std::move(work), done = std::move(done), life, loop]() mutable {
            if constexpr (std::is_void_v<R>) {
                work();
                loop->post([done = std::move(done), life]() mutable {
                    if (detail::alive(life)) done();
                });
            } else {
                R result = work();
                loop->post([done = std::move(done), life, result = std::move(result)]() mutable {
                    if (detail::alive(life)) done(std::move(result));
                });
            }
        });
    }

    // Runs `work` on the thread pool, then `done(outcome)` on the loop, unless the component is gone by
    // then: the outcome is the work's value, or nothing when it failed (threw).
    template <class Work, class Done> void spawn_job(Work work, Done done) {
        spawn([work = std::move(work)]() mutable { return attempt(work); }, std::move(done));
    }

    // One job of a window whose jobs take turns under one `busy` flag (a State<bool>): refused (false)
    // while the flag is set; otherwise sets it, runs `work` on the pool, hands `done` the outcome on the
    // loop (nothing when the work failed), then clears the flag, also when this component is gone by
    // then, so the window never stays busy. `done` may return Busy::Keep to leave the flag set.
    template <class Flag, class Work, class Done> bool run_job(const Flag& busy, Work work, Done done) {
        if (busy.peek()) return false;
        busy.set(true);
        std::weak_ptr<detail::Life> life = life_;
        MainLoop* loop = &main_loop();
        thread_pool().submit([work = std::move(work), done = std::move(done), life, loop, busy]() mutable {
            auto outcome = attempt(work);
            loop->post([done = std::move(done), life, busy, outcome = std::move(outcome)]() mutable {
                Busy end = Busy::Clear;
                if (detail::alive(life)) {
                    if constexpr (std::is_same_v<std::invoke_result_t<Done&, decltype(outcome)>, Busy>)
                        end = done(std::move(outcome));
                    else
                        done(std::move(outcome));
                }
                if (end == Busy::Clear) busy.set(false);
            });
        });
        return true;
    }

    // Calls `fn` on the loop after `delay`, then every `delay` when `repeat`. Cancelled at unmount.
    TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fn, bool repeat = false);
    void cancel_timer(TimerId id);

    // Asks the page to focus the element, after the current changes have been applied.
    void request_focus(ElementHandle element);
    // Asks the page to scroll the element into view, after the current changes have been applied.
    void request_reveal(ElementHandle element);

    MainLoop& main_loop();
    ThreadPool& thread_pool();

private:
    friend struct detail::ComponentAccess;
    virtual Node render_node() = 0;
    virtual void take_props(const void* props) = 0;

    struct Timer {
        TimerId loop_id = 0;
        std::function<void()> fn;
        std::chrono::milliseconds delay{0};
        bool repeat = false;
    };
    void arm(TimerId id);
    void fire_timer(TimerId id);
    void drop_timers();

    std::shared_ptr<detail::Life> life_;
    TimerId next_timer_ = 1;
    std::vector<std::pair<TimerId, Timer>> timers_;
};

// Properties of a component that takes none.
struct NoProps {
    friend bool operator==(const NoProps&, const NoProps&) = default;
};

// A component with properties `P` (equality-comparable: equal properties skip the redraw).
template <class P = NoProps> class Component : public ComponentBase {
public:
    using Props = P;
    const Props& props() const { return props_; }

protected:
    virtual Node render() = 0;

private:
    Node render_node() final { return render(); }
    void take_props(const void* props) final { props_ = *static_cast<const Props*>(props); }
    Props props_{};
};

// A child component placed in an element tree. Made by component<C>(...).
struct ComponentSlot {
    virtual ~ComponentSlot() = default;
    std::optional<std::string> key;

    virtual std::type_index type() const = 0;
    // Only called between slots of the same type.
    virtual bool props_equal(const ComponentSlot& other) const = 0;
    virtual std::unique_ptr<ComponentBase> create() const = 0;
    virtual const void* props() const = 0;
};

namespace detail {
template <class C> struct TypedSlot final : ComponentSlot {
    typename C::Props value;
    explicit TypedSlot(typename C::Props p) : value(std::move(p)) {}
    std::type_index type() const override { return typeid(C); }
    bool props_equal(const ComponentSlot& other) const override {
        return value == static_cast<const TypedSlot&>(other).value;
    }
    std::unique_ptr<ComponentBase> create() const override { return std::make_unique<C>(); }
    const void* props() const override { return &value; }
};
} // namespace detail

// Places component `C` with its properties, matched to the previous draw by position.
template <class C>
    requires std::derived_from<C, ComponentBase> && std::default_initializable<C>
Node component(typename C::Props props = {}) {
    return std::shared_ptr<ComponentSlot>(std::make_shared<detail::TypedSlot<C>>(std::move(props)));
}

// Places component `C` matched to the previous draw by key among its siblings.
template <class C>
    requires std::derived_from<C, ComponentBase> && std::default_initializable<C>
Node keyed_component(std::string key, typename C::Props props = {}) {
    auto slot = std::make_shared<detail::TypedSlot<C>>(std::move(props));
    slot->key = std::move(key);
    return std::shared_ptr<ComponentSlot>(std::move(slot));
}

} // namespace nembra::view
