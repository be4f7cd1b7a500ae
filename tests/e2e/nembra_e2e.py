"""End-to-end harness: the real `nembra` window under a private X server, driven through WebKitWebDriver.

    with NembraSession() as app:          # Xvfb, loopback devserver, WebKitWebDriver, nembra
        app.click_button("Bibliothèque")
        app.wait_text("Votre bibliothèque")
        app.screenshot("library-light")

Every process the session starts lives in a process group of its own and is stopped when the `with`
block ends, also when a test fails or raises. Waits poll for a condition (generous timeouts), never sleep.
The CMake build passes the paths through the environment (see tests/e2e/CMakeLists.txt).
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import ssl
from pathlib import Path
from typing import Callable, Iterable

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.webelement import WebElement
from selenium.webdriver.support.ui import WebDriverWait

# Seconds. A loaded 2-core machine compiles the tools' WebAssembly and starts WebKit slowly.
START_TIMEOUT = 90
WAIT_TIMEOUT = 45
POLL = 0.1


def setting(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(f"{name} is not set: run the e2e tests through ctest -L e2e")
    return value


def xpath_literal(text: str) -> str:
    """A string literal for XPath 1.0 (which has no escapes)."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    parts = text.split("'")
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in parts) + ")"


def wait_until(condition: Callable[[], object], timeout: float, what: str) -> object:
    """Polls `condition` until it returns something truthy; raises AssertionError naming `what`."""
    deadline = time.monotonic() + timeout
    last_error: Exception | None = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except (StaleElementReferenceException, OSError) as error:
            last_error = error
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}"
                                 + (f" (last error: {last_error})" if last_error else ""))
        time.sleep(POLL)


def live_group_members(pgid: int) -> list[int]:
    """Processes of the group that still run (zombies left to a parent that does not reap are done)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()  # state, ppid, pgrp, ...
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            members.append(int(entry))
    return members


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Group:
    """A child process in a new process group; stop() ends the whole group (its children too)."""

    def __init__(self, argv: list[str], log: Path, env: dict[str, str] | None = None, stdin=None,
                 stdout=None):
        self.argv = argv
        self.log_path = log
        self._log = open(log, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout if stdout else self._log,
                                     stderr=self._log, start_new_session=True)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self, grace: float = 10) -> None:
        """SIGTERM to the group, SIGKILL to what is left after `grace` seconds; returns once none runs."""
        pgid = self.proc.pid
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 30)):
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                self.proc.poll()
                if self.proc.returncode is not None and not live_group_members(pgid):
                    break
                time.sleep(POLL)
            else:
                continue
            break
        self.proc.poll()
        self._log.close()

    def tail(self, lines: int = 40) -> str:
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""


class Xvfb:
    """A private X server on a display number it picks itself (-displayfd: no race with other tests)."""

    def __init__(self, folder: Path, size: str = "1600x1000x24"):
        read_fd, write_fd = os.pipe()
        log = open(folder / "xvfb.log", "wb")
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp",
                                      "-noreset"], pass_fds=(write_fd,), stdout=log, stderr=log,
                                     start_new_session=True)
        os.close(write_fd)
        log.close()
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()  # written once the server accepts clients
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start: " + (folder / "xvfb.log").read_text(errors="replace"))
        self.display = ":" + number

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class DevServer:
    """The loopback catalogue (demo tools) with its own CA and state folder, on a free port."""

    def __init__(self, folder: Path, flags: Iterable[str] = ()):
        self.folder = folder
        ca = folder / "devca"
        subprocess.run(["bash", setting("NEMBRA_E2E_DEVCA_SCRIPT"), str(ca), setting("NEMBRA_E2E_STAGING_HOST")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ca = ca / "ca.pem"
        self.state = folder / "devserver"
        # The server stops when its standard input closes: it never outlives the test, even a killed one.
        self._group = _Group([setting("NEMBRA_E2E_DEVSERVER"), "--port", "0", "--cert", str(ca / "server.pem"),
                              "--key", str(ca / "server.key"), "--state", str(self.state), "--stop-on-stdin-eof",
                              *flags], folder / "devserver.log", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self._group.proc.stdout.readline().decode().strip()
        if not line.isdigit():
            self.stop()
            raise RuntimeError("the devserver did not start: " + self._group.tail())
        self.port = int(line)
        self.trust = self.state / "trust" / "trust.json"

    def request(self, method: str, path: str, body: object | None = None) -> tuple[int, object]:
        """A request to the server (admin routes: rules, hits, revocations); the JSON answer."""
        context = ssl.create_default_context(cafile=str(self.ca))
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"https://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, context=context, timeout=30) as answer:
                text = answer.read()
                return answer.status, json.loads(text) if text else None
        except urllib.error.HTTPError as error:
            text = error.read()
            try:
                return error.code, json.loads(text) if text else None
            except ValueError:
                return error.code, text.decode(errors="replace")

    def hits(self) -> dict[str, int]:
        return self.request("GET", "/__admin/hits")[1]

    def stop(self) -> None:
        try:
            self._group.proc.stdin.close()
        except OSError:
            pass
        self._group.stop()


class NembraSession:
    """The `nembra` program under Xvfb, driven by WebKitWebDriver, against a loopback devserver.

    Arguments:
      args          extra program arguments (["--tool", id] opens a tool window instead of the store)
      dark          the desktop's dark theme (prefers-color-scheme: dark in the page)
      env           extra environment of the program (e.g. NEMBRA_DESKTOP_OFFLINE=1)
      devserver     False to start no server (the program then has no catalogue)
      devserver_flags  extra nembra-devserver flags (--rule JSON, --ai-quota N, ...)
      prepare       called with the session before the program starts (install files in app.data_dir, ...)
    Attributes once started: driver (selenium WebDriver), server (DevServer or None), home, data_dir,
    env (the program's environment).
    """

    def __init__(self, args: Iterable[str] = (), dark: bool = False, env: dict[str, str] | None = None,
                 devserver: bool = True, devserver_flags: Iterable[str] = (),
                 prepare: Callable[["NembraSession"], None] | None = None, size: tuple[int, int] = (1360, 900)):
        self.args = list(args)
        self.dark = dark
        self.extra_env = dict(env or {})
        self.want_server = devserver
        self.devserver_flags = list(devserver_flags)
        self.prepare = prepare
        self.size = size
        self.driver: webdriver.Remote | None = None
        self.server: DevServer | None = None
        self._xvfb: Xvfb | None = None
        self._webdriver: _Group | None = None
        self.folder = Path(tempfile.mkdtemp(prefix="nembra-e2e-"))

    # ---- life ------------------------------------------------------------------------------------

    def __enter__(self) -> "NembraSession":
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> None:
        self.home = self.folder / "home"
        self.data_dir = self.folder / "data"
        for d in (self.home, self.data_dir, self.home / ".config", self.home / ".cache", self.home / ".local/share",
                  self.home / "run", self.home / "Bureau"):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(self.home / "run", 0o700)
        self._xvfb = Xvfb(self.folder)
        if self.want_server:
            self.server = DevServer(self.folder, self.devserver_flags)

        env = {k: v for k, v in os.environ.items() if not k.startswith(("NEMBRA_", "WEBKIT_", "GTK_"))}
        env.update({
            "DISPLAY": self._xvfb.display,
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "NEMBRA_DESKTOP_DATA_DIR": str(self.data_dir),
            "NEMBRA_DEV_AUTOMATION": "1",
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "GTK_THEME": "Adwaita:dark" if self.dark else "Adwaita",
            # GTK's own input method whatever is installed: with ibus-gtk3 there, GTK takes IBus for every
            # language, and without its daemon IBus stands in for GTK's method with its own faults.
            "GTK_IM_MODULE": "gtk-im-context-simple",
        })
        if not env.get("XDG_RUNTIME_DIR"):
            env["XDG_RUNTIME_DIR"] = str(self.home / "run")
        # The desktop folder of the shortcuts ("Bureau" as a French session names it).
        (self.home / ".config" / "user-dirs.dirs").write_text('XDG_DESKTOP_DIR="$HOME/Bureau"\n')
        if self.server:
            env.update({
                "NEMBRA_DEV_API_PORT": str(self.server.port),
                "NEMBRA_DEV_CA_FILE": str(self.server.ca),
                "NEMBRA_DESKTOP_API_ORIGIN": "https://" + setting("NEMBRA_E2E_STAGING_HOST"),
                "NEMBRA_DESKTOP_TRUST": str(self.server.trust),
            })
        env.update(self.extra_env)
        self.env = env
        if self.prepare:
            self.prepare(self)

        self._start_program()

    def _start_program(self) -> None:
        port = self._start_webdriver(self.env)
        options = webdriver.WebKitGTKOptions()
        options.set_capability("browserName", "nembra")  # the name the program's hook reports
        options.binary_location = setting("NEMBRA_E2E_APP")
        for a in self.args:
            options.add_argument(a)
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        self.driver.set_script_timeout(WAIT_TIMEOUT)
        # The page is the program's own: wait until its root has content.
        self.wait_css(".nembra-store, .desktop-workspace, body *", timeout=START_TIMEOUT)

    def _start_webdriver(self, env: dict[str, str]) -> int:
        binary = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
        for attempt in range(5):
            port = free_port()
            group = _Group([binary, f"--port={port}", "--host=127.0.0.1"], self.folder / f"webdriver-{attempt}.log",
                           env=env)

            def answering() -> bool:
                if not group.alive():
                    return True
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=5) as answer:
                        return answer.status == 200
                except (urllib.error.URLError, OSError):
                    return False

            wait_until(answering, START_TIMEOUT, "WebKitWebDriver to listen")
            if group.alive():
                self._webdriver = group
                return port
            group.stop()  # the port was taken in between: another one
        raise RuntimeError("WebKitWebDriver did not start: " + group.tail())

    def program_pids(self) -> list[int]:
        """The running `nembra` processes that the driver started."""
        if self._webdriver is None:
            return []
        app = os.path.realpath(setting("NEMBRA_E2E_APP"))
        pids = []
        for pid in live_group_members(self._webdriver.proc.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == app:
                    pids.append(pid)
            except OSError:
                pass
        return pids

    def kill_program(self) -> None:
        """Ends the program at once (SIGKILL: nothing of its own clean-up runs), as a crash or a power cut
        would; the X server, the devserver and the data folder stay."""
        pids = self.program_pids()
        if not pids:
            raise AssertionError("no running nembra program to kill")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not self.program_pids(), WAIT_TIMEOUT, "the killed program to end")

    def restart_program(self) -> None:
        """Starts the program again, with a new driver session, on the same data folder and devserver."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # the program may be gone already
                pass
            self.driver = None
        if self._webdriver is not None:
            self._webdriver.stop()
            self._webdriver = None
        self._start_program()

    def close(self) -> None:
        """Ends the session, the program, the driver, the server and the X server; removes the folder."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # the program may be gone already; the groups below end the rest
                pass
            self.driver = None
        if self._webdriver is not None:
            self._webdriver.stop()
            self._webdriver = None
        if self.server is not None:
            self.server.stop()
        if self._xvfb is not None:
            self._xvfb.stop()
            self._xvfb = None
        keep = os.environ.get("NEMBRA_E2E_KEEP")
        if keep != "1":
            shutil.rmtree(self.folder, ignore_errors=True)

    def logs(self) -> str:
        """The driver's and the program's output (the program writes to the driver's log)."""
        return "\n".join(f"--- {p.name}\n{p.read_text(errors='replace')[-6000:]}" for p in sorted(self.folder.glob("*.log")))

    # ---- finding and waiting ---------------------------------------------------------------------

    def wait_for(self, condition: Callable[[webdriver.Remote], object], what: str,
                 timeout: float = WAIT_TIMEOUT) -> object:
        return wait_until(lambda: condition(self.driver), timeout, what)

    def wait_css(self, selector: str, timeout: float = WAIT_TIMEOUT, visible: bool = True) -> WebElement:
        def find(d):
            for e in d.find_elements(By.CSS_SELECTOR, selector):
                if not visible or e.is_displayed():
                    return e
            return None
        return self.wait_for(find, f"an element matching {selector!r}", timeout)

    def wait_gone(self, selector: str, timeout: float = WAIT_TIMEOUT) -> None:
        self.wait_for(lambda d: not any(e.is_displayed() for e in d.find_elements(By.CSS_SELECTOR, selector)),
                      f"no element matching {selector!r}", timeout)

    def wait_text(self, text: str, timeout: float = WAIT_TIMEOUT, within: str = "body") -> WebElement:
        """The innermost visible element of `within` whose own text contains `text`."""
        xpath = f".//*[contains(normalize-space(text()), {xpath_literal(text)})]"

        def find(d):
            for scope in d.find_elements(By.CSS_SELECTOR, within):
                for e in scope.find_elements(By.XPATH, xpath):
                    if e.is_displayed():
                        return e
            return None
        return self.wait_for(find, f"the text {text!r}", timeout)

    def wait_no_text(self, text: str, timeout: float = WAIT_TIMEOUT) -> None:
        xpath = f"//*[contains(normalize-space(text()), {xpath_literal(text)})]"
        self.wait_for(lambda d: not any(e.is_displayed() for e in d.find_elements(By.XPATH, xpath)),
                      f"the text {text!r} to go", timeout)

    def button(self, label: str, within: str = "body", enabled: bool = True, timeout: float = WAIT_TIMEOUT) -> WebElement:
        """A visible button whose text (or aria-label) is `label`, waiting until it is enabled."""
        lit = xpath_literal(label)
        xpath = f".//button[normalize-space(.)={lit} or @aria-label={lit}]"

        def find(d):
            for scope in d.find_elements(By.CSS_SELECTOR, within):
                for e in scope.find_elements(By.XPATH, xpath):
                    if e.is_displayed() and (not enabled or e.is_enabled()):
                        return e
            return None
        return self.wait_for(find, f"the button {label!r}" + (" enabled" if enabled else ""), timeout)

    def open_sheet(self, name: str, timeout: float = WAIT_TIMEOUT) -> None:
        """Opens the sheet of the tool card `name` as a user does: a click that lands while a redraw has just
        greyed the cards (the window busy a moment) does nothing, and the user clicks again."""
        card_path = (f"//div[contains(@class, 'tool-grid')]"
                     f"//button[.//h2[normalize-space()={xpath_literal(name)}]]")

        def sheet_shown(d) -> bool:
            # Shown, not merely in the page: a closed sheet stays until the page applies its removal.
            return any(e.is_displayed() and e.get_attribute("textContent").strip() == name
                       for e in d.find_elements(By.CSS_SELECTOR, "section.detail > h2"))

        def card_or_sheet(d):
            if sheet_shown(d):
                return "sheet"
            return next((e for e in d.find_elements(By.XPATH, card_path) if e.is_displayed() and e.is_enabled()),
                        None)

        deadline = time.monotonic() + timeout
        while True:
            card = self.wait_for(card_or_sheet, f"the card of {name!r}", max(1.0, deadline - time.monotonic()))
            if card == "sheet":
                return
            try:
                card.click()
            except (StaleElementReferenceException, WebDriverException):
                pass  # redrawn or covered meanwhile: look again
            try:
                self.wait_for(sheet_shown, f"the sheet of {name!r}", min(10.0, max(1.0, deadline - time.monotonic())))
                return
            except AssertionError:
                if time.monotonic() > deadline:
                    raise

    def click_button(self, label: str, within: str = "body", timeout: float = WAIT_TIMEOUT) -> None:
        self.button(label, within, True, timeout).click()

    def type_into(self, selector: str, text: str, clear: bool = True) -> WebElement:
        field = self.wait_css(selector)
        if clear:
            field.clear()
        field.send_keys(text)
        return field

    def script(self, source: str, *args) -> object:
        """Runs `source` (a function body; `arguments` holds args) in the page and returns its result."""
        return self.driver.execute_script(source, *args)

    # ---- pictures ------------------------------------------------------------------------------

    def screenshot(self, name: str) -> Path:
        """Writes build/e2e-screenshots/<name>.png (the window as the X server shows it) and returns its path."""
        folder = Path(setting("NEMBRA_E2E_SCREENSHOTS"))
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"{name}.png"
        path.unlink(missing_ok=True)
        # Let running animations and transitions settle, then take the X server's picture of the window, not
        # the driver's: a driver screenshot waits for the page's next rendering update, and under Xvfb that
        # can stall for good once a transition has run.
        self.wait_for(lambda d: d.execute_script(
            "return document.getAnimations().every(a => a.playState !== 'running' || "
            "(a.effect && a.effect.getTiming().iterations === Infinity));"), "animations to finish")
        x, y, w, h = self.driver.execute_script(
            "return [window.screenX, window.screenY, window.innerWidth, window.innerHeight];")
        grab = subprocess.run(["import", "-display", self._xvfb.display, "-window", "root", "-crop",
                               f"{w}x{h}+{x}+{y}", "+repage", str(path)], capture_output=True, timeout=60)
        if grab.returncode != 0 or not path.exists():
            raise AssertionError(f"no screenshot written to {path}: {grab.stderr.decode(errors='replace')}")
        return path


def storage_record(values: dict[str, object], revision: int = 1) -> str:
    """A tool's storage record as the program writes it: key number 1, each value's compact JSON as bytes,
    keys in byte order, and the checksum of [revision,values]."""
    entries = []
    for key in sorted(values):
        value = json.dumps(values[key], ensure_ascii=False, separators=(",", ":")).encode()
        entries.append(f"[1,{json.dumps(key)},[{','.join(str(b) for b in value)}]]")
    body = "[" + ",".join(entries) + "]"
    checksum = hashlib.sha256(f"[{revision},{body}]".encode()).hexdigest()
    return f'{{"format":1,"revision":{revision},"values":{body},"checksum":"{checksum}"}}'


def tool_processes(tool_id: str) -> list[int]:
    """Processes of this program started as `--tool <id>` (the tool's own window)."""
    app = os.path.realpath(os.environ["NEMBRA_E2E_APP"])
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
            exe = os.path.realpath(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe == app and [a.decode(errors="replace") for a in argv[1:3]] == ["--tool", tool_id]:
            found.append(int(entry))
    return found


class E2ETestCase(unittest.TestCase):
    """A test case whose failures also print the program's and the driver's logs."""

    def run_session(self, **kwargs) -> NembraSession:
        session = NembraSession(**kwargs)
        self.addCleanup(session.close)
        self._sessions = getattr(self, "_sessions", []) + [session]
        try:
            session.start()
        except BaseException:
            print(session.logs())
            raise
        return session

    def tearDown(self) -> None:
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not outcome.success
        if failed or os.environ.get("NEMBRA_E2E_VERBOSE") == "1":
            for s in getattr(self, "_sessions", []):
                print(s.logs())
        super().tearDown()
