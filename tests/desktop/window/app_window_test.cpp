// The nembra program under a virtual display: a tool window for an installed tool, a second launch that
// raises it and exits 0, closing that releases the tool's locks, and a desktop shortcut that starts it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fixture.hpp"
#include "desktop/shortcut.hpp"
#include "desktop/tool/launch.hpp"
#include "desktop/tool/single_window.hpp"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Drives the real program from outside: `Process` spawns it, and the tests then watch it through
// two channels, the handle file in the data directory and the X server. A test waits until the
// handle file yields a window id, then uses that id to read the title, compare stacking order or
// send a close request, and finally checks the exit status. The fixture gives the child and the
// test one data directory, which is why locks taken here compete with the child's. The tests need
// a reachable X display and the order spawn, wait for the handle, act, close, wait for exit.
extern char** environ;

namespace nembra::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTool = "session-demo";
const std::string kName = "Démo de session";

// Polls `done` every 50 ms for up to `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    // The steady clock keeps the limit unaffected by changes to the system time. The condition is
    // tested before the deadline, so `done` runs at least once even with a limit of zero.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Owns one child process. A child can be reaped only once, so whichever method reaps it keeps the
// result in `status_` for the others to use.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env) {
        std::vector<std::string> env_text;
        // Inherited variables that `extra_env` overrides are dropped here, so the child never gets
        // two entries for one name. For "A=1" the compared key is "A"; an entry without "=" is
        // compared whole.
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (!extra_env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
        }
        for (const auto& [k, v] : extra_env)
            env_text.push_back(k + "=" + v);
        // These arrays hold raw pointers into `argv_copy` and `env_text`, so both must be complete
        // before this point: a later push_back could move the strings. The copy is needed because
        // posix_spawn takes non-const char pointers.
        std::vector<char*> args, envp;
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument must be a usable path. A failed
        // spawn leaves -1, which `started` reports and the destructor skips.
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    }
    ~Process() {
        // A child already reaped must not be signalled, because its pid may belong to another
        // process by then. One still running is killed and then waited for, so no zombie is left.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit status once it has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        // The return value can be ignored because `status_` tells whether the child ended. If
        // `running` reaped it earlier, waitpid fails here but the saved status ends the wait at
        // once.
        wait_until(
            [&] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            limit);
        // Empty stands for both a timeout and death by a signal, so comparing the result with 0
        // fails in either case.
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }
    bool running() {
        int status = 0;
        // This check may itself reap the child, so the status is saved for a later `wait_exit`.
        if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string window_title(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string out;
    // The length is counted in 32-bit units, so 1024 allows a title of up to 4096 bytes. A missing
    // property, or one of another type, gives zero items and so an empty title.
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data)
        out.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return out;
}

// Position of `w` among the root's children, bottom to top (-1 when absent).
int stacking_index(Display* d, Window w) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    // Only direct children of the root are listed. A window that a window manager had placed
    // inside a frame would count as absent.
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return -1;
    int found = -1;
    for (unsigned int i = 0; i < n; ++i)
        if (children[i] == w) found = static_cast<int>(i);
    if (children) XFree(children);
    return found;
}

// Sends the message a window manager sends when the user clicks the close button. The program gets
// to close by itself, so its own shutdown path runs, which destroying the window from here would
// bypass.
void close_window(Display* d, Window w) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 selects the `data.l` array, whose elements are longs even where a long has 64
    // bits.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    // Xlib buffers requests, and callers go on to wait for the process without further X calls.
    // Unflushed, the message could stay in the buffer for the whole wait.
    XFlush(d);
}

class AppWindow : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "no display";
        dir_ = testing::make_temp_dir("nembra-app");
        testing::install_tool(dir_, kTool, kName);
        // The child reads these variables while the test's own lock and handle calls use
        // `config_`. Both must name the same directory, or the lock checks would look at different
        // files.
        env_ = {{"NEMBRA_DESKTOP_DATA_DIR", dir_.string()}, {"NEMBRA_DESKTOP_OFFLINE", "1"}};
        config_.data_dir = dir_;
        config_.trust_path = dir_ / "trust.json";
        config_.offline = true;
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at the failed display check, so the pointer may
        // still be null.
        if (display_) XCloseDisplay(display_);
        fs::remove_all(dir_);
    }
    std::optional<WindowHandle> recorded_window() {
        // A file that cannot be read yet counts as no window, which lets callers poll this from
        // the moment the child starts.
        auto text = platform::read_file_limited(session_hwnd_path(dir_, kTool), 32);
        if (!text) return std::nullopt;
        return parse_window_handle(*text);
    }
    // The window sits at the screen's origin with no window manager; WebKit's composited content shows
    // only in a capture of the screen, not of the window alone.
    void screenshot(const std::string& name) {
        std::string out = std::string(NEMBRA_SCREENSHOT_DIR) + "/" + name;
        // The path stands between single quotes for the shell, so it must not contain one itself.
        std::string cmd = "import -window root -crop 1000x760+0+0 '" + out + "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    Display* display_ = nullptr;
    fs::path dir_;
    std::map<std::string, std::string> env_;
    DesktopConfig config_;
};

TEST_F(AppWindow, OpensTheToolRaisesItOnASecondLaunchAndReleasesItsLocksOnClose) {
    Process first({NEMBRA_APP, "--tool", kTool}, env_);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_until([&] { return recorded_window().has_value(); }, 60s))
        << "the tool window did not open";
    const Window window = static_cast<Window>(*recorded_window());
    EXPECT_EQ(window_title(display_, window), kName + " — Nembra");
    // There is no wait before these two checks: they count on both locks being held by the time
    // the handle file can be read.
    EXPECT_FALSE(acquire_tool_session_lock(config_, kTool)) << "the window holds the session lock";
    EXPECT_FALSE(platform::lock_file(dir_ / "leases", kTool + ".lock", false)) << "and the lease";
    // The page has no channel to this test: leave the tool a moment to draw before the picture.
    std::this_thread::sleep_for(3s);
    screenshot("desktop-tool-window.png");

    // Cover the tool window, then start the same tool again.
    Window cover = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1280, 800, 0, 0, 0);
    XMapRaised(display_, cover);
    XSync(display_, False);
    // Establishes that the cover really is on top. Without this, the opposite order checked after
    // the second launch would not prove that anything was raised.
    ASSERT_GT(stacking_index(display_, cover), stacking_index(display_, window));
    Process second({NEMBRA_APP, "--tool", kTool}, env_);
    EXPECT_EQ(second.wait_exit(30s), 0) << "the second launch ends at once";
    XSync(display_, False);
    EXPECT_GT(stacking_index(display_, window), stacking_index(display_, cover))
        << "the first window was raised";
    // The second launch must hand over to the first process, not replace it.
    EXPECT_TRUE(first.running());
    XDestroyWindow(display_, cover);

    close_window(display_, window);
    // The exit is awaited before the locks are tried again, since they may still be held while the
    // program shuts down.
    EXPECT_EQ(first.wait_exit(30s), 0);
    EXPECT_TRUE(acquire_tool_session_lock(config_, kTool)) << "closing released the session lock";
    EXPECT_TRUE(platform::lock_file(dir_ / "leases", kTool + ".lock", false)) << "and the lease";
}

TEST_F(AppWindow, StaleHandleFileRaisesNothingAndTheToolOpens) {
    // A handle naming a window of another program: the lock is free, so it is never used.
    Window other = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    XSync(display_, False);
    store_window_handle(config_, kTool, static_cast<WindowHandle>(other));
    Process app({NEMBRA_APP, "--tool", kTool}, env_);
    // The file already holds a handle, so waiting for just any value would end at once. The wait
    // is for something different from the planted one.
    ASSERT_TRUE(wait_until([&] { return recorded_window() != static_cast<WindowHandle>(other); }, 60s));
    auto window = recorded_window();
    ASSERT_TRUE(window);
    close_window(display_, static_cast<Window>(*window));
    EXPECT_EQ(app.wait_exit(30s), 0);
    XDestroyWindow(display_, other);
}

TEST_F(AppWindow, DemoCalculatorOpensInItsWindow) {
    testing::install_demo_tool(dir_, NEMBRA_TOOLS_SOURCE, "calculatrice", "calculatrice");
    // Clears any earlier handle, so that what `handle` reads below can only come from this launch.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(session_hwnd_path(dir_, "calculatrice"));
    Process app({NEMBRA_APP, "--tool", "calculatrice"}, env_);
    auto handle = [&]() -> std::optional<WindowHandle> {
        auto text = platform::read_file_limited(session_hwnd_path(dir_, "calculatrice"), 32);
        return text ? parse_window_handle(*text) : std::nullopt;
    };
    ASSERT_TRUE(wait_until([&] { return handle().has_value(); }, 60s));
    EXPECT_EQ(window_title(display_, static_cast<Window>(*handle())), "Calculatrice — Nembra");
    std::this_thread::sleep_for(3s);
    screenshot("desktop-calculatrice.png");
    close_window(display_, static_cast<Window>(*handle()));
    EXPECT_EQ(app.wait_exit(30s), 0);
}

TEST_F(AppWindow, HandleOfAnotherProgramsWindowIsNeverRaised) {
    // The tool is held (by this test) and its handle file names a window of another program.
    auto held = acquire_tool_session_lock(config_, kTool);
    ASSERT_TRUE(held);
    Window foreign = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
    XMapWindow(display_, foreign);
    // Puts the foreign window underneath, so that a wrong raise would show as a change in stacking
    // order.
    Window cover = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1280, 800, 0, 0, 0);
    XMapRaised(display_, cover);
    XSync(display_, False);
    store_window_handle(config_, kTool, static_cast<WindowHandle>(foreign));
    Process app({NEMBRA_APP, "--tool", kTool}, env_);
    EXPECT_EQ(app.wait_exit(30s), 0) << "the tool is open elsewhere: no window";
    XSync(display_, False);
    EXPECT_LT(stacking_index(display_, foreign), stacking_index(display_, cover))
        << "not this program's window";
    XDestroyWindow(display_, cover);
    XDestroyWindow(display_, foreign);
}

// The Exec line of a desktop entry as its launcher reads it: string escapes, then quoted arguments.
std::vector<std::string> exec_arguments(const std::string& entry) {
    // The leading newline ties the match to the start of a line, and 6 is the length of "\nExec=".
    // With "[D]\nExec=ab\n", `at` is 3 and the next newline is at 11, so substr(9, 2) gives "ab".
    auto at = entry.find("\nExec=");
    std::string raw = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
    std::string value;
    // String escapes must be undone before quoting is read, since the two layers nest. A literal
    // backslash inside a quoted argument is therefore four in the file: this pass leaves two, the
    // next leaves one.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            char n = raw[++i];
            value += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
            value += raw[i];
        }
    }
    std::vector<std::string> args;
    std::string current;
    // `any` records that the current argument had quotes, so that an empty quoted one is kept. The
    // value a "" "b c" gives three arguments: a, an empty string, and b c.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted && c == '\\' && i + 1 < value.size())
            current += value[++i];
        else if (c == '"')
            quoted = !quoted, any = true;
        else if (c == ' ' && !quoted) {
            if (any || !current.empty()) args.push_back(current);
            current.clear();
            any = false;
        } else
            current += c;
    }
    // The last argument has no space after it to push it, so it is added here.
    if (any || !current.empty()) args.push_back(current);
    return args;
}

TEST_F(AppWindow, DesktopShortcutStartsTheTool) {
    fs::path desktop = dir_ / "Bureau";
    fs::create_directories(desktop);
    auto created = create_desktop_shortcut(desktop, NEMBRA_APP, kTool, kName);
    ASSERT_TRUE(created && *created);
    auto args = exec_arguments(testing::read_text(desktop / (kName + ".desktop")));
    ASSERT_EQ(args, (std::vector<std::string>{NEMBRA_APP, "--tool", kTool}));
    // Launches with the arguments parsed from the entry, so the shortcut's own text is what starts
    // the tool.
    Process app(args, env_);
    ASSERT_TRUE(wait_until([&] { return recorded_window().has_value(); }, 60s));
    close_window(display_, static_cast<Window>(*recorded_window()));
    EXPECT_EQ(app.wait_exit(30s), 0);
}

} // namespace
} // namespace nembra::desktop
