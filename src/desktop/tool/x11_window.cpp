/*
 * Brings another process's window to the front from its stored id, over an X connection opened and
 * closed within the call. The window's process id is read from a property, and requests to raise
 * it are sent only if that process runs the same executable as this one. The Xlib error handler is
 * shared by the whole process, so it is replaced before the first request on the id and restored
 * after the last.
 */
#include "desktop/tool/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

#include <filesystem>

namespace nembra::desktop {

namespace {

// Xlib ends the process on a protocol error by default; a stale id must only make the raise fail.
int ignore_error(Display*, XErrorEvent*) {
    // Xlib ignores this value; returning at all is what lets the failing call report its own
    // failure.
    return 0;
}

std::string exe_of(long pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

std::optional<long> window_pid(Display* display, Window window) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<long> pid;
    // Xlib hands over format 32 items as longs, even where a long has 64 bits, hence the cast.
    if (data && type == XA_CARDINAL && format == 32 && items == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

} // namespace

void raise_x11_window(WindowHandle handle) {
    if (handle <= 0 || static_cast<std::uint64_t>(handle) > 0xffffffffULL) return; // X11 ids are 29 bits
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    auto previous = XSetErrorHandler(ignore_error);
    Window window = static_cast<Window>(handle);
    XWindowAttributes attributes;
    bool exists = XGetWindowAttributes(display, window, &attributes) != 0;
    std::optional<long> pid = exists ? window_pid(display, window) : std::nullopt;
    const std::string self = exe_of(static_cast<long>(getpid()));
    // An unreadable link gives an empty path, so self must not be empty or two failed reads would
    // count as a match.
    if (pid && *pid > 0 && !self.empty() && exe_of(*pid) == self) {
        Window root = DefaultRootWindow(display);
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // from a pager-like source: honoured despite focus-stealing rules
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        // Without a window manager the message has no reader: map (restores an iconified window) and raise.
        XMapRaised(display, window);
        XFlush(display);
        // Waits until the server has handled the requests, so an error from a window closed
        // meanwhile still meets ignore_error.
        XSync(display, False);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
}

} // namespace nembra::desktop
