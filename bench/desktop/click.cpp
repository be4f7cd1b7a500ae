// Clicks for the window benchmarks without a process per click: reads "x y" lines, moves the pointer there,
// presses and releases the first button through XTest, and prints the CLOCK_MONOTONIC time in seconds at
// which the release reached the X server. `xdotool click` takes over 0.1 s to return, longer than what
// the benchmarks time after a click.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <ctime>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    int x = 0, y = 0;
    while (std::scanf("%d %d", &x, &y) == 2) {
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("%.6f\n", static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
