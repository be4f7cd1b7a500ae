#include "view/gtk/input_relay.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "view/gtk/glib_handles.hpp"
#include "view/input_order.hpp"

namespace nembra::view::gtk {

namespace {

// Counted by neither side: the page leaves out the keydowns of these keys (page.js), and an input method
// may take them in without a keydown while it composes (Shift for a capital after a dead key).
bool is_modifier(guint keyval) {
    switch (keyval) {
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
    case GDK_KEY_Caps_Lock:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
    case GDK_KEY_Hyper_L:
    case GDK_KEY_Hyper_R:
    case GDK_KEY_ISO_Level3_Shift:
    case GDK_KEY_ISO_Level5_Shift:
    case GDK_KEY_Mode_switch:
    case GDK_KEY_Num_Lock:
        return true;
    default:
        return false;
    }
}

// Whether the input method's signal comes while it filters a key press (WebKit filters inside the
// press's own dispatch) or later, on its own.
bool in_key_press() {
    GdkEvent* current = gtk_get_current_event();
    const bool press = current && current->type == GDK_KEY_PRESS;
    if (current) gdk_event_free(current);
    return press;
}

// A key press as the input method hands it back: the same X time and key, other state bits.
std::uint64_t press_id(const GdkEventKey* event) {
    return (std::uint64_t{event->time} << 16) | event->hardware_keycode;
}

} // namespace

struct InputRelay::Impl {
    WebKitWebView* view;
    GtkWidget* window = nullptr;
    bool reached_window = false; // the key press being dispatched got past the key snoopers
    WebKitInputMethodContext* im_context = nullptr;
    InputOrder order;
    InputMethodKeys im;
    bool replaying = false; // a held event on its way again: it goes straight through
    // The latest key events the page was handed. WebKit hands a key the page did not take back to the
    // window, which passes it to the view again: that second pass is no new key.
    struct KeySeen {
        GdkEventType type;
        guint32 time;
        guint16 keycode;
        guint state;
        friend bool operator==(const KeySeen&, const KeySeen&) = default;
    };
    std::deque<KeySeen> recent_keys;

    Impl(MainLoop& loop, WebKitWebView* v) : view(v), order(loop, kInputCatchUpWait) {
        order.on_wait_ran_out([](InputCounts passed, InputCounts seen) {
            std::fprintf(
                stderr,
                "nembra: input waited the full catch-up bound (passed %llu keys, %llu presses; "
                "the page saw %llu keys, %llu presses)\n",
                static_cast<unsigned long long>(passed.keys), static_cast<unsigned long long>(passed.buttons),
                static_cast<unsigned long long>(seen.keys), static_cast<unsigned long long>(seen.buttons));
        });
    }

    // An input event on its way to the page: TRUE when it is held for later.
    gboolean hold(GdkEvent* event, InputOrder::Kind kind, std::optional<std::uint64_t> press = std::nullopt) {
        if (replaying) return FALSE;
        std::shared_ptr<GdkEvent> copy(gdk_event_copy(event), gdk_event_free);
        const bool now = order.offer(
            kind,
            [this, copy] {
                replaying = true;
                gtk_main_do_event(copy.get());
                replaying = false;
            },
            press);
        return now ? FALSE : TRUE;
    }

    static gboolean key_event(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const bool press = event->type == GDK_KEY_PRESS;
        const bool counted = press && !is_modifier(event->keyval);
        if (self->replaying) {
            if (press) self->im.press(counted);
            return FALSE;
        }
        KeySeen key{event->type, event->time, event->hardware_keycode, event->state};
        if (std::ranges::find(self->recent_keys, key) != self->recent_keys.end()) return FALSE;
        self->recent_keys.push_back(key);
        if (self->recent_keys.size() > 64) self->recent_keys.pop_front();
        const gboolean held = self->hold(reinterpret_cast<GdkEvent*>(event),
                                         counted ? InputOrder::Kind::Key : InputOrder::Kind::Other,
                                         press ? std::optional(press_id(event)) : std::nullopt);
        if (!held && press) self->im.press(counted); // WebKit hands it to the input method now
        return held;
    }

    // The page sees one pointerdown for the first button held down, whatever the pointer (mouse, pen),
    // and none for WebKit's double- and triple-press events; the back and forward buttons, which WebKit
    // may keep, are not counted.
    static gboolean button_event(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        constexpr guint held_down = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
        const bool counted = event->type == GDK_BUTTON_PRESS && event->button >= 1 && event->button <= 3 &&
                             !(event->state & held_down);
        const gboolean held = self->hold(reinterpret_cast<GdkEvent*>(event),
                                         counted ? InputOrder::Kind::Button : InputOrder::Kind::Other);
        // WebKit ends a composition at any press, keeping its text without a keydown.
        if (!held && event->type == GDK_BUTTON_PRESS) self->im.composition_ended();
        return held;
    }
    // Each finger down is a pointerdown of its own.
    static gboolean touch_event(GtkWidget*, GdkEventTouch* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        return self->hold(reinterpret_cast<GdkEvent*>(event), event->type == GDK_TOUCH_BEGIN
                                                                  ? InputOrder::Kind::Button
                                                                  : InputOrder::Kind::Other);
    }
    static gboolean motion_event(GtkWidget*, GdkEventMotion* event, gpointer data) {
        return static_cast<Impl*>(data)->hold(reinterpret_cast<GdkEvent*>(event), InputOrder::Kind::Other);
    }
    static gboolean window_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
        static_cast<Impl*>(data)->reached_window = true;
        return FALSE;
    }
    static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
        static_cast<Impl*>(data)->im.composition_ended();
        return FALSE;
    }

    static void preedit_started(WebKitInputMethodContext*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const bool in_press = in_key_press();
        self->order.input_method_keys(self->im.preedit_started(in_press), !in_press);
    }
    static void preedit_changed(WebKitInputMethodContext* context, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        gchar* text = nullptr;
        webkit_input_method_context_get_preedit(context, &text, nullptr, nullptr);
        GCharPtr owned(text);
        const bool in_press = in_key_press();
        self->order.input_method_keys(self->im.preedit_changed(text ? text : "", in_press), !in_press);
    }
    static void preedit_finished(WebKitInputMethodContext*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const bool in_press = in_key_press();
        self->order.input_method_keys(self->im.preedit_finished(in_press), !in_press);
    }
    static void committed(WebKitInputMethodContext*, const char* text, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const bool in_press = in_key_press();
        self->order.input_method_keys(self->im.committed(text ? text : "", in_press), !in_press);
    }
};

InputRelay::InputRelay(MainLoop& loop, WebKitWebView* view) : impl_(std::make_unique<Impl>(loop, view)) {
    Impl* m = impl_.get();
    for (const char* signal : {"key-press-event", "key-release-event"})
        g_signal_connect(view, signal, G_CALLBACK(&Impl::key_event), m);
    for (const char* signal : {"button-press-event", "button-release-event"})
        g_signal_connect(view, signal, G_CALLBACK(&Impl::button_event), m);
    g_signal_connect(view, "touch-event", G_CALLBACK(&Impl::touch_event), m);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(&Impl::motion_event), m);
    g_signal_connect(view, "focus-out-event", G_CALLBACK(&Impl::focus_out), m);
    // Connected after WebKit's own handlers, which it connects as the view is made.
    m->im_context = webkit_web_view_get_input_method_context(view);
    if (m->im_context) {
        g_object_ref(m->im_context);
        g_signal_connect(m->im_context, "preedit-started", G_CALLBACK(&Impl::preedit_started), m);
        g_signal_connect(m->im_context, "preedit-changed", G_CALLBACK(&Impl::preedit_changed), m);
        g_signal_connect(m->im_context, "preedit-finished", G_CALLBACK(&Impl::preedit_finished), m);
        g_signal_connect(m->im_context, "committed", G_CALLBACK(&Impl::committed), m);
    }
}

InputRelay::~InputRelay() {
    Impl* m = impl_.get();
    if (m->window) g_signal_handlers_disconnect_by_data(m->window, m);
    g_signal_handlers_disconnect_by_data(m->view, m);
    if (m->im_context) {
        g_signal_handlers_disconnect_by_data(m->im_context, m);
        g_object_unref(m->im_context);
    }
}

void InputRelay::watch_window(GtkWidget* window) {
    impl_->window = window;
    g_signal_connect(window, "key-press-event", G_CALLBACK(&Impl::window_key_press), impl_.get());
}

void InputRelay::window_key(GdkEvent* event) {
    Impl& m = *impl_;
    m.reached_window = false;
    gtk_main_do_event(event);
    // Taken before the window saw it: only a key snooper does that (IBus's), and it answers later.
    if (event->type == GDK_KEY_PRESS && !m.reached_window && !is_modifier(event->key.keyval))
        m.order.await_key(press_id(&event->key));
}

bool InputRelay::page_message(std::string_view message) {
    auto seen = page_input_counts(message);
    if (!seen) return false;
    impl_->order.page_saw(*seen);
    return true;
}

void InputRelay::page_loaded() {
    impl_->order.page_loaded();
}

} // namespace nembra::view::gtk
