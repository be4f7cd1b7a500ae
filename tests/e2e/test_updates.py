"""A tool updated from the loopback catalogue through the store's Updates tab, on the real window: the
notes tool, its note written in 1.0.0, updated to 1.1.0 (its start check passes: it reads its storage on
first use, not while it starts), then opened again with its note intact, which confirms the update; a
workflow on the updated tool then runs."""

import json
import shutil
import unittest

from selenium.webdriver.common.by import By

from nembra_e2e import E2ETestCase, NembraSession

SLOW = 120
TOOL = ".nembra-tool"
NOTE = "Acheter du pain et des œufs"
APPROVAL = "J’ai vérifié les étapes et leurs paramètres et j’approuve leur exécution locale."
STATUS = ".content > textarea ~ p[role='status']"
PREVIEW = {
    "workflow_version": "1.0",
    "id": "apercu-note",
    "name": "Aperçu d’une note",
    "nodes": [{"id": "apercu", "action_ref": "notes.preview",
               "input_bindings": {"/text": {"value": "Courses\nPain et lait"}}, "requires_confirmation": False}],
    "edges": [],
}


def install_folder(session: NembraSession, tool: str, version: str) -> None:
    """A version folder as the store leaves it, from the devserver's signed package."""
    source = session.server.state / "packages" / tool / version
    target = session.data_dir / "installed" / tool / version
    target.mkdir(parents=True)
    shutil.copy(source / f"{tool}-{version}.tool", target / "package.tool")
    shutil.copy(source / f"{tool}-{version}.tool.json", target / "package.tool.json")


class Updates(E2ETestCase):
    def index(self, app: NembraSession) -> dict:
        return json.loads((app.data_dir / "library.json").read_text())["tools"]

    def open_notes(self, app: NembraSession, version: str) -> None:
        app.click_button("Bibliothèque")
        app.wait_text("Votre bibliothèque")
        app.wait_text("Version " + version, within=".content > .tool-grid .tool-card")
        app.click_button("Ouvrir", within=".content > .tool-grid .tool-card")
        app.wait_css(f"{TOOL} textarea", timeout=SLOW)
        app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)

    def allow_once(self, app: NembraSession, permission: str) -> None:
        """Answers the tool session's consent question for `permission`."""
        app.wait_text("Demande d’autorisation", timeout=SLOW)
        app.wait_text(permission)
        app.click_button("Autoriser une fois")
        app.wait_no_text("Demande d’autorisation")

    def note(self, app: NembraSession) -> str:
        return app.wait_css(f"{TOOL} textarea").get_property("value")

    def test_notes_keeps_its_note_through_an_update(self):
        app = self.run_session(prepare=lambda session: install_folder(session, "notes", "1.0.0"))

        # 1.0.0: nothing is read until the user opens the note; then it is written and saved.
        self.open_notes(app, "1.0.0")
        app.wait_text("Choisissez un carnet ou ouvrez la note.", within=TOOL)
        app.click_button("Ouvrir la note", within=TOOL)
        self.allow_once(app, "storage.read")
        app.wait_text("Note vide : écrivez puis enregistrez.", within=TOOL, timeout=SLOW)
        app.type_into(f"{TOOL} textarea", NOTE)
        app.wait_for(lambda d: self.note(app) == NOTE, "the note to be typed")
        app.click_button("Enregistrer", within=TOOL)
        self.allow_once(app, "storage.write")
        app.wait_text("Note enregistrée sur cet ordinateur.", within=TOOL, timeout=SLOW)
        app.screenshot("update-notes-written")
        app.click_button("Retour à la bibliothèque")
        app.wait_gone(TOOL)

        # The update, found and applied from the Updates tab.
        app.click_button("Mises à jour")
        app.click_button("Rechercher les mises à jour")
        app.click_button("Mettre à jour", timeout=SLOW)
        app.wait_text("Confirmer la mise à jour", within="section.detail")
        app.screenshot("update-notes-confirm")
        app.click_button("Confirmer la mise à jour", within="section.detail")
        app.wait_text("Mise à jour installée. Ouvrez l’outil pour valider son démarrage.", timeout=SLOW)
        app.wait_no_text("Cette version demande une migration")
        app.screenshot("update-notes-applied")
        entry = self.index(app)["notes"]
        self.assertEqual(entry["current"], "1.1.0")
        self.assertEqual(entry["pending"]["candidate"], "1.1.0")

        # 1.1.0 opens with the note written in 1.0.0; its first start confirms the update.
        self.open_notes(app, "1.1.0")
        app.click_button("Ouvrir la note", within=TOOL)
        self.allow_once(app, "storage.read")
        app.wait_text("Note chargée.", within=TOOL, timeout=SLOW)
        self.assertEqual(self.note(app), NOTE)
        app.screenshot("update-notes-reopened")
        app.wait_for(lambda d: self.index(app)["notes"]["pending"] is None, "the update to be confirmed", SLOW)
        self.assertEqual(sorted(self.index(app)["notes"]["versions"]), ["1.0.0", "1.1.0"])
        self.assertEqual(list((app.data_dir / "rollback").iterdir()), [])

        # A workflow on the updated tool is not refused as a stale version.
        app.click_button("Retour à la bibliothèque")
        app.wait_gone(TOOL)
        app.click_button("Workflows")
        app.wait_text("Vos workflows")
        app.type_into("#desktop-workflow-json", json.dumps(PREVIEW, ensure_ascii=False))
        app.wait_for(lambda d: next((e for e in d.find_elements(
            By.XPATH, f"//label[contains(normalize-space(.), '{APPROVAL}')]/input[@type='checkbox']")
            if e.is_enabled() and not e.is_selected()), None), "the approval checkbox, unticked").click()
        app.click_button("Exécuter le parcours")
        app.wait_for(lambda d: d.find_element(By.CSS_SELECTOR, STATUS).text == "État : Completed",
                     "the run to complete", SLOW)
        self.assertEqual(json.loads(app.wait_css("pre").text)["outputs"]["apercu"]["title"], "Courses")
        app.screenshot("update-notes-workflow")


if __name__ == "__main__":
    unittest.main()
