"""What users expect of the store window where nothing else says: the sheet and the confirmation are dialogs
(what is behind them takes no click, Escape closes them), an https link opens the system browser, every tab opens
at its top, and the layouts that were seen broken (the download block, the uninstall dialog, the text
formatter's checkboxes). Screenshots light and dark."""

import ctypes
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from nembra_e2e import E2ETestCase, NembraSession, tool_processes, wait_until

SLOW = 120
SLOW_DOWNLOAD = json.dumps({"path": "/api/v1/downloads/*", "drip": {"bytes": 512, "interval_ms": 300}})
SHEET = "section.detail[role=dialog]"

# Stands in for the system's URL opener: records the address it was given, one line per call.
RECORDING_OPENER = """#!/bin/sh
printf '%s\\n' "$@" >> "$0.calls"
"""

# The index of a grid card other than the named one whose centre shows in the window, or null.
VISIBLE_OTHER_CARD = """
const cards = [...document.querySelectorAll('.content > .tool-grid .tool-card')];
return cards.findIndex(c => {
  const r = c.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
  return !c.textContent.includes(arguments[0]) && x > 0 && y > 0 && x < innerWidth && y < innerHeight;
});
"""

# The vertical gap in pixels between the bottom of the first element and the top of the second.
GAP = """
const a = document.querySelector(arguments[0]), b = document.querySelector(arguments[1]);
if (!a || !b) return null;
return b.getBoundingClientRect().top - a.getBoundingClientRect().bottom;
"""

# For each checkbox of the tool: [its label's text, the horizontal gap to its label, whether both share a line].
CHECKBOXES = """
return [...document.querySelectorAll('.nembra-tool .nembra-field input[type=checkbox]')].map(box => {
  const label = document.querySelector(`label[for="${box.id}"]`);
  const b = box.getBoundingClientRect(), l = label.getBoundingClientRect();
  const gap = Math.max(l.left - b.right, b.left - l.right);
  const sameLine = b.top < l.bottom && l.top < b.bottom;
  return [label.textContent, Math.round(gap), sameLine];
});
"""


def ask_to_close(display: str, window: int) -> None:
    """What a window manager's close button sends the window: WM_DELETE_WINDOW in a WM_PROTOCOLS message."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError(f"cannot open display {display}")
    try:
        event = ClientMessage(type=33, window=window, format=32,
                              message_type=x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0))
        event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def running(pid: int) -> bool:
    """The process exists and has not ended (an ended child its parent has not reaped yet is a zombie)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def opener_bin(test: unittest.TestCase) -> Path:
    folder = Path(tempfile.mkdtemp(prefix="nembra-opener-"))
    test.addCleanup(shutil.rmtree, folder, True)
    opener = folder / "xdg-open"
    opener.write_text(RECORDING_OPENER)
    opener.chmod(opener.stat().st_mode | stat.S_IXUSR)
    return folder


class WindowRules(E2ETestCase):
    def search(self, app: NembraSession, text: str) -> None:
        app.type_into("form.search input[type=search]", text)
        app.click_button("Rechercher")
        app.wait_no_text("Chargement…")

    def sheet_title(self, app: NembraSession) -> str:
        return app.wait_css(f"{SHEET} h2").text

    def press_escape(self, app: NembraSession) -> None:
        ActionChains(app.driver).send_keys(Keys.ESCAPE).perform()

    def test_sheet_and_confirmation_are_dialogs(self):
        app = self.run_session()
        app.wait_css(".tool-grid .tool-card")
        first = app.wait_css(".content > .tool-grid .tool-card h2").get_attribute("textContent").strip()
        app.open_sheet(first)
        self.assertEqual(self.sheet_title(app), first)
        app.screenshot("sheet-modal-light")
        # A click where another tool's card shows beside the sheet reaches nothing behind it.
        other = app.script(VISIBLE_OTHER_CARD, first)
        self.assertGreaterEqual(other, 0)
        other_card = app.driver.find_elements(By.CSS_SELECTOR, ".content > .tool-grid .tool-card")[other]
        x, y = app.script("const r = arguments[0].getBoundingClientRect();"
                          "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", other_card)
        click = ActionBuilder(app.driver)
        click.pointer_action.move_to_location(x, y).click()
        click.perform()
        self.assertEqual(self.sheet_title(app), first)
        sheets = {k.split("/")[4].split("?")[0] for k in app.server.hits() if k.startswith("GET /api/v1/tools/")}
        self.assertEqual(len(sheets), 1, sheets)  # only the first tool's sheet was ever fetched
        # Escape closes the sheet like "Fermer la fiche" (the focus stays in the sheet after that click).
        self.press_escape(app)
        app.wait_gone(SHEET)

        # The confirmation too: Escape cancels it and installs nothing.
        app.open_sheet(first)
        app.wait_for(lambda d: app.script(f"return document.activeElement.matches('{SHEET}');"),
                     "the sheet to take the focus when it opens")
        self.press_escape(app)
        app.wait_gone(SHEET)
        app.open_sheet(first)
        app.click_button("Installer", within=SHEET)
        app.wait_text("Installer cet outil", within=SHEET)
        app.wait_for(lambda d: app.script(f"return document.activeElement.matches('{SHEET}');"),
                     "the confirmation to take the focus")
        self.press_escape(app)
        app.wait_gone(SHEET)
        self.assertFalse([k for k in app.server.hits() if k.startswith("GET /api/v1/downloads/")])

    def test_the_download_link_opens_the_system_browser(self):
        bin_dir = opener_bin(self)
        app = self.run_session(env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
        app.server.request("POST", "/__admin/runtime", {"desktop_version": "1.0.4"})
        app.click_button("Mises à jour")
        app.click_button("Vérifier la version de Nembra")
        link = app.wait_css("a[href^='https://']")
        href = link.get_attribute("href")
        self.assertTrue(href.endswith("/nembra-desktop-1.0.4-linux-x64.tar.gz"), href)
        self.assertEqual(link.text, "Télécharger cette version")
        app.screenshot("runtime-update-light")
        link.click()
        calls = bin_dir / "xdg-open.calls"
        wait_until(calls.exists, 60, "the system opener to be called")
        self.assertEqual(calls.read_text(), href + "\n")
        # The page itself stays where it was.
        app.wait_text("Télécharger cette version")
        self.assertEqual(app.script("return location.href;"), "app://nembra/")

    def test_layouts_seen_broken_light(self):
        self.check_layouts("light")

    def test_layouts_seen_broken_dark(self):
        self.check_layouts("dark")

    def test_closing_a_tool_window_while_its_file_chooser_is_open_ends_the_program(self):
        app = self.run_session()
        app.wait_css(".tool-grid .tool-card")
        self.search(app, "Empreinte de fichier")
        app.open_sheet("Empreinte de fichier")
        app.wait_css(SHEET)
        app.click_button("Installer", within=SHEET)
        app.click_button("Installer cet outil", within=SHEET)
        app.wait_text("Outil installé.", timeout=SLOW)
        app.args = ["--tool", "empreinte-fichier"]
        app.restart_program()
        app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)
        display = dict(os.environ, DISPLAY=app._xvfb.display)

        def windows() -> set[str]:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""], env=display,
                                   capture_output=True, text=True, timeout=60)
            return set(found.stdout.split())

        before = windows()
        tool_window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Empreinte de fichier"],
                                     env=display, capture_output=True, text=True, timeout=60).stdout.split()
        self.assertEqual(len(tool_window), 1, "the tool window, found by its title")
        app.click_button("Choisir un fichier")
        app.click_button("Autoriser une fois")
        wait_until(lambda: windows() - before, SLOW, "the file chooser to open")
        app.screenshot("tool-window-file-chooser")
        pids = app.program_pids()
        self.assertTrue(pids)
        ask_to_close(app._xvfb.display, int(tool_window[0]))
        wait_until(lambda: not any(running(pid) for pid in pids), 60, "the program to end once its window was closed")

    def check_shortcut(self, app: NembraSession) -> None:
        """The desktop shortcut of this developer build, launched as a desktop would launch it with none of
        the program's settings around, opens the tool in a window of its own."""
        handle = app.data_dir / "sessions" / "formateur-texte.hwnd"
        store_handle = handle.read_text() if handle.exists() else None
        app.click_button("Raccourci sur le bureau", within=".content > .tool-grid .tool-card")
        app.wait_text("Raccourci ajouté au bureau.")
        entry = app.home / "Bureau" / "Formateur de texte.desktop"
        plain = {k: v for k, v in app.env.items() if not k.startswith("NEMBRA_")}
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in tool_processes("formateur-texte")])
        subprocess.run(["gio", "launch", str(entry)], env=plain, check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: handle.exists() and handle.read_text() not in ("", store_handle), SLOW,
                   "the shortcut's tool window to open the tool and record its handle")
        for pid in tool_processes("formateur-texte"):
            os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not tool_processes("formateur-texte"), 60, "the tool's own window to close")

    def check_layouts(self, theme: str):
        app = self.run_session(dark=theme == "dark", devserver_flags=["--rule", SLOW_DOWNLOAD])
        app.wait_css(".tool-grid .tool-card")
        self.search(app, "Formateur de texte")
        app.open_sheet("Formateur de texte")
        app.wait_css(SHEET)
        app.screenshot(f"sheet-{theme}")
        app.click_button("Installer", within=SHEET)
        app.click_button("Installer cet outil", within=SHEET)
        # The download block keeps clear of the hero card below it.
        app.button("Annuler le téléchargement", timeout=SLOW)
        app.screenshot(f"download-progress-{theme}")
        gap = app.script(GAP, ".content > button", ".store-hero")
        self.assertIsNotNone(gap)
        self.assertGreaterEqual(gap, 16)
        app.wait_text("Outil installé.", timeout=SLOW)

        # A tab opens at its top even when the previous one was scrolled down.
        app.click_button("Réinitialiser")
        app.wait_no_text("Chargement…")
        app.wait_for(lambda d: app.script("const panel = document.querySelector('main.main-panel');"
                                          "panel.scrollTop = 1e6; return panel.scrollTop;") > 0,
                     "the catalogue to scroll the panel down")
        app.click_button("Bibliothèque")
        title = app.wait_text("Votre bibliothèque")
        self.assertEqual(app.script("return document.querySelector('main.main-panel').scrollTop;"), 0)
        self.assertGreaterEqual(app.script("return arguments[0].getBoundingClientRect().top;", title), 0)
        app.screenshot(f"library-top-{theme}")

        # The text formatter's checkboxes sit beside their labels.
        app.click_button("Ouvrir", within=".content > .tool-grid .tool-card")
        app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)
        app.wait_css(".nembra-tool input[type=checkbox]", timeout=SLOW)
        boxes = app.script(CHECKBOXES)
        self.assertEqual(len(boxes), 5, boxes)
        for label, gap, same_line in boxes:
            self.assertTrue(same_line, label)
            self.assertLessEqual(gap, 16, label)
        app.screenshot(f"formatter-checkboxes-{theme}")
        app.click_button("Retour à la bibliothèque")
        if theme == "light":
            self.check_shortcut(app)

        # The uninstall dialog: "Annuler" under the data choice, not on its line.
        app.click_button("Désinstaller", within=".content > .tool-grid .tool-card")
        app.wait_text("Confirmer la désinstallation", within=SHEET)
        self.assertGreaterEqual(app.script(GAP, f"{SHEET} label", f"{SHEET} button"), 0)
        app.screenshot(f"uninstall-dialog-{theme}")
        app.click_button("Annuler", within=SHEET)
        app.wait_gone(SHEET)


if __name__ == "__main__":
    unittest.main()
