"""Typing then clicking at once, as a quick user does, 30 times in a row: every key typed before the click reaches
what the click does. The calculator's first number before "× Multiplier", the store's search before "Rechercher",
the assistant's message before "Envoyer" (or Enter). Nothing here waits between the last key and the click; the
test only waits for what the click brought about. Keys are real X key presses (xdotool), 15 ms apart, as a quick typist's; the click
comes once the page shows the text (the driver's click does not queue behind X keys the window has not read).
RealKeysRightAfterStart clicks as real X input too, right after the last key, in freshly started windows.
ComposedKeys types French the ways it is typed (dead keys, the compose key, a preedit held over several
keys) and clicks at once, in the store's search and in a tool's field inline and in its own window;
ThroughIBus types the same through IBus, the input method of most desktops."""

import glob
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
import urllib.parse

from selenium.webdriver.common.keys import Keys

import test_assistant
import test_store  # its Store class as a module member, so this module does not run the store's tests again
from nembra_e2e import E2ETestCase, NembraSession, wait_until

REPEATS = 30
SLOW = 120  # installs verify and compile a package on a loaded machine
FIRST_NUMBER = ".nembra-tool input[aria-label='Premier nombre']"
SEARCH = "form.search input[type=search]"


def xdotool(app: NembraSession, *args: str) -> None:
    subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=app._xvfb.display), check=True, timeout=60)


def replace_text(app: NembraSession, field, text: str) -> None:
    """Selects the field's text and types `text` over it as a quick user does: real key presses on the X server,
    15 ms apart, so the program's draws for the first keys reach the page while the last ones are typed. Returns
    once the page shows the whole text; the program may not have seen the last keys yet."""
    field.click()
    xdotool(app, "key", "--clearmodifiers", "ctrl+a")
    xdotool(app, "type", "--delay", "15", text)
    app.wait_for(lambda d: field.get_attribute("value") == text, f"the field to show {text!r}")


class Typing(E2ETestCase):
    def install(self, app: NembraSession, name: str) -> None:
        test_assistant.Assistant.install(self, app, name)

    def test_the_calculator_multiplies_every_digit_typed_before_the_click(self):
        app = self.run_session()
        app.wait_css(".tool-grid .tool-card")
        self.install(app, "Calculatrice")
        app.click_button("Bibliothèque")
        app.click_button("Ouvrir", within=".content > .tool-grid .tool-card")
        field = app.wait_css(FIRST_NUMBER, timeout=SLOW)
        app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)
        for i in range(REPEATS):
            number = f"{i + 1}{i % 10}5"
            multiply = app.button("× Multiplier")
            replace_text(app, field, number)
            multiply.click()
            app.wait_text(f"{number} × 48 = ", within=".nembra-tool")
            self.assertEqual(field.get_attribute("value"), number, f"repeat {i + 1}: the field kept every key")
        app.screenshot("typing-calculator")

    def test_the_store_searches_for_every_letter_typed_before_the_click(self):
        app = self.run_session()
        app.wait_css(".tool-grid .tool-card")
        field = app.wait_css(SEARCH)
        for i in range(REPEATS):
            query = f"notes{i}urgent"
            search = app.button("Rechercher")  # enabled once the previous search has been answered
            replace_text(app, field, query)
            search.click()

            def asked(_) -> bool:
                requests = app.server.request("GET", "/__admin/requests?path=/api/v1/tools")[1] or []
                return any(f"q={query}" in str(r.get("query")) for r in requests)
            app.wait_for(asked, f"repeat {i + 1}: a search for {query!r}")
            requests = app.server.request("GET", "/__admin/requests?path=/api/v1/tools")[1]
            self.assertIn(f"q={query}", str(requests[-1].get("query")), f"repeat {i + 1}: the last search")
            self.assertEqual(field.get_attribute("value"), query)

    def test_the_assistant_sends_every_letter_typed_before_the_send(self):
        app, _ = test_assistant.Assistant.start(self, devserver_flags=("--ai-quota", str(REPEATS + 5)))
        test_assistant.Assistant.sign_in(self, app)
        test_assistant.Assistant.open_assistant(self, app)
        app.wait_css(test_assistant.CONSENT).click()
        composer = app.wait_css(test_assistant.COMPOSER)
        for i in range(REPEATS):
            message = f"bonjour, voici le message {i + 1} pour demain"
            app.wait_gone(".ai-typing")  # the previous reply is in: sending is possible again
            replace_text(app, composer, message)
            if i % 2:
                composer.send_keys(Keys.ENTER)
            else:
                app.click_button(test_assistant.SEND)  # enabled from the first key the host has seen
            app.wait_for(lambda d: len(test_assistant.Assistant.chat_requests(self, app)) == i + 1,
                         f"repeat {i + 1}: the chat request")
            sent = test_assistant.Assistant.chat_requests(self, app)[-1]["json"]["messages"][-1]
            self.assertEqual(sent, {"content": message, "role": "user"}, f"repeat {i + 1}")
        app.wait_gone(".ai-typing")
        app.wait_for(lambda d: composer.get_attribute("value") == "", "the last send to clear the field")


STARTS = 10
PRODUCT = re.compile(r"(?<!\d)(\d+) × 48 = ")


def type_and_click_at_once(app: NembraSession, field, text: str, button, busy_ms: int = 0) -> None:
    """Clicks into the field, selects its text and types `text` over it, then clicks the button, all as real X
    input in one xdotool run: key presses 15 ms apart and the click right after the last one, nothing waiting
    for the program in between. `busy_ms`: the page's script is kept busy that long from just before the
    first key."""
    window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Nembra",
                             "getwindowgeometry", "--shell"], env=dict(os.environ, DISPLAY=app._xvfb.display),
                            capture_output=True, text=True, check=True, timeout=60).stdout
    origin = dict(line.split("=", 1) for line in window.split() if "=" in line)

    def centre(element) -> list[str]:
        r = element.rect
        return [str(int(origin["X"]) + int(r["x"] + r["width"] / 2)),
                str(int(origin["Y"]) + int(r["y"] + r["height"] / 2))]
    at_field, at_button = centre(field), centre(button)  # asked of the page before it is busy
    if busy_ms:
        app.script(f"setTimeout(() => {{ const end = performance.now() + {busy_ms}; "
                   "while (performance.now() < end); }, 0);")
    xdotool(app, "mousemove", *at_field, "click", "1", "key", "--delay", "15", "ctrl+a", *text,
            "mousemove", *at_button, "click", "1")


class RealKeysRightAfterStart(E2ETestCase):
    """Real X keys at 15 ms a key, then a click at once, while a freshly started window is still busy with its
    first drawings: every key reaches what the click does and stays in the field, in ten fresh starts."""

    def test_the_store_searches_for_every_key(self):
        app = self.run_session()
        for start in range(STARTS):
            if start:
                app.restart_program()
            field = app.wait_css(SEARCH)
            search = app.button("Rechercher")  # enabled once the first catalogue page is in
            app.server.request("POST", "/__admin/reset")
            type_and_click_at_once(app, field, "notes", search)

            def searches(_) -> list[str]:
                requests = app.server.request("GET", "/__admin/requests?path=/api/v1/tools")[1] or []
                return [urllib.parse.parse_qs(r.get("query") or "").get("q", [""])[0] for r in requests
                        if "q=" in (r.get("query") or "")]
            self.assertEqual(app.wait_for(searches, f"start {start + 1}: the search"), ["notes"],
                             f"start {start + 1}: the search asked for")
            self.assertEqual(field.get_attribute("value"), "notes", f"start {start + 1}: the field")
        app.screenshot("typing-real-keys-store")

    def test_a_tool_multiplies_every_digit(self):
        app = self.run_session()
        test_store.Store.search(self, app, "Calculatrice")
        test_store.Store.open_sheet(self, app, "Calculatrice")
        test_store.Store.install_from_sheet(self, app)
        app.wait_text("Outil installé.", timeout=SLOW)
        app.args = ["--tool", "calculatrice"]
        for start in range(STARTS):
            app.restart_program()
            field = app.wait_css(FIRST_NUMBER, timeout=SLOW)
            multiply = app.button("× Multiplier", timeout=SLOW)
            number = f"{start + 1}0{start}5"
            type_and_click_at_once(app, field, number, multiply)
            product = app.wait_for(lambda d: PRODUCT.search(app.wait_css(".nembra-tool").text),
                                   f"start {start + 1}: a product", timeout=SLOW)
            self.assertEqual(product.group(1), number, f"start {start + 1}: the number multiplied")
            self.assertEqual(field.get_attribute("value"), number, f"start {start + 1}: the field")
        app.screenshot("typing-real-keys-tool")




# Keys as xdotool names them, on a US international keyboard with the compose key on the right Alt: the dead
# circumflex is Shift+6 and "asciicircum" AltGr+Shift+6; Ctrl+Shift+U starts a code point, held as a preedit
# until the space. (what, keys, the text they make)
COMPOSED = [
    ("a dead key and a letter", ["c", "r", "dead_circumflex", "e", "p", "e"], "crêpe"),
    ("a dead key and a capital, Shift pressed while composing", ["c", "r", "dead_circumflex", "shift+e", "p", "e"],
     "crÊpe"),
    ("a dead key and a space", ["a", "dead_circumflex", "space", "b"], "a^b"),
    ("a dead key and a letter it does not combine with", ["t", "dead_circumflex", "p"], "t^p"),
    ("a dead key, then the click", ["c", "r", "dead_circumflex"], "cr^"),
    ("the compose key", ["c", "r", "Multi_key", "asciicircum", "e", "p", "e"], "crêpe"),
    ("a preedit held over several keys", ["c", "r", "ctrl+shift+u", "e", "a", "space", "p", "e"], "crêpe"),
    ("plain keys", ["c", "r", "e", "p", "e"], "crepe"),
]
DEAD_KEY_WORD = COMPOSED[0]
TOOL_TEXT = ".nembra-tool textarea"
BOUND_REACHED = "waited the full catch-up bound"
BUSY_MS = 500  # the page's script busy while the keys and the click come; well under the catch-up bound


def french_keyboard(app: NembraSession) -> None:
    xdotool_env = dict(os.environ, DISPLAY=app._xvfb.display)
    subprocess.run(["setxkbmap", "-layout", "us", "-variant", "intl", "-option", "compose:ralt"], env=xdotool_env,
                   check=True, timeout=60)


def bound_reached(app: NembraSession) -> int:
    """How many times the program held input for the full catch-up bound (it says so on its output)."""
    return sum(p.read_text(errors="replace").count(BOUND_REACHED) for p in app.folder.glob("webdriver-*.log"))


def searches(app: NembraSession) -> list[str]:
    requests = app.server.request("GET", "/__admin/requests?path=/api/v1/tools")[1] or []
    return [urllib.parse.parse_qs(r.get("query") or "").get("q", [""])[0] for r in requests
            if "q=" in (r.get("query") or "")]


class ComposedKeys(E2ETestCase):
    """Each way of typing French, real X keys at 15 ms a key and a click at once: every key reaches what the
    click does, and nothing waits for the catch-up bound."""

    def search_once(self, app: NembraSession, keys: list[str], text: str, what: str, tag: str = "") -> float:
        """Types `tag` then `keys` over the search and clicks "Rechercher" at once; returns the seconds from
        the click to the search request. The store asks once for a query: `tag` keeps each one new."""
        keys, text = [*tag, *keys], tag + text
        field = app.wait_css(SEARCH)
        search = app.button("Rechercher")
        app.server.request("POST", "/__admin/reset")
        type_and_click_at_once(app, field, keys, search)
        clicked = time.monotonic()
        self.assertEqual(app.wait_for(lambda d: searches(app), f"{what}: the search"), [text], f"{what}: the search")
        sent = time.monotonic() - clicked
        self.assertEqual(field.get_attribute("value"), text, f"{what}: the field")
        return sent

    def test_the_store_searches_for_every_composed_word(self):
        app = self.run_session()
        french_keyboard(app)
        for i, (what, keys, text) in enumerate(COMPOSED):
            self.search_once(app, keys, text, what, tag=str(i))
        self.assertEqual(bound_reached(app), 0, "input held for the full catch-up bound")
        what, keys, text = DEAD_KEY_WORD
        for start in range(STARTS):
            app.restart_program()
            self.search_once(app, keys, text, f"start {start + 1}: {what}")
        self.assertEqual(bound_reached(app), 0, "input held for the full catch-up bound")

    def test_plain_typing_then_a_click_is_not_held(self):
        """The measure of plain typing: from the click to the search, with no wait for the bound. Printed."""
        app = self.run_session()
        french_keyboard(app)
        plain = [self.search_once(app, COMPOSED[-1][1], COMPOSED[-1][2], f"plain {i + 1}", tag=f"{i}")
                 for i in range(5)]
        dead = [self.search_once(app, DEAD_KEY_WORD[1], DEAD_KEY_WORD[2], f"dead key {i + 1}", tag=f"{i}")
                for i in range(5)]
        print(f"\nclick to search: plain typing {1000 * min(plain):.0f}-{1000 * max(plain):.0f} ms, "
              f"with a dead key {1000 * min(dead):.0f}-{1000 * max(dead):.0f} ms")
        self.assertEqual(bound_reached(app), 0, "input held for the full catch-up bound")

    def formats(self, app: NembraSession, start: str, cases: list = COMPOSED) -> None:
        """The formatter's text typed with each of `cases`, "Formater" clicked at once while the page is busy a
        moment, as a tool's work keeps it: the tool formats the whole text (it ends it with a line feed)."""
        for what, keys, text in cases:
            field = app.wait_css(TOOL_TEXT, timeout=SLOW)
            replace_text(app, field, "x")  # no line feed until the click formats; "Formater" waits for a text
            button = app.button("Formater", timeout=SLOW)
            type_and_click_at_once(app, field, keys, button, busy_ms=BUSY_MS)
            app.wait_for(lambda d: field.get_attribute("value").endswith("\n"), f"{start}, {what}: the formatting")
            self.assertEqual(field.get_attribute("value"), text + "\n", f"{start}, {what}: the text formatted")
        self.assertEqual(bound_reached(app), 0, f"{start}: input held for the full catch-up bound")

    def test_a_tool_formats_every_composed_word_inline_and_in_its_window(self):
        """Every way of typing inline and in the tool's window, then the dead-key word in ten fresh starts of
        the window: a click that overtakes a key does it most in a window just started and busy."""
        app = self.run_session()
        french_keyboard(app)
        test_store.Store.search(self, app, "Formateur de texte")
        test_store.Store.open_sheet(self, app, "Formateur de texte")
        test_store.Store.install_from_sheet(self, app)
        app.wait_text("Outil installé.", timeout=SLOW)
        app.click_button("Bibliothèque")
        app.click_button("Ouvrir", within=".content > .tool-grid .tool-card")
        app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)
        self.formats(app, "inline")
        app.args = ["--tool", "formateur-texte"]
        app.restart_program()
        self.formats(app, "in its window")
        for start in range(STARTS):
            app.restart_program()
            self.formats(app, f"start {start + 1} of its window", [DEAD_KEY_WORD])


IBUS_MODULE = glob.glob("/usr/lib/*/gtk-3.0/3.0.0/immodules/im-ibus.so")
# Where IBus makes other text of the keys than GTK's own input method: it drops a dead key still pending
# when the field loses the focus.
IBUS_TEXT = {"a dead key, then the click": "cr"}


@unittest.skipUnless(shutil.which("ibus-daemon") and IBUS_MODULE, "IBus is not installed (ibus, ibus-gtk3)")
class ThroughIBus(E2ETestCase):
    """French typed through IBus, as most desktops type: IBus takes each key press before the window sees
    it and answers later, handing back as a new event each key it leaves alone and committing what it
    composes on its own. Every key still reaches what the click does, and nothing waits for the bound."""

    def start(self) -> NembraSession:
        def ibus(app: NembraSession) -> None:
            log = open(app.folder / "ibus.log", "wb")
            self.ibus = subprocess.Popen(["ibus-daemon", "--replace", "--panel=disable"], env=app.env, stdout=log,
                                         stderr=log, start_new_session=True)
            self.addCleanup(lambda: (os.killpg(self.ibus.pid, signal.SIGKILL), self.ibus.wait(), log.close()))
            # Without its panel, IBus is given the engine a desktop sets for a US keyboard.
            wait_until(lambda: subprocess.run(["ibus", "engine", "xkb:us::eng"], env=app.env, capture_output=True,
                                              timeout=60).returncode == 0, 60, "IBus to answer")
        app = self.run_session(env={"GTK_IM_MODULE": "ibus"}, prepare=ibus)
        french_keyboard(app)
        return app

    def test_the_store_searches_for_every_composed_word(self):
        app = self.start()
        sent = {what: ComposedKeys.search_once(self, app, keys, IBUS_TEXT.get(what, text), what, tag=str(i))
                for i, (what, keys, text) in enumerate(COMPOSED)}
        print(f"\nthrough IBus, click to search: plain typing {1000 * sent['plain keys']:.0f} ms, "
              f"with a dead key {1000 * sent[DEAD_KEY_WORD[0]]:.0f} ms")
        self.assertEqual(bound_reached(app), 0, "input held for the full catch-up bound")

    def test_a_click_waits_for_the_keys_ibus_has_not_answered(self):
        """IBus stopped while the keys and the click are made (a busy desktop): the click waits for the
        keys IBus hands back once it runs again."""
        app = self.start()
        for i in range(3):
            text = f"{i}notes"
            field = app.wait_css(SEARCH)
            search = app.button("Rechercher")
            app.server.request("POST", "/__admin/reset")
            os.kill(self.ibus.pid, signal.SIGSTOP)
            try:
                type_and_click_at_once(app, field, text, search)
                app.script("return 0")  # the program has had its turn at the click
            finally:
                os.kill(self.ibus.pid, signal.SIGCONT)
            self.assertEqual(app.wait_for(lambda d: searches(app), f"{text}: the search"), [text],
                             f"{text}: the search")
            self.assertEqual(field.get_attribute("value"), text, f"{text}: the field")
        self.assertEqual(bound_reached(app), 0, "input held for the full catch-up bound")


if __name__ == "__main__":
    unittest.main()
