"""Readable text in the light and the dark desktop theme: every visible text (field values and placeholders
included, disabled controls left out) has a contrast of at least 3:1 with what is painted behind it, on the six
tabs, an open sheet, each demo tool inline and each in its own window. The same walk checks two layouts: the
search field stays put when the featured tools change, and the update check button keeps clear of the card
below it. A screenshot of every screen checked, per theme."""

import shutil
import unittest
from pathlib import Path

from nembra_e2e import E2ETestCase, NembraSession
import test_store  # its Store class as a module member, so this module does not run the store's tests again

SLOW = 120
MINIMUM = 3.0
LOGOS = ".ai-mark"  # the assistant's mark, a glyph drawn as its logo
CONTRAST = (Path(__file__).parent / "text_contrast.js").read_text()
# The demo tools: id, name. Notes is installed at its older version, so the updates tab has a card.
TOOLS = [("calculatrice", "Calculatrice"), ("compteur-mots", "Compteur de mots"),
         ("formateur-texte", "Formateur de texte"), ("notes", "Notes"), ("empreinte-fichier", "Empreinte de fichier")]
OLDER = {"notes": "1.0.0"}
# Each tab's label, its screen name and an element that tells it is drawn.
TABS = [("Store", "store", ".content > .tool-grid .tool-card"),
        ("Bibliothèque", "library", ".content > .tool-grid .tool-card"),
        ("Mises à jour", "updates", ".content > section.tool-card"), ("Compte", "account", ".content > h1"),
        ("Nembra IA", "assistant", ".ai-view"), ("Workflows", "workflows", "#desktop-workflow-json")]
# A catalogue tool that is not installed: its sheet offers "Installer".
SHEET_TOOL = "Calculatrice de prix"

HEROES = "return document.querySelectorAll('.hero-tool').length;"
RECT = "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.top, r.bottom];"
CARD = ".content > .tool-grid .tool-card"
CARD_INDEX = f"""return [...document.querySelectorAll('{CARD}')]
                   .findIndex(c => c.querySelector('h2').textContent.trim() === arguments[0]);"""


def install_demo_tools(session: NembraSession) -> None:
    """Version folders as the store leaves them, from the devserver's signed packages."""
    for tool, _ in TOOLS:
        source = session.server.state / "packages" / tool
        version = OLDER.get(tool) or max((p.name for p in source.iterdir()),
                                         key=lambda v: tuple(int(n) for n in v.split(".")))
        target = session.data_dir / "installed" / tool / version
        target.mkdir(parents=True)
        shutil.copy(source / version / f"{tool}-{version}.tool", target / "package.tool")
        shutil.copy(source / version / f"{tool}-{version}.tool.json", target / "package.tool.json")


class Contrast(E2ETestCase):
    def check(self, app: NembraSession, screen: str, theme: str) -> None:
        app.screenshot(f"contrast-{screen}-{theme}")  # also lets entrance animations end
        result = app.script(CONTRAST, MINIMUM, LOGOS)
        with self.subTest(screen=screen, theme=theme):
            self.assertGreater(result["checked"], 0)
            self.assertEqual(result["found"], [], f"texts under {MINIMUM}:1 on {screen} ({theme})")

    def search(self, app: NembraSession, text: str) -> float:
        """Searches the catalogue; the search field's top once the answer is drawn."""
        app.type_into("form.search input[type=search]", text)
        app.click_button("Rechercher")
        test_store.Store.wait_answered(self, app, text)
        app.wait_css(".content > .tool-grid .tool-card", visible=False)
        return app.script(RECT, "form.search input")[0]

    def walk(self, theme: str) -> None:
        app = self.run_session(dark=theme == "dark", prepare=install_demo_tools)
        for label, screen, shown in TABS:
            app.click_button(label, within="nav")
            app.wait_css(shown, visible=False)
            if label == "Store":
                # Searches that feature other numbers of hero tools: the search field stays where it is.
                top = app.script(RECT, "form.search input")[0]
                heroes = {app.script(HEROES)}
                for text in ("prix", "mots", "Empreinte"):
                    self.assertEqual(self.search(app, text), top, text)
                    heroes.add(app.script(HEROES))
                self.assertGreater(len(heroes), 2, heroes)
                app.screenshot(f"contrast-store-search-{theme}")
                app.click_button("Réinitialiser")
                app.wait_no_text("Chargement…")
            if label == "Mises à jour":
                app.click_button("Rechercher les mises à jour", within=".content")
                app.wait_text("Mettre à jour", within=".content > article.tool-card")
                button = app.script(RECT, ".content > button")
                card = app.script(RECT, ".content > article.tool-card")
                self.assertGreaterEqual(card[0] - button[1], 8)
            self.check(app, f"tab-{screen}", theme)

        app.click_button("Store", within="nav")
        app.open_sheet(SHEET_TOOL)
        app.button("Installer", within="section.detail[role=dialog]")
        self.check(app, "sheet", theme)
        app.click_button("Fermer la fiche")
        app.wait_gone("section.detail")

        for tool, name in TOOLS:
            app.click_button("Bibliothèque", within="nav")
            app.wait_text(name, within=CARD)
            index = app.script(CARD_INDEX, name)
            app.click_button("Ouvrir", within=f"{CARD}:nth-child({index + 1})")
            app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)
            app.wait_css(".nembra-tool", timeout=SLOW)
            self.check(app, f"inline-{tool}", theme)
            app.click_button("Retour à la bibliothèque")
            app.wait_gone(".nembra-tool")

        for tool, _ in TOOLS:
            app.args = ["--tool", tool]
            app.restart_program()
            app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)
            app.wait_css(".tool-window .nembra-tool", timeout=SLOW)
            self.check(app, f"window-{tool}", theme)

    def test_light(self):
        self.walk("light")

    def test_dark(self):
        self.walk("dark")


if __name__ == "__main__":
    unittest.main()
