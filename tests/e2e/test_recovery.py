"""The real program killed with SIGKILL in the middle of an install, an update and a removal with data, then
started again (store window and tool window): the library lists what is installed, no tool data is lost, and
no download, rollback copy, unrecorded version or trash folder is left behind; an update killed before
its new version was switched to leaves only the old version. A damaged index is set aside and rebuilt from
the installed versions.

The kills: from outside while a dripped download runs, and (developer builds) by the program itself at a
named write point through NEMBRA_DEV_STOP_AT_WRITE_POINT, as a crash at that step would."""

import hashlib
import json
import shutil
import unittest
from pathlib import Path

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By

from nembra_e2e import E2ETestCase, NembraSession, storage_record, wait_until, xpath_literal

SLOW = 120
STOP = "NEMBRA_DEV_STOP_AT_WRITE_POINT"
DATA_FILE = hashlib.sha256(b"local").hexdigest() + ".json"
# The calculator's first download is dripped (about 15 KB over several seconds): the kill lands in it.
DRIP = json.dumps({"path": "/api/v1/downloads/calculatrice/*", "times": 1,
                   "drip": {"bytes": 512, "interval_ms": 300}})


def entries(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


class Recovery(E2ETestCase):
    def setUp(self) -> None:
        self.points: list[str] = []

    # ---- files ---------------------------------------------------------------------------------

    def data_file(self, app: NembraSession, tool: str) -> Path:
        return app.data_dir / "tools" / tool / DATA_FILE

    def install_folder(self, app: NembraSession, tool: str, version: str) -> None:
        """A version folder as the store leaves it, from the devserver's signed package."""
        source = app.server.state / "packages" / tool / version
        target = app.data_dir / "installed" / tool / version
        target.mkdir(parents=True)
        shutil.copy(source / f"{tool}-{version}.tool", target / "package.tool")
        shutil.copy(source / f"{tool}-{version}.tool.json", target / "package.tool.json")

    def index(self, app: NembraSession) -> dict:
        return json.loads((app.data_dir / "library.json").read_text())["tools"]

    def leftovers(self, app: NembraSession) -> list[str]:
        """What no index entry names: staging and trash folders, rollback files, version folders."""
        tools = self.index(app)
        pending = sum(1 for entry in tools.values() if entry["pending"])
        found = [f"staging/{n}" for n in entries(app.data_dir / "staging")]
        found += [f"trash/{n}" for n in entries(app.data_dir / "trash")]
        rollback = entries(app.data_dir / "rollback")
        if len(rollback) > pending:
            found += [f"rollback/{n}" for n in rollback]
        for tool in entries(app.data_dir / "installed"):
            for version in entries(app.data_dir / "installed" / tool):
                if version not in tools.get(tool, {}).get("versions", {}):
                    found.append(f"installed/{tool}/{version}")
        return found

    # ---- the program ---------------------------------------------------------------------------

    def killed_at(self, app: NembraSession, point: str, what: str) -> None:
        """Waits for the program to stop itself at `point` (it raises SIGKILL there)."""
        wait_until(lambda: not app.program_pids(), SLOW, f"the program to be killed at {point} ({what})")
        self.points.append(f"{what} at {point}")

    def restart(self, app: NembraSession, stop_at: str | None = None, args: list[str] | None = None) -> None:
        app.env.pop(STOP, None)
        if stop_at:
            app.env[STOP] = stop_at
        app.args = args or []
        app.restart_program()

    def library_names(self, app: NembraSession) -> list[str]:
        app.click_button("Bibliothèque")
        app.wait_text("Votre bibliothèque")
        app.wait_no_text("Chargement…")
        return sorted(e.get_attribute("textContent").strip()
                      for e in app.driver.find_elements(By.CSS_SELECTOR, ".content > .tool-grid .tool-card h2"))

    def kept_versions(self, app: NembraSession, name: str) -> str:
        """The "Versions conservées" list of the library card of `name`."""
        heading = app.wait_text(name, within=".content > .tool-grid .tool-card")
        card = heading.find_element(By.XPATH, "ancestor::article[1]")
        return card.find_element(By.CSS_SELECTOR, "details > p").get_attribute("textContent").strip()

    def start_install(self, app: NembraSession, name: str) -> None:
        app.type_into("form.search input[type=search]", name)
        app.click_button("Rechercher")
        app.wait_text(name, within=".content > .tool-grid")
        app.open_sheet(name)
        app.click_button("Installer", within="section.detail")
        app.click_button("Installer cet outil", within="section.detail")

    def start_uninstall_with_data(self, app: NembraSession, name: str) -> None:
        app.click_button("Bibliothèque")
        heading = app.wait_text(name, within=".content > .tool-grid .tool-card")
        card = heading.find_element(By.XPATH, "ancestor::article[1]")
        card.find_element(By.XPATH, f".//button[normalize-space(.)={xpath_literal('Désinstaller')}]").click()
        app.wait_text("Confirmer la désinstallation", within="section.detail")
        app.wait_css("section.detail input[type=checkbox]").click()
        self.click_before_kill(app, "Confirmer la désinstallation", within="section.detail")

    @staticmethod
    def click_before_kill(app: NembraSession, label: str, within: str) -> None:
        """Clicks a button whose work stops the program at a write point: the program may be gone before
        the driver has its answer to the click, which is then an error of the driver, not of the test."""
        button = app.button(label, within, True)
        try:
            button.click()
        except WebDriverException:
            pass

    # ---- the test ------------------------------------------------------------------------------

    def test_killed_install_update_and_removal_leave_nothing_behind(self):
        def prepare(session: NembraSession) -> None:
            for tool in ("notes", "compteur-mots"):
                self.install_folder(session, tool, "1.0.0")
            self.data_file(session, "notes").parent.mkdir(parents=True)
            self.data_file(session, "notes").write_text(storage_record({"notes/1": "à garder"}))
            self.data_file(session, "compteur-mots").parent.mkdir(parents=True)
            self.data_file(session, "compteur-mots").write_text(storage_record({"objectif": 250}))

        app = self.run_session(devserver_flags=["--rule", DRIP], prepare=prepare)
        notes_data = self.data_file(app, "notes").read_text()
        found_after_restart: list[str] = []

        # 1. Install, killed from outside during the dripped download: a staging folder stays.
        app.wait_css(".tool-grid .tool-card")
        self.start_install(app, "Calculatrice")
        staging = app.data_dir / "staging"
        wait_until(lambda: any((staging / n / "package.tool").exists() for n in entries(staging)), SLOW,
                   "the download to start writing")
        app.kill_program()
        self.points.append("install during the download (SIGKILL from outside)")
        self.assertEqual(len(entries(staging)), 1)
        self.restart(app)
        found_after_restart += self.leftovers(app)
        self.assertEqual(self.library_names(app), ["Compteur de mots", "Notes"])

        # 2. Install, killed after the version folder was renamed into place and before the index save.
        self.restart(app, stop_at="install.record")
        app.wait_css(".tool-grid .tool-card")
        self.start_install(app, "Calculatrice")
        self.killed_at(app, "install.record", "install")
        self.assertTrue((app.data_dir / "installed" / "calculatrice" / "1.0.0").exists())
        self.assertNotIn("calculatrice", self.index(app))
        self.restart(app)
        found_after_restart += self.leftovers(app)
        self.assertFalse((app.data_dir / "installed" / "calculatrice").exists())
        self.assertEqual(self.library_names(app), ["Compteur de mots", "Notes"])

        # 3. Update of Notes, killed after its data was copied to a rollback file, before the probe.
        self.restart(app, stop_at="update.probe")
        app.click_button("Mises à jour")
        app.click_button("Rechercher les mises à jour")
        app.click_button("Mettre à jour", timeout=SLOW)
        self.click_before_kill(app, "Confirmer la mise à jour", within="section.detail")
        self.killed_at(app, "update.probe", "update")
        # The data's rollback copy, and the record of the version the probe was about to start.
        rollback = entries(app.data_dir / "rollback")
        self.assertEqual(sorted(n.rsplit(".", 1)[1] for n in rollback), ["json", "probe"])
        record = next(n for n in rollback if n.endswith(".probe"))
        self.assertNotEqual((app.data_dir / "rollback" / record).read_text(), "1.0.0")
        self.restart(app)
        found_after_restart += self.leftovers(app)
        self.assertEqual(self.index(app)["notes"]["current"], "1.0.0")
        self.assertEqual(self.data_file(app, "notes").read_text(), notes_data)
        self.assertEqual(self.library_names(app), ["Compteur de mots", "Notes"])
        # The version that never passed its start check is gone, from the index, the disk and the card.
        self.assertEqual(list(self.index(app)["notes"]["versions"]), ["1.0.0"])
        self.assertEqual(entries(app.data_dir / "installed" / "notes"), ["1.0.0"])
        self.assertEqual(self.kept_versions(app, "Notes"), "1.0.0")
        heading = app.wait_text("Notes", within=".content > .tool-grid .tool-card")
        heading.find_element(By.XPATH, "ancestor::article[1]").find_element(By.CSS_SELECTOR, "summary").click()
        app.wait_text("1.0.0", within=".content > .tool-grid .tool-card details")
        app.screenshot("recovery-update-probe")

        # 4. Removal with data, killed after the moves into the trash and before the index save: the next
        # start puts the tool and its data back.
        counter_data = self.data_file(app, "compteur-mots").read_text()
        self.restart(app, stop_at="uninstall.commit")
        self.start_uninstall_with_data(app, "Compteur de mots")
        self.killed_at(app, "uninstall.commit", "removal with data")
        self.assertEqual(len(entries(app.data_dir / "trash")), 1)
        self.assertFalse(self.data_file(app, "compteur-mots").exists())
        self.restart(app, stop_at="uninstall.clear")
        found_after_restart += self.leftovers(app)
        self.assertEqual(self.data_file(app, "compteur-mots").read_text(), counter_data)
        self.assertEqual(self.library_names(app), ["Compteur de mots", "Notes"])

        # 5. The same removal killed after the index save, before the trash is emptied; the next start is
        # a tool window's, which settles the library the same way.
        self.start_uninstall_with_data(app, "Compteur de mots")
        self.killed_at(app, "uninstall.clear", "removal with data")
        self.assertNotIn("compteur-mots", self.index(app))
        self.assertEqual(len(entries(app.data_dir / "trash")), 1)
        self.restart(app, args=["--tool", "notes"])
        app.wait_css(".desktop-workspace")
        found_after_restart += self.leftovers(app)
        self.assertFalse(self.data_file(app, "compteur-mots").exists())
        self.assertEqual(self.data_file(app, "notes").read_text(), notes_data)
        self.assertEqual(sorted(self.index(app)), ["notes"])

        # 6. A damaged index: the start sets it aside, rebuilds it from the installed versions and says so.
        damaged = (app.data_dir / "library.json").read_bytes()[:40]
        (app.data_dir / "library.json").write_bytes(damaged)
        self.restart(app)
        app.wait_text("Index local endommagé : il a été mis de côté et reconstruit à partir des outils installés.")
        self.assertEqual(self.library_names(app), ["Notes"])
        app.screenshot("library-damaged-index")
        aside = [p for p in entries(app.data_dir) if p.startswith("library.json.damaged-")]
        self.assertEqual(len(aside), 1)
        self.assertEqual((app.data_dir / aside[0]).read_bytes(), damaged)

        print(f"[ recovery ] points killed: {len(self.points)}: " + "; ".join(self.points))
        print(f"[ recovery ] leftovers found after the restarts: {len(found_after_restart)} {found_after_restart}")
        self.assertEqual(found_after_restart, [])


if __name__ == "__main__":
    unittest.main()
