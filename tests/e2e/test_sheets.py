"""Sheets hold the window: while a tool's sheet or a confirmation is open, the keyboard and the pointer reach
nothing behind it (Tab and Shift+Tab cycle inside, Enter cannot open another sheet, no card lifts under the
pointer), and closing it gives the focus back to the control that opened it. Keys are real X key presses
(xdotool) as well as the driver's. The outcome of an install started from a card far down the catalogue, and
its download progress, show without scrolling, and so does the message of a sheet or a next page that did not
load. Screenshots light and dark."""

import json
import os
import subprocess
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from nembra_e2e import E2ETestCase, NembraSession

SLOW = 120  # installs verify and compile a package on a loaded machine
SLOW_DOWNLOAD = json.dumps({"path": "/api/v1/downloads/*", "drip": {"bytes": 512, "interval_ms": 300}})
SHEET = "section.detail[role=dialog]"
CARDS = ".content > .tool-grid .tool-card"

# Where the focus is: inside the open dialog or not, and the focused element's text (its own label for a
# checkbox: the text of the label around it).
FOCUS = """
const a = document.activeElement;
if (!a || a === document.body) return null;
const inside = a.closest('[aria-modal="true"]') !== null;
const text = (a.type === 'checkbox' && a.parentElement ? a.parentElement : a).textContent.trim();
return [inside, a === a.closest('[aria-modal="true"]') ? 'dialog' : text];
"""

# The centre of an element in X screen coordinates (the window's page starts at its top left corner).
SCREEN_CENTRE = """
const r = arguments[0].getBoundingClientRect();
return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];
"""

# Whether the element lies wholly inside the scrolling panel's visible part, as the user sees it.
IN_VIEW = """
const r = arguments[0].getBoundingClientRect();
const p = document.querySelector('main.main-panel').getBoundingClientRect();
return r.height > 0 && r.top >= p.top && r.bottom <= Math.min(p.bottom, window.innerHeight);
"""

# Whether the store view's own message (a sheet or a page that did not load) is shown in the panel's view.
MESSAGE_IN_VIEW = "const m = document.querySelector('.content > p.message'); if (!m) return false;\n" + \
    IN_VIEW.replace("arguments[0]", "m")

# Whether a card is lifted or its tile turned, as the pointer resting on it does.
LIFTED = """
const tile = arguments[0].querySelector('.card-top > span');
return getComputedStyle(arguments[0]).transform !== 'none' || getComputedStyle(tile).transform !== 'none';
"""

# Counts what the page sees of the pointer (inert elements take no events: their window does).
COUNT_POINTER = """
window.nembraPointer = {mousemove: 0, mouseup: 0};
for (const type of Object.keys(window.nembraPointer)) addEventListener(type, () => window.nembraPointer[type]++, true);
"""


class Sheets(E2ETestCase):
    def xdotool(self, app: NembraSession, *args: str) -> None:
        subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=app._xvfb.display), check=True, timeout=60)

    def focus(self, app: NembraSession):
        return app.script(FOCUS)

    def wait_focus(self, app: NembraSession, expected, what: str) -> None:
        app.wait_for(lambda d: self.focus(app) == expected, f"{what}: the focus on {expected!r}, not {self.focus(app)!r}")

    def wait_focus_on(self, app: NembraSession, element, what: str) -> None:
        app.wait_for(lambda d: app.script("return document.activeElement === arguments[0];", element), what)

    def check_cycle(self, app: NembraSession, controls: list[str], what: str) -> None:
        """From the dialog itself, Tab walks its controls in order and wraps from the last to the first, and
        Shift+Tab walks back and wraps from the first to the last: real X keys, then the driver's."""
        self.wait_focus(app, [True, "dialog"], f"{what}: the dialog takes the focus when it opens")
        n = len(controls)
        for step in range(n + 2):
            self.xdotool(app, "key", "--clearmodifiers", "Tab")
            self.wait_focus(app, [True, controls[step % n]], f"{what}, X Tab {step + 1}")
        at = (n + 1) % n
        for step in range(n + 1):
            self.xdotool(app, "key", "--clearmodifiers", "shift+Tab")
            at = (at - 1) % n
            self.wait_focus(app, [True, controls[at]], f"{what}, X Shift+Tab {step + 1}")
        for step in range(n + 1):
            ActionChains(app.driver).send_keys(Keys.TAB).perform()
            at = (at + 1) % n
            self.wait_focus(app, [True, controls[at]], f"{what}, driver Tab {step + 1}")
        for step in range(n + 1):
            ActionChains(app.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
            at = (at - 1) % n
            self.wait_focus(app, [True, controls[at]], f"{what}, driver Shift+Tab {step + 1}")

    def pointer(self, app: NembraSession, type: str) -> int:
        return app.script(f"return window.nembraPointer.{type};")

    def sheet_fetches(self, app: NembraSession) -> set[str]:
        return {k.split("/")[4].split("?")[0] for k in app.server.hits() if k.startswith("GET /api/v1/tools/")}

    def test_a_sheet_holds_the_keyboard_and_the_pointer(self):
        app = self.run_session()
        app.wait_css(CARDS)
        app.script(COUNT_POINTER)
        card = app.driver.find_elements(By.CSS_SELECTOR, CARDS)[1]
        name = card.find_element(By.CSS_SELECTOR, "h2").get_attribute("textContent").strip()
        x, y = app.script(SCREEN_CENTRE, card)
        # The real pointer lifts the card it rests on...
        self.xdotool(app, "mousemove", str(x), str(y))
        app.wait_for(lambda d: card.is_enabled() and app.script(LIFTED, card), "the card to lift")
        # ...and opens its sheet with a real click (again if it landed while a redraw greyed the cards).
        for attempt in range(5):
            self.xdotool(app, "click", "1")
            try:
                app.wait_text(name, within=SHEET, timeout=15)
                break
            except AssertionError:
                if attempt == 4:
                    raise
        # Under the sheet the card settles back although the pointer has not moved, and stays so when it moves.
        app.wait_for(lambda d: not app.script(LIFTED, card), "the card under the sheet to settle back")
        moves = self.pointer(app, "mousemove")
        self.xdotool(app, "mousemove", str(x + 6), str(y + 3))
        app.wait_for(lambda d: self.pointer(app, "mousemove") > moves, "the page to see the pointer move")
        self.assertFalse(app.script("return arguments[0].matches(':hover');", card))
        self.assertFalse(app.script(LIFTED, card))
        app.screenshot("sheet-holds-light")

        self.check_cycle(app, ["Installer", "Fermer la fiche"], "sheet")
        # Nothing behind takes the focus, so Enter has nothing behind to open: the sheet stays that tool's.
        app.script(f"document.querySelector('{SHEET}').focus(); document.querySelector('.hero-tool').focus();")
        self.assertEqual(self.focus(app), [True, "dialog"])
        self.xdotool(app, "key", "--clearmodifiers", "Return")
        # A real click behind it reaches nothing either, and leaves the focus in the sheet.
        clicks = self.pointer(app, "mouseup")
        self.xdotool(app, "mousemove", *map(str, app.script(SCREEN_CENTRE, app.wait_css(".hero-tool"))), "click", "1")
        app.wait_for(lambda d: self.pointer(app, "mouseup") > clicks, "the page to see the click")
        self.assertEqual(self.focus(app), [True, "dialog"])
        self.assertEqual(app.wait_css(f"{SHEET} h2").text, name)

        # Escape (a real key) closes it and the card that opened it has the focus again.
        self.xdotool(app, "key", "--clearmodifiers", "Escape")
        app.wait_gone(SHEET)
        self.wait_focus_on(app, card, "the focus back on the card after Escape")
        # The card opens it again from the keyboard; "Fermer la fiche" closes it and gives the focus back.
        self.xdotool(app, "key", "--clearmodifiers", "Return")
        app.wait_text(name, within=SHEET)
        app.click_button("Fermer la fiche", within=SHEET)
        app.wait_gone(SHEET)
        self.wait_focus_on(app, card, "the focus back on the card after 'Fermer la fiche'")
        self.assertEqual(len(self.sheet_fetches(app)), 1, "only that tool's sheet was ever fetched")

    def test_a_failure_asked_for_far_down_shows_its_message_in_view(self):
        app = self.run_session()
        app.wait_css(CARDS)
        app.wait_no_text("Chargement…")
        cases = [  # what fails, the route that fails once, what the user clicks far down the catalogue
            ("a sheet", "/api/v1/tools/*", lambda: app.driver.find_elements(By.CSS_SELECTOR, CARDS)[-1]),
            ("the next page", "/api/v1/tools", lambda: app.button("Page suivante")),
        ]
        for what, route, control in cases:
            with self.subTest(what):
                app.server.request("POST", "/__admin/rules", {"path": route, "status": 503, "times": 1})
                target = control()
                app.script("arguments[0].scrollIntoView({block: 'end'});", target)
                self.assertGreater(app.script("return document.querySelector('main.main-panel').scrollTop;"), 200)
                self.assertFalse(app.script(MESSAGE_IN_VIEW))
                target.click()
                app.wait_for(lambda d: app.script(MESSAGE_IN_VIEW), f"{what}: the message in view")
                app.screenshot("failure-far-down-in-view-" + what.split()[-1])
                app.wait_no_text("Chargement…")

    def test_an_install_far_down_shows_its_progress_and_outcome_and_the_confirmations_hold(self):
        app = self.run_session(dark=True, devserver_flags=["--rule", SLOW_DOWNLOAD])
        app.wait_css(CARDS)
        app.wait_no_text("Chargement…")
        name = "Formateur de texte"
        card = app.driver.find_element(By.XPATH, f"//div[contains(@class, 'tool-grid')]//button[.//h2='{name}']")
        # Scrolled down to the card: the top of the content area is out of sight.
        app.script("arguments[0].scrollIntoView({block: 'start'});", card)
        self.assertGreater(app.script("return document.querySelector('main.main-panel').scrollTop;"), 200)
        app.open_sheet(name)
        app.screenshot("sheet-holds-dark")
        app.click_button("Installer", within=SHEET)
        app.wait_text("Installer cet outil", within=SHEET)
        self.check_cycle(app, ["Annuler", "Installer cet outil"], "install confirmation")
        app.click_button("Installer cet outil", within=SHEET)
        app.wait_gone(SHEET)

        # The download's progress and then the outcome show where the user is looking: in the window.
        app.button("Annuler le téléchargement", timeout=SLOW)
        for selector in (".content > p[role=status]", ".content > progress", ".content > progress + button"):
            element = app.wait_css(selector)
            app.wait_for(lambda d: app.script(IN_VIEW, element), f"{selector} in view")
        app.screenshot("install-progress-in-view-dark")
        outcome = app.wait_text("Outil installé.", timeout=SLOW, within=".content")
        self.assertEqual(outcome.get_attribute("class"), "message")
        app.wait_for(lambda d: app.script(IN_VIEW, outcome), "the outcome in view")
        # Once the window is no longer busy the card that started it all has the focus again.
        self.wait_focus_on(app, card, "the focus back on the card once the install is done")
        app.screenshot("install-outcome-in-view-dark")

        # The uninstall confirmation holds the keyboard too, and gives the focus back to its button.
        app.click_button("Bibliothèque")
        uninstall = app.button("Désinstaller", within=".content > .tool-grid .tool-card")
        uninstall.click()
        app.wait_text("Confirmer la désinstallation", within=SHEET)
        app.screenshot("uninstall-holds-dark")
        self.check_cycle(app, ["Effacer aussi les données de cet outil pour ce profil", "Annuler",
                               "Confirmer la désinstallation"], "uninstall confirmation")
        self.xdotool(app, "key", "--clearmodifiers", "Escape")
        app.wait_gone(SHEET)
        self.wait_focus_on(app, uninstall, "the focus back on 'Désinstaller' after Escape")
        self.xdotool(app, "key", "--clearmodifiers", "Return")
        app.wait_text("Confirmer la désinstallation", within=SHEET)
        app.click_button("Annuler", within=SHEET)
        app.wait_gone(SHEET)
        self.wait_focus_on(app, uninstall, "the focus back on 'Désinstaller' after 'Annuler'")


if __name__ == "__main__":
    unittest.main()
