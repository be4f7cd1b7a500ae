"""The Workflows tab on the real window: a two-step workflow on two signed demo tools installed from the
loopback catalogue, its storage question answered in the dialog, a stop during a question, a run refused
while another process holds the run lock, and a program killed during a run, reported once at the next
start."""

import fcntl
import json
import os
import shutil
import tempfile
import unittest
from pathlib import Path

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from nembra_e2e import E2ETestCase, NembraSession, setting

LOCK_TEXT = "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez."
BANNER = "Le parcours précédent a été interrompu à la fermeture. Aucun redémarrage automatique."
APPROVAL = "J’ai vérifié les étapes et leurs paramètres et j’approuve leur exécution locale."
STATUS = ".content > textarea ~ p[role='status']"
DIALOG = "section[role='alertdialog']"

# Counts the words of a text, then previews a note; the catalogue's notes tool is served as a build that
# reads its storage when it starts (see reading_notes), so the run asks for "storage.read" before its first
# step.
WORKFLOW = {
    "workflow_version": "1.0",
    "id": "compter-puis-apercu",
    "name": "Compter puis aperçu",
    "nodes": [
        {"id": "compter", "action_ref": "compteur-mots.count",
         "input_bindings": {"/text": {"value": "Bonjour tout le monde"}}, "requires_confirmation": False},
        {"id": "apercu", "action_ref": "notes.preview",
         "input_bindings": {"/text": {"value": "Courses\nPain et lait"}}, "requires_confirmation": False},
    ],
    "edges": [{"from": "compter", "to": "apercu"}],
}


def install(app: NembraSession, name: str) -> None:
    """Installs the catalogue's tool `name` as a user would: its card, its sheet, the confirmation."""
    app.click_button("Store")
    app.open_sheet(name)
    app.click_button("Installer", within="section[role='dialog']")
    app.click_button("Installer cet outil")
    # The download, the checks and the first compilation: generous on a loaded machine.
    app.click_button("Bibliothèque", timeout=120)  # enabled again once the installation has ended
    app.wait_text(name, within=".content > .tool-grid", timeout=120)


def reading_notes(test: unittest.TestCase) -> list[str]:
    """Server flags for the demo modules with the notes tool's replaced by its test build that reads its first
    notebook during init (the demo notes reads on first use, so nothing else asks while a tool starts)."""
    built = Path(setting("NEMBRA_E2E_BUILD")) / "tools"
    folder = Path(tempfile.mkdtemp(prefix="nembra-e2e-modules-"))
    test.addCleanup(shutil.rmtree, folder, True)
    for module in built.glob("*.wasm"):  # copies: the server refuses links
        shutil.copy(module, folder / module.name)
    shutil.copy(built / "notes_at_start.wasm", folder / "notes.wasm")
    return ["--modules-dir", str(folder)]


def record(app: NembraSession) -> bytes:
    return (app.data_dir / "workflow.last-run.v1.json").read_bytes()


class WorkflowsTab(E2ETestCase):
    def open_tab(self, app: NembraSession) -> None:
        app.click_button("Workflows")
        app.wait_text("Vos workflows")

    def paste_and_approve(self, app: NembraSession) -> None:
        # The driver drops a typed "\n": each line ends with the Enter key, as a user types it.
        text = json.dumps(WORKFLOW, ensure_ascii=False, indent=2)
        app.type_into("#desktop-workflow-json", text.replace("\n", Keys.ENTER))
        self.assertEqual(app.script("return document.getElementById('desktop-workflow-json').value"), text)
        self.approve(app)

    def approve(self, app: NembraSession) -> None:
        """Ticks the approval, which the text just typed has unticked."""
        box = app.wait_for(lambda d: next((e for e in d.find_elements(
            By.XPATH, f"//label[contains(normalize-space(.), '{APPROVAL}')]/input[@type='checkbox']")
            if e.is_enabled() and not e.is_selected()), None), "the approval checkbox, unticked")
        box.click()
        app.button("Exécuter le parcours")  # enabled once the approval has reached the view

    def run_until_question(self, app: NembraSession):
        app.click_button("Exécuter le parcours")
        dialog = app.wait_css(DIALOG, timeout=120)  # both tools start in the sandbox first
        app.wait_text("Lire le stockage local", within=DIALOG)
        return dialog

    def status(self, app: NembraSession) -> str:
        return app.driver.find_element(By.CSS_SELECTOR, STATUS).text

    def wait_status(self, app: NembraSession, text: str, timeout: float = 45) -> None:
        app.wait_for(lambda d: d.find_element(By.CSS_SELECTOR, STATUS).text == text, f"the status {text!r}",
                     timeout)

    def wait_run_end(self, app: NembraSession) -> None:
        app.button("Exécuter le parcours", timeout=120)  # busy is cleared when the run's job has ended

    def test_run_answer_stop_lock_and_a_program_killed_during_a_run(self):
        app = self.run_session(devserver_flags=reading_notes(self))
        install(app, "Compteur de mots")
        install(app, "Notes")
        self.open_tab(app)
        app.wait_gone(DIALOG)
        self.assertEqual(self.status(app), "")  # no earlier run: no banner
        self.paste_and_approve(app)
        app.screenshot("workflows-light")

        # A run whose storage question is allowed in the dialog.
        dialog = self.run_until_question(app)
        self.assertIn("Outil : notes · ", dialog.text)
        self.assertIn("— étape initialisation", dialog.text)
        resource = dialog.find_element(By.ID, "workflow-permission-resource")
        self.assertIsNotNone(resource.get_attribute("readonly"))  # asked while the tool starts: fixed scope
        self.assertTrue(resource.get_attribute("value"))
        self.assertFalse(app.button("Exécuter le parcours", enabled=False).is_enabled())
        self.assertTrue(app.button("Arrêter le parcours").is_enabled())
        app.screenshot("workflows-consent-light")
        app.click_button("Autoriser cet accès", within=DIALOG)
        self.wait_status(app, "État : Completed", timeout=120)
        app.wait_gone(DIALOG)
        results = json.loads(app.wait_css("pre").text)
        self.assertEqual(results["status"], "Completed")
        self.assertEqual(results["outputs"]["apercu"]["title"], "Courses")
        self.assertIn("compter", results["outputs"])
        self.assertIs(results["executed_locally"], True)
        lines = [e.text for e in app.driver.find_elements(By.CSS_SELECTOR, f"{STATUS} + ul li")]
        self.assertEqual(lines, ["compter : en cours", "compter : terminé", "apercu : en cours",
                                 "apercu : terminé"])
        done = json.loads(record(app))
        self.assertEqual(done["status"], "Completed")
        self.assertEqual(done["journal"], results["journal"])
        app.screenshot("workflows-results-light")

        # A stop while the question is open ends the run; the record says so.
        self.wait_run_end(app)
        self.run_until_question(app)
        self.assertEqual(app.driver.find_elements(By.CSS_SELECTOR, "pre"), [])  # results emptied at the start
        app.click_button("Arrêter le parcours")
        app.wait_gone(DIALOG)
        self.wait_run_end(app)
        self.assertEqual(self.status(app), "Accès initial refusé")  # asked while the notes tool started
        stopped = json.loads(record(app))
        self.assertEqual(stopped["status"], "Cancelled")
        self.assertEqual(stopped["journal"], [])

        # Another process holds the run lock: the run is refused with the lock text, the record untouched.
        before = record(app)
        fd = os.open(app.data_dir / "workflow-run.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            app.click_button("Exécuter le parcours")
            self.wait_status(app, LOCK_TEXT)
            self.wait_run_end(app)
            app.wait_gone(DIALOG)
            self.assertEqual(record(app), before)
        finally:
            os.close(fd)

        # The program ends during a run (the question is open): the record stays "running" and the lock
        # dies with the process.
        self.run_until_question(app)
        self.assertEqual(json.loads(record(app))["status"], "running")
        app.kill_program()
        left = json.loads(record(app))
        self.assertEqual(left["status"], "running")

        # The next start reports it once, and the record now says "Cancelled", its journal kept.
        app.restart_program()
        self.open_tab(app)
        self.wait_status(app, BANNER)
        recovered = record(app)
        self.assertEqual(json.loads(recovered), {**left, "status": "Cancelled"})
        self.assertEqual(list(json.loads(recovered)), ["run_id", "status", "journal"])
        app.click_button("Store")
        self.open_tab(app)
        self.assertEqual(self.status(app), "")
        self.assertEqual(record(app), recovered)

    def test_leaving_the_tab_cancels_the_run_and_the_dark_theme(self):
        app = self.run_session(dark=True, devserver_flags=reading_notes(self))
        install(app, "Compteur de mots")
        install(app, "Notes")
        self.open_tab(app)
        self.paste_and_approve(app)
        self.run_until_question(app)
        app.screenshot("workflows-consent-dark")

        # Leaving the tab stops the run; its job still records the end.
        app.click_button("Store")
        app.wait_for(lambda d: json.loads(record(app))["status"] == "Cancelled", "the record to say Cancelled",
                     timeout=120)
        self.open_tab(app)
        self.assertEqual(self.status(app), "")  # a fresh page, without the banner
        self.assertFalse(app.button("Arrêter le parcours", enabled=False).is_enabled())
        app.wait_gone(DIALOG)
        self.paste_and_approve(app)
        self.run_until_question(app)
        app.click_button("Autoriser cet accès", within=DIALOG)
        self.wait_status(app, "État : Completed", timeout=120)
        app.screenshot("workflows-results-dark")

        # The local copy: saved as compact text, loaded back pretty, and its approval must be given again.
        app.click_button("Sauvegarder sur cet appareil")
        self.wait_status(app, "Sauvegarde locale terminée.")
        saved = (app.data_dir / "workflow.v1.json").read_text()
        self.assertEqual(json.loads(saved), WORKFLOW)
        self.assertNotIn(" ", saved.replace("Bonjour tout le monde", "").replace("Pain et lait", "")
                         .replace("Compter puis aperçu", ""))
        app.type_into("#desktop-workflow-json", "{}")
        self.approve(app)
        app.click_button("Charger la sauvegarde locale")
        self.wait_status(app, "Copie locale chargée. Vérifiez avant d’exécuter.")
        shown = app.script("return document.getElementById('desktop-workflow-json').value")
        self.assertEqual(json.loads(shown), WORKFLOW)
        app.wait_for(lambda d: not app.button("Exécuter le parcours", enabled=False).is_enabled(),
                     "the run button to wait for a new approval")


if __name__ == "__main__":
    unittest.main()
