"""Typing then clicking at once, as a quick user does, 30 times in a row: every key typed before the click reaches
what the click does. The calculator's first number before "× Multiplier", the store's search before "Rechercher",
the assistant's message before "Envoyer" (or Enter). Nothing here waits between the last key and the click; the
test only waits for what the click brought about. Keys are real X key presses (xdotool), 15 ms apart, as a quick typist's; the click
comes once the page shows the text (the driver's click does not queue behind X keys the window has not read).
RealKeysRightAfterStart clicks as real X input too, right after the last key, in freshly started windows."""

import os
import re
import subprocess
import unittest
import urllib.parse

from selenium.webdriver.common.keys import Keys

import test_assistant
import test_store  # its Store class as a module member, so this module does not run the store's tests again
from nembra_e2e import E2ETestCase, NembraSession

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


def type_and_click_at_once(app: NembraSession, field, text: str, button) -> None:
    """Clicks into the field, selects its text and types `text` over it, then clicks the button, all as real X
    input in one xdotool run: key presses 15 ms apart and the click right after the last one, nothing waiting
    for the program in between."""
    window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Nembra",
                             "getwindowgeometry", "--shell"], env=dict(os.environ, DISPLAY=app._xvfb.display),
                            capture_output=True, text=True, check=True, timeout=60).stdout
    origin = dict(line.split("=", 1) for line in window.split() if "=" in line)

    def centre(element) -> list[str]:
        r = element.rect
        return [str(int(origin["X"]) + int(r["x"] + r["width"] / 2)),
                str(int(origin["Y"]) + int(r["y"] + r["height"] / 2))]
    xdotool(app, "mousemove", *centre(field), "click", "1", "key", "--delay", "15", "ctrl+a", *text,
            "mousemove", *centre(button), "click", "1")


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


if __name__ == "__main__":
    unittest.main()
