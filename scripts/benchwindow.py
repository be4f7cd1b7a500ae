"""What the window benchmarks share: process trees, their memory and CPU time, the screen under Xvfb."""
import os
import signal
import subprocess
import time

TICKS = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def stop(proc):
    for p in reversed(descendants(proc.pid)):
        try:
            os.kill(p, signal.SIGTERM)
        except OSError:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def pss_kib(pid):
    """Proportional set size of a program with all its descendants (the web and network processes)."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    """User and system time of these processes so far; processes gone meanwhile count for nothing."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / TICKS


def idle_cores(pid, seconds=10.0):
    """Mean number of cores the process tree keeps busy over `seconds` while nobody touches it."""
    tree = descendants(pid)
    before, start = cpu_seconds(tree), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(tree) - before) / (time.monotonic() - start)


def focus_window(pid):
    """Gives the keyboard focus to the program's window (Xvfb has no window manager to do it)."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                         text=True).stdout.split()
    if ids:
        subprocess.run(["xdotool", "windowfocus", "--sync", ids[-1]], capture_output=True, timeout=10)
    return bool(ids)


def unfocus_windows():
    """Takes the keyboard focus away from every window: the pointer goes to the screen's bottom-right
    corner (with no window manager, X gives the focus to the window under the pointer) and the focus to
    the root window."""
    width, height = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                                   text=True).stdout.split()
    subprocess.run(["xdotool", "mousemove", str(int(width) - 1), str(int(height) - 1)], capture_output=True,
                   timeout=10)
    info = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    root = info.split("Window id:", 1)[1].split()[0]
    subprocess.run(["xdotool", "windowfocus", root], capture_output=True, timeout=10)


def idle_active_then_inactive(pid, seconds=10.0):
    """Idle cores with the keyboard focus given to the window, then with the window inactive."""
    focus_window(pid)
    time.sleep(1)
    active = idle_cores(pid, seconds)
    unfocus_windows()
    time.sleep(1)
    return active, idle_cores(pid, seconds)


# Reads screen pixels through GDK in a helper kept running (Debian's python3 has PyGObject): a sample
# takes a few milliseconds, where `import` takes about 0.2 s.
PROBE = """
import sys, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
Gdk.init([])
root = Gdk.get_default_root_window()
for line in sys.stdin:
    x, y, *size = map(int, line.split())
    w, h = size or (1, 1)
    picture = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    if not picture:
        print("none", flush=True)
    elif not size:
        print(" ".join(map(str, picture.get_pixels()[:3])), flush=True)
    else:  # the rows without their padding, as hex
        data, stride, row = picture.get_pixels(), picture.get_rowstride(), w * picture.get_n_channels()
        print(b"".join(data[i * stride:i * stride + row] for i in range(h)).hex(), flush=True)
"""
_probe = None


def _ask_probe(request):
    global _probe
    if _probe is None or _probe.poll() is not None:
        _probe = subprocess.Popen(["/usr/bin/python3", "-c", PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
    _probe.stdin.write(request + "\n")
    _probe.stdin.flush()
    return _probe.stdout.readline().strip()


def pixel(x, y):
    """The screen's (r, g, b) at one point, 0..255."""
    try:
        return tuple(float(v) for v in _ask_probe(f"{x} {y}").split()[:3]) or None
    except (OSError, ValueError):
        return slow_pixel(x, y)


def area(x, y, w, h):
    """The screen's RGB bytes in a rectangle, row by row; empty when it cannot be read."""
    try:
        return bytes.fromhex(_ask_probe(f"{x} {y} {w} {h}"))
    except (OSError, ValueError):
        return b""


def slow_pixel(x, y):
    out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "txt:-"], capture_output=True,
                         text=True).stdout
    try:
        # "0,0: (r,g,b)  #hex  srgb(r,g,b)": the last form is in 0..255 whatever the depth.
        rgb = out.splitlines()[1].rsplit("srgb(", 1)[1].split(")")[0].split(",")[:3]
        return tuple(float(v.rstrip("%")) for v in rgb)
    except (IndexError, ValueError):
        return None


_clicker = None


def timed_click(helper, x, y):
    """Clicks through the benchmarks' XTest helper (bench_desktop_click); gives the time.monotonic() at which
    the release reached the display, the start of what a click sets off."""
    global _clicker
    if _clicker is None or _clicker.poll() is not None:
        _clicker = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    _clicker.stdin.write(f"{x} {y}\n")
    _clicker.stdin.flush()
    return float(_clicker.stdout.readline())


def click(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], capture_output=True, timeout=10)
