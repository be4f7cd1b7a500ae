"""Damaged local files never lock the user out. From one state (Notes and Calculatrice installed, a note
stored), the program is stopped, every file of one kind that it reads at start is damaged in one way (cut
in half, emptied, garbage, a link to a copy elsewhere, a folder in its place), and the program is started
again: both tools are listed and open, what was set aside is said once, and where the file serves something
else, its damage does what it should there (the index rebuilt, the version check's answer, the account's
synchronised data read as none until fetched again). One session per kind of file, restarted for each
damage. The list of cases (what the window shows, whether the tools open) is printed and written to
build/e2e-damaged-files.txt."""

import hashlib
import json
import os
import re
import shutil
import unittest
from pathlib import Path
from typing import Callable

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import test_assistant
from nembra_e2e import E2ETestCase, NembraSession, storage_record, xpath_literal

SLOW = 120
TOOLS = {"calculatrice": "Calculatrice", "notes": "Notes"}
DATA_FILE = hashlib.sha256(b"local").hexdigest() + ".json"
DAMAGES = ["cut in half", "emptied", "garbage", "link elsewhere", "folder"]
NOTE = "Liste de courses"
INDEX_REBUILT = "Index local endommagé : il a été mis de côté et reconstruit à partir des outils installés."
STORAGE_SET_ASIDE = ("Le stockage de l’outil était illisible : il a été mis de côté et l’outil repart d’un "
                     "stockage vide.")
# The version check's answer for each damage of its channels cache, which nothing repairs: bytes that do not
# read as a cache, or the file reader's own refusal of a link or a folder.
RUNTIME_ANSWERS = {"cut in half": "Cache Runtime invalide.", "emptied": "Cache Runtime invalide.",
                   "garbage": "Cache Runtime invalide.", "link elsewhere": "Lien de dossier refusé.",
                   "folder": "Fichier local illisible."}
RUNTIME_UP_TO_DATE = "Aucune nouvelle version de Nembra Desktop disponible."
LIBRARY_BANNER = "Certains fichiers locaux n’ont pas pu être vérifiés et restent désactivés."
SYNC_BOX = ".content label input[type=checkbox]"
FAVORITES = ".content article.account-favorite strong"


def files_in(folder: Path) -> list[Path]:
    """The files the program keeps there (not what an earlier case set aside)."""
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.rglob("*") if p.is_file() and not p.is_symlink() and ".damaged-" not in str(p))


def damage(path: Path, how: str, elsewhere: Path) -> None:
    original = path.read_bytes() if path.is_file() else b""
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.is_dir():
        shutil.rmtree(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if how == "cut in half":
        path.write_bytes(original[:len(original) // 2])
    elif how == "emptied":
        path.write_bytes(b"")
    elif how == "garbage":
        path.write_bytes(b"\x00\xff{[garbage\x7fELF" * 64)
    elif how == "link elsewhere":
        elsewhere.mkdir(parents=True, exist_ok=True)
        target = elsewhere / (hashlib.sha256(str(path).encode()).hexdigest()[:16] + path.name)
        target.write_bytes(original)
        path.symlink_to(target)
    elif how == "folder":
        path.mkdir()
        (path / "x").write_text("x")


def entry_state(path: Path) -> tuple:
    """What stands at the path: a link and its target, a folder and its names, or a file and its bytes."""
    if path.is_symlink():
        return ("link", os.readlink(path))
    if path.is_dir():
        return ("folder", sorted(p.name for p in path.iterdir()))
    return ("file", path.read_bytes()) if path.exists() else ("absent",)


class DamagedFiles(E2ETestCase):
    cases: list[str] = []
    just_damaged: dict[Path, tuple] = {}

    @classmethod
    def tearDownClass(cls) -> None:
        report = "\n".join(cls.cases)
        print("[ damaged files ]\n" + report)
        build = os.environ.get("NEMBRA_E2E_BUILD")
        if build and cls.cases:
            with open(Path(build) / "e2e-damaged-files.txt", "a", encoding="utf-8") as out:
                out.write(report + "\n")

    # ---- the state ---------------------------------------------------------------------------------

    @staticmethod
    def prepare(session: NembraSession) -> None:
        tools = {}
        for tool in TOOLS:
            source = session.server.state / "packages" / tool / "1.0.0"
            target = session.data_dir / "installed" / tool / "1.0.0"
            target.mkdir(parents=True)
            shutil.copy(source / f"{tool}-1.0.0.tool", target / "package.tool")
            shutil.copy(source / f"{tool}-1.0.0.tool.json", target / "package.tool.json")
            digest = hashlib.sha256((target / "package.tool").read_bytes()).hexdigest()
            tools[tool] = {"current": "1.0.0", "previous": None,
                           "versions": {"1.0.0": {"sha256": digest, "blocked": False}}, "pending": None}
        index = {"schema_version": 1, "revision": 1, "tools": tools}
        (session.data_dir / "library.json").write_text(json.dumps(index, separators=(",", ":")))
        (session.data_dir / "library-managed").write_text("1")
        record = session.data_dir / "tools" / "notes" / DATA_FILE
        record.parent.mkdir(parents=True)
        record.write_text(storage_record({"notes/1": NOTE}))

    def start(self, account: bool = False) -> NembraSession:
        """`account`: the user can sign in through the devserver's page."""
        if account:
            app, _ = test_assistant.Assistant.start(self, prepare=self.prepare)
        else:
            app = self.run_session(prepare=self.prepare)
        # A first start fills the caches (trust, revocations, compiled modules) that the cases damage.
        self.assertEqual(self.library(app)[1], sorted(TOOLS.values()))
        for name in TOOLS.values():
            self.open_inline(app, name)
        return app

    # ---- what the user sees ------------------------------------------------------------------------

    def library(self, app: NembraSession) -> tuple[str, list[str], list[str]]:
        """The status texts shown, the tools listed and the tools shown as unavailable."""
        app.click_button("Bibliothèque")
        app.wait_text("Votre bibliothèque")
        app.wait_no_text("Chargement…")
        app.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, ".content > .tool-grid .tool-card")
                     or d.find_elements(By.XPATH, "//*[contains(., 'Outil indisponible')]")
                     or d.find_elements(By.CSS_SELECTOR, ".content [role=alert]"), "the library listing")
        texts = [e.text.strip() for e in app.driver.find_elements(
            By.CSS_SELECTOR, ".content .message, .content [role=alert], .content [role=status]") if e.text.strip()]
        names = sorted(e.get_attribute("textContent").strip() for e in
                       app.driver.find_elements(By.CSS_SELECTOR, ".content > .tool-grid .tool-card h2"))
        unavailable = [e.text.strip() for e in app.driver.find_elements(
            By.XPATH, "//p[starts-with(normalize-space(.), 'Outil indisponible')]")]
        return " | ".join(dict.fromkeys(texts)), names, unavailable

    def open_inline(self, app: NembraSession, name: str, shot: str | None = None) -> str:
        """Opens the tool in the store window, waits for its interface, and goes back; gives what the tool
        and the session said."""
        heading = app.wait_text(name, within=".content > .tool-grid .tool-card")
        card = heading.find_element(By.XPATH, "ancestor::article[1]")
        card.find_element(By.XPATH, f".//button[normalize-space(.)={xpath_literal('Ouvrir')}]").click()
        app.wait_css(".nembra-tool", timeout=SLOW)
        app.wait_css(".n-loader.is-done", timeout=SLOW, visible=False)
        if name == "Notes":
            self.read_note(app)
        said = self.tool_texts(app)
        if shot:
            app.screenshot(shot)
        app.click_button("Retour à la bibliothèque")
        app.wait_gone(".nembra-tool")
        return said

    @staticmethod
    def allow_until(app: NembraSession, done: Callable[[], bool], what: str) -> None:
        """Answers the storage permission requests as the user would, until `done`."""
        dialog = "section[role=dialog]"
        while True:
            app.wait_for(lambda d: done() or d.find_elements(By.CSS_SELECTOR, dialog), what, SLOW)
            if done():
                return
            app.click_button("Autoriser pour la session", within=dialog)
            app.wait_gone(dialog)

    @staticmethod
    def read_note(app: NembraSession) -> None:
        """Notes reads its storage on first use: opens the note and answers the request."""
        app.click_button("Ouvrir la note", within=".nembra-tool")
        read = ("Note chargée.", "Note vide", "Accès au stockage refusé.", "Le stockage n’a pas pu être utilisé.")
        DamagedFiles.allow_until(app, lambda: any(t in DamagedFiles.tool_texts(app) for t in read), "the note to load")

    @staticmethod
    def note_field(app: NembraSession) -> str | None:
        return app.script("const t = document.querySelector('.nembra-tool textarea'); return t && t.value;")

    @staticmethod
    def tool_texts(app: NembraSession) -> str:
        texts = [e.text.strip() for e in app.driver.find_elements(
            By.CSS_SELECTOR, ".nembra-tool [role=alert], .nembra-tool [role=status], .nembra-session output")]
        return " | ".join(t for t in texts if t)

    # ---- the cases ---------------------------------------------------------------------------------

    def run_family(self, family: str, files: Callable[[NembraSession], list[Path]],
                   check: Callable[[NembraSession, str, str, str], None] | None = None,
                   prime: Callable[[NembraSession], None] | None = None, account: bool = False) -> None:
        """`prime` makes the files of the family that the first start does not make."""
        app = self.start(account)
        if prime:
            prime(app)
        for how in DAMAGES:
            with self.subTest(family=family, damage=how):
                app.kill_program()
                damaged = files(app)
                for path in damaged:
                    damage(path, how, app.folder / "elsewhere")
                self.just_damaged = {path: entry_state(path) for path in damaged}
                app.restart_program()
                shown, names, unavailable = self.library(app)
                shot = "damaged-" + re.sub("[^a-z0-9]+", "-", family.lower()).strip("-")
                if how == DAMAGES[0]:
                    app.screenshot(shot)
                said = {name: self.open_inline(app, name, f"{shot}-{name}" if how == DAMAGES[0] else None)
                        for name in TOOLS.values()}
                opened = names == sorted(TOOLS.values()) and not unavailable
                self.cases.append(f"{family} ({len(damaged)} file(s)) × {how} → window: «{shown or '—'}»; "
                                  f"tools: {', '.join(f'{n}: «{t}»' for n, t in said.items())} → "
                                  f"tools open: {'yes' if opened else 'no'}")
                self.assertEqual(names, sorted(TOOLS.values()))
                self.assertEqual(unavailable, [])
                if check:
                    check(app, how, shown, said["Notes"])

    def test_library_index_and_marker(self):
        data = lambda app: app.data_dir  # noqa: E731

        def index_rebuilt(app: NembraSession, how: str, shown: str, notes: str) -> None:
            self.assertIn(INDEX_REBUILT, shown)
            # Told once: the next start is clean.
            app.restart_program()
            self.assertNotIn(INDEX_REBUILT, self.library(app)[0])

        def marker_still_counts(app: NembraSession, how: str, shown: str, notes: str) -> None:
            # Only the marker's presence is read: the start leaves it as damaged, and it still tells a lost
            # index from a folder never managed, so the index is not rebuilt behind the user's back.
            marker, index = data(app) / "library-managed", data(app) / "library.json"
            self.assertEqual(entry_state(marker), self.just_damaged[marker])
            app.kill_program()
            kept = index.read_bytes()
            index.unlink()
            app.restart_program()
            app.click_button("Bibliothèque")
            app.wait_text(LIBRARY_BANNER)
            self.assertEqual(app.driver.find_elements(By.CSS_SELECTOR, ".content > .tool-grid .tool-card"), [])
            self.assertFalse(index.exists(), "a lost index is not rebuilt while the marker is there")
            self.assertEqual(entry_state(marker), self.just_damaged[marker])
            app.kill_program()
            index.write_bytes(kept)
            app.restart_program()

        self.run_family("library.json", lambda app: [data(app) / "library.json"], index_rebuilt)
        self.run_family("library-managed", lambda app: [data(app) / "library-managed"], marker_still_counts)

    def test_library_index_from_a_tool_window(self):
        app = self.start()
        app.kill_program()
        damage(app.data_dir / "library.json", "garbage", app.folder / "elsewhere")
        app.args = ["--tool", "notes"]
        app.restart_program()
        app.wait_css(".desktop-workspace")
        app.wait_text(INDEX_REBUILT)
        app.wait_css(".nembra-tool textarea", timeout=SLOW)
        self.read_note(app)
        self.assertEqual(self.note_field(app), NOTE)
        app.screenshot("damaged-index-tool-window")
        self.cases.append(f"library.json × garbage, nembra --tool notes → window: «{INDEX_REBUILT}»; "
                          f"the note is shown → tool opens: yes")

    def test_trust_revocation_and_module_caches(self):
        families = {
            "trust-cache/*.json": lambda app: files_in(app.data_dir / "trust-cache"),
            "revocations cache": lambda app: files_in(app.data_dir / "revocations"),
            "module cache": lambda app: files_in(app.home / ".cache" / "nembra" / "modules"),
        }
        for family, files in families.items():
            self.run_family(family, files)

    def test_runtime_channels_cache(self):
        cache = lambda app: app.data_dir / "runtime-channels"  # noqa: E731

        def refused_until_removed(app: NembraSession, how: str, shown: str, notes: str) -> None:
            self.assertEqual(self.check_runtime(app), RUNTIME_ANSWERS[how])
            self.assertEqual(self.check_runtime(app), RUNTIME_ANSWERS[how], "every later check, as long as it stays")
            # Gone, it is fetched and written again.
            for path in cache(app).iterdir():
                if ".damaged-" not in path.name:
                    shutil.rmtree(path) if path.is_dir() and not path.is_symlink() else path.unlink()
            self.assertEqual(self.check_runtime(app), RUNTIME_UP_TO_DATE)
            self.assertEqual(len(files_in(cache(app))), 1)

        def first_check(app: NembraSession) -> None:
            self.assertEqual(self.check_runtime(app), RUNTIME_UP_TO_DATE)

        self.run_family("runtime-channels cache", lambda app: files_in(cache(app)), refused_until_removed,
                        first_check)

    @staticmethod
    def check_runtime(app: NembraSession) -> str:
        """The answer of the version check in the Updates tab."""
        # The panel is drawn anew with the tab, without an answer.
        app.click_button("Bibliothèque")
        app.click_button("Mises à jour")
        button = "Vérifier la version de Nembra"
        status = f"//section[.//button[normalize-space(.)={xpath_literal(button)}]]//p[@role='status']"
        app.wait_for(lambda d: d.find_elements(By.XPATH, status), "the version check")
        app.click_button(button)
        app.wait_for(lambda d: any(e.text.strip() for e in d.find_elements(By.XPATH, status)),
                     "the version check's answer", SLOW)
        return " ".join(e.text.strip() for e in app.driver.find_elements(By.XPATH, status) if e.text.strip())

    def test_account_metadata(self):
        metadata = lambda app: app.data_dir / "account-metadata.json"  # noqa: E731
        synced: dict[str, bytes] = {}

        def sync_on_with_a_favorite(app: NembraSession) -> None:
            test_assistant.Assistant.sign_in(self, app)
            self.switch_sync_on(app)
            Select(app.wait_css(".content select#account-tool")).select_by_value("notes")
            app.click_button("Ajouter le favori")
            app.wait_for(lambda d: self.favorites(app) == ["calculatrice", "notes"], "the favourite added")
            synced["bytes"] = metadata(app).read_bytes()
            self.assertEqual(json.loads(synced["bytes"])["favorites"], ["calculatrice", "notes"])

        def read_as_default_then_fetched_again(app: NembraSession, how: str, shown: str, notes: str) -> None:
            # Never an error: the account opens, with synchronisation off and nothing said.
            box = self.account_loaded(app)
            self.assertFalse(box.is_selected())
            self.assertEqual(self.account_banners(app), [])
            app.wait_no_text("Favoris partagés")
            # Left as it is until the next save.
            self.assertEqual(entry_state(metadata(app)), self.just_damaged[metadata(app)])
            before = app.server.hits()
            self.switch_sync_on(app)
            app.wait_for(lambda d: self.favorites(app) == ["calculatrice", "notes"], "the favourites fetched again")
            after = app.server.hits()
            for request in ("GET /api/v1/me/preferences", "GET /api/v1/me/library"):
                self.assertGreater(after.get(request, 0), before.get(request, 0), request)
            self.assertEqual(self.account_banners(app), [])
            self.assertEqual(entry_state(metadata(app)), ("file", synced["bytes"]), "written again")

        self.run_family("account-metadata.json", lambda app: [metadata(app)], read_as_default_then_fetched_again,
                        sync_on_with_a_favorite, account=True)

    @staticmethod
    def account_loaded(app: NembraSession):
        """Opens the account tab and waits for the account to be read; gives the synchronisation box."""
        app.click_button("Bibliothèque")
        app.wait_text("Votre bibliothèque")
        app.click_button("Compte")
        app.wait_text("Compte connecté")
        return app.wait_for(lambda d: [b for b in d.find_elements(By.CSS_SELECTOR, SYNC_BOX) if b.is_enabled()],
                            "the account to be read")[0]

    @staticmethod
    def switch_sync_on(app: NembraSession) -> None:
        DamagedFiles.account_loaded(app).click()
        # The shared section comes with the operation's answer, the box enabled again with its end.
        app.wait_text("Favoris partagés", timeout=SLOW)
        app.wait_for(lambda d: [b for b in d.find_elements(By.CSS_SELECTOR, SYNC_BOX)
                                if b.is_enabled() and b.is_selected()], "synchronisation on")

    @staticmethod
    def favorites(app: NembraSession) -> list[str]:
        return [e.text.strip() for e in app.driver.find_elements(By.CSS_SELECTOR, FAVORITES)]

    @staticmethod
    def account_banners(app: NembraSession) -> list[str]:
        return [e.text.strip() for e in app.driver.find_elements(By.CSS_SELECTOR, ".content p.banner")]

    def test_tool_storage_record(self):
        def starts_empty_and_saves(app: NembraSession, how: str, shown: str, notes: str) -> None:
            self.assertIn("Note vide", notes)
            self.assertIn(STORAGE_SET_ASIDE, notes)
            # Writes work again: a note saved now is there at the next opening, with nothing more said.
            self.save_note(app)
            again = self.open_inline(app, "Notes")
            self.assertIn("Note chargée.", again)
            self.assertNotIn(STORAGE_SET_ASIDE, again)

        self.run_family("tool storage record (notes)",
                        lambda app: [app.data_dir / "tools" / "notes" / DATA_FILE], starts_empty_and_saves)

    @staticmethod
    def save_note(app: NembraSession) -> None:
        heading = app.wait_text("Notes", within=".content > .tool-grid .tool-card")
        card = heading.find_element(By.XPATH, "ancestor::article[1]")
        card.find_element(By.XPATH, f".//button[normalize-space(.)={xpath_literal('Ouvrir')}]").click()
        app.wait_css(".nembra-tool", timeout=SLOW)
        DamagedFiles.read_note(app)
        app.wait_css(".nembra-tool textarea:enabled", timeout=SLOW).send_keys(NOTE)
        app.click_button("Enregistrer", within=".nembra-tool")
        DamagedFiles.allow_until(app, lambda: "Note enregistrée sur cet ordinateur." in DamagedFiles.tool_texts(app),
                                 "the note to be saved")
        app.click_button("Retour à la bibliothèque")
        app.wait_gone(".nembra-tool")


if __name__ == "__main__":
    unittest.main()
