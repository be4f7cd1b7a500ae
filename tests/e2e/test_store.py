"""The store window's road of a user against the loopback catalogue: browse, filter and page; search, open a
sheet, install with the progress bar, use the tool inline, go back, open it in its own window, uninstall.
Screenshots of the store, the sheet and the library, light and dark."""

import json
import os
import signal
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from nembra_e2e import E2ETestCase, NembraSession, tool_processes, wait_until

TOOL_ID = "compteur-mots"
TOOL_NAME = "Compteur de mots"
# Generous: the install verifies the package and compiles its WebAssembly on a loaded machine.
SLOW = 120
# The package (about 15 KB) dripped over several seconds, so the download's progress stays on screen.
SLOW_DOWNLOAD = json.dumps({"path": "/api/v1/downloads/*", "drip": {"bytes": 512, "interval_ms": 300}})

# The numbers shown by the counter's stat cards, by card title.
STAT_CARDS = """
const out = {};
for (const card of document.querySelectorAll('.nembra-tool section.nembra-card')) {
  const title = card.querySelector('h2'), value = card.querySelector('p');
  if (title && value) out[title.textContent.trim()] = value.textContent.trim();
}
return out;
"""


# From now on, window.watched records whether the loader was ever in the page and whether the window was
# ever busy (its navigation greyed).
WATCH_LOADER_AND_BUSY = """
window.watched = {loader: false, busy: false};
const look = () => {
  if (document.querySelector('.n-loader')) window.watched.loader = true;
  if (document.querySelector('nav button[disabled]')) window.watched.busy = true;
};
new MutationObserver(look).observe(document.body, {childList: true, subtree: true, attributes: true});
"""

# From now on, window.loaderDrawn holds the highest opacity at which a frame drew the loader (the sampling
# stops once it was drawn whole).
WATCH_LOADER_DRAWN = """
window.loaderDrawn = 0;
const frame = () => {
  const loader = document.querySelector('.n-loader');
  if (loader) window.loaderDrawn = Math.max(window.loaderDrawn, parseFloat(getComputedStyle(loader).opacity));
  if (window.loaderDrawn < 0.99) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

CLICK_OPEN_THEN_STALL = """
const cards = document.querySelectorAll('.content > .tool-grid .tool-card button');
[...cards].find((b) => b.textContent.trim() === 'Ouvrir').click();
const end = performance.now() + 600;
while (performance.now() < end) {}
"""


def card_names(app: NembraSession) -> list[str]:
    # textContent, not .text: a card still fading in counts as hidden to the driver, whose .text is then "".
    return [e.get_attribute("textContent").strip()
            for e in app.driver.find_elements(By.CSS_SELECTOR, ".content > .tool-grid .tool-card h2")]


def tools_count(app: NembraSession) -> str:
    """The head's count ("24 outils"), or "" while no page is drawn."""
    heads = app.driver.find_elements(By.CSS_SELECTOR, ".content > .tools-head small")
    return heads[0].text if heads else ""


class Store(E2ETestCase):
    def search(self, app: NembraSession, text: str) -> None:
        app.type_into("form.search input[type=search]", text)
        app.click_button("Rechercher")

    def open_sheet(self, app: NembraSession, name: str) -> None:
        app.wait_for(lambda d: name in card_names(app), f"the card of {name!r}")
        app.open_sheet(name)
        app.wait_css("section.detail[role=dialog]")

    def install_from_sheet(self, app: NembraSession, watch_progress: bool = False) -> None:
        app.click_button("Installer", within="section.detail")
        app.wait_text("Installer cet outil", within="section.detail")  # the confirmation
        app.click_button("Installer cet outil", within="section.detail")
        if watch_progress:
            # The download is shown while it runs: a progress bar and its cancel button.
            app.wait_css("main progress", timeout=SLOW)
            app.button("Annuler le téléchargement", timeout=SLOW)
            app.wait_for(lambda d: app.script("const p = document.querySelector('main progress');"
                                              "return p ? p.value : 1;") > 0, "the download to progress")
        app.wait_text("Outil installé.", timeout=SLOW)

    def wait_answered(self, app: NembraSession, fragment: str) -> None:
        """Waits until the server got a catalogue search whose query holds `fragment` and its page is drawn
        (the window shows "Chargement…" from before it sends the request until the answer is drawn)."""
        def asked() -> bool:
            requests = app.server.request("GET", "/__admin/requests?path=/api/v1/tools")[1] or []
            return any(fragment in str(r.get("query")) for r in requests)
        wait_until(asked, 45, f"a catalogue search with {fragment}")
        app.wait_no_text("Chargement…")

    def test_browse_filter_and_page(self):
        app = self.run_session()
        app.wait_css(".tool-grid .tool-card")
        app.wait_for(lambda d: tools_count(app) == "24 outils", "the first page")
        app.click_button("Page suivante")
        app.wait_for(lambda d: tools_count(app) == "2 outils", "the second page")
        app.wait_gone("button.next")

        # A category: only its tools, sorted by name on demand.
        category = app.wait_css("select#category")
        wait_until(category.is_enabled, 45, "the category filter to be enabled")
        Select(category).select_by_visible_text("Calcul")
        self.wait_answered(app, "category=calculation")
        # The answer is drawn a moment after the server gave it.
        def category_labels(_):
            labels = [e.get_attribute("textContent").strip()
                      for e in app.driver.find_elements(By.CSS_SELECTOR, ".tool-grid .tool-card small.category")]
            return labels if labels and all(label.startswith("Calcul · v") for label in labels) else None
        app.wait_for(category_labels, "only the category's cards")
        Select(app.wait_css("select#sort")).select_by_value("name")
        self.wait_answered(app, "sort=name")

        def sorted_names(_):
            names = card_names(app)
            return names if len(names) > 1 and names == sorted(names, key=str.casefold) else None
        app.wait_for(sorted_names, "the cards sorted by name")

        # A search nothing matches, then the reset brings the whole first page back.
        self.search(app, "zzz-aucun-outil")
        app.wait_text("Aucun outil ne correspond à votre recherche.")
        app.click_button("Réinitialiser")
        app.wait_for(lambda d: tools_count(app) == "24 outils", "the whole catalogue again")
        self.assertEqual(Select(app.wait_css("select#category")).first_selected_option.text, "Toutes les catégories")

    def test_install_use_inline_and_in_a_window_then_uninstall(self):
        app = self.run_session(devserver_flags=["--rule", SLOW_DOWNLOAD])
        app.wait_css(".tool-grid .tool-card")
        app.screenshot("store-light")

        self.search(app, "mots")
        self.open_sheet(app, TOOL_NAME)
        app.wait_text("Ce que cet outil peut faire", within="section.detail")
        app.screenshot("detail-light")
        self.install_from_sheet(app, watch_progress=True)
        self.assertGreaterEqual(app.server.hits().get(f"GET /api/v1/downloads/{TOOL_ID}/1.0.0", 0), 1)

        # The sheet now knows the tool is installed.
        self.open_sheet(app, TOOL_NAME)
        self.assertFalse(app.button("Déjà installé", within="section.detail", enabled=False).is_enabled())
        app.click_button("Fermer la fiche")
        app.wait_gone("section.detail")

        app.click_button("Bibliothèque")
        app.wait_text("Votre bibliothèque")
        app.wait_text(TOOL_NAME, within=".content > .tool-grid .tool-card")
        app.screenshot("library-light")

        # Inline: the tool's own interface inside the store window, and it works. The loader covers the
        # window before it fades even when the page draws nothing until the tool has started (a loaded
        # machine's page can go that long without a frame): here it is kept busy 0.6 s after the click,
        # less than the loader's fade, after which the window stops drawing it.
        app.script(WATCH_LOADER_DRAWN)
        app.script(CLICK_OPEN_THEN_STALL)
        field = app.wait_css(".nembra-tool textarea", timeout=SLOW)
        app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)
        self.assertGreater(app.script("return window.loaderDrawn;"), 0.5, "the loader was never drawn")
        field.send_keys("Un deux trois. Quatre")
        app.wait_for(lambda d: app.script(STAT_CARDS).get("Mots") == "4", "the counter to count 4 words")
        app.screenshot("inline-light")
        app.click_button("Retour à la bibliothèque")
        app.wait_gone(".nembra-tool")
        app.wait_text("Votre bibliothèque")

        # In a window of its own: a second process that shows its window and records its handle.
        handle_file = app.data_dir / "sessions" / f"{TOOL_ID}.hwnd"
        store_handle = handle_file.read_text() if handle_file.exists() else None
        self.assertEqual(tool_processes(TOOL_ID), [])
        app.click_button("Ouvrir dans une fenêtre", within=".content > .tool-grid .tool-card")
        wait_until(lambda: tool_processes(TOOL_ID), 60, "a process of the tool's own window")
        wait_until(lambda: handle_file.exists() and handle_file.read_text() not in ("", store_handle), SLOW,
                   "the tool window to record its handle")
        self.assertEqual(len(app.driver.window_handles), 1)  # the store window stays the driver's only one
        app.wait_no_text("Ouverture de la fenêtre impossible.")
        # "Ouvrir" now raises that window and opens nothing here: the loader never shows, not even briefly.
        app.script(WATCH_LOADER_AND_BUSY)
        app.click_button("Ouvrir", within=".content > .tool-grid .tool-card")
        app.wait_for(lambda d: app.script("return window.watched.busy && !document.querySelector("
                                          "'nav button[disabled]');"), "the open job to run and end")
        self.assertFalse(app.script("return window.watched.loader;"), "the loader showed")
        self.assertIsNone(app.script("return document.querySelector('.nembra-tool');"))
        # The user closes that window (it holds the tool's session until then).
        for pid in tool_processes(TOOL_ID):
            os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not tool_processes(TOOL_ID), 60, "the tool's own window to close")

        # Uninstall, keeping nothing: the library is empty again.
        app.click_button("Désinstaller", within=".content > .tool-grid .tool-card")
        app.wait_text("Confirmer la désinstallation", within="section.detail")
        app.wait_css("section.detail input[type=checkbox]").click()
        app.click_button("Confirmer la désinstallation", within="section.detail")
        app.wait_text("Outil désinstallé ; les données de ce profil ont été effacées.", timeout=SLOW)
        app.wait_text("Votre bibliothèque est vide")

    def test_dark_store_detail_and_library(self):
        app = self.run_session(dark=True)
        app.wait_css(".tool-grid .tool-card")
        self.assertEqual(app.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), True)
        app.screenshot("store-dark")
        self.search(app, "mots")
        self.open_sheet(app, TOOL_NAME)
        app.screenshot("detail-dark")
        self.install_from_sheet(app)
        app.click_button("Bibliothèque")
        app.wait_text(TOOL_NAME, within=".content > .tool-grid .tool-card")
        app.screenshot("library-dark")


if __name__ == "__main__":
    unittest.main()
