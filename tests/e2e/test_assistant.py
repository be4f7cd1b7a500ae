"""The "Nembra IA" tab on the real window against the loopback server: consent, send, a proposed two-step plan
with its bindings, a confirmed local run with a result file saved through the real save dialog, a refused
plan, an expired proposal and the chat errors that give the message back."""

from __future__ import annotations

import base64
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Callable

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from nembra_e2e import WAIT_TIMEOUT, E2ETestCase, NembraSession, wait_until

# Stands in for the user's browser: the sign-in page approves this device and the browser is sent back to the
# program's loopback listener. The approval runs in a child so that the program's launcher returns at once.
FAKE_BROWSER = r"""#!/usr/bin/python3
import os, sys, urllib.parse, urllib.request, http.client
url = urllib.parse.urlsplit(sys.argv[1])
request_id = urllib.parse.parse_qs(url.query)["request_id"][0]
if os.fork() == 0:
    os.setsid()
    web = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
    web.request("POST", "/account/connect-desktop", body=urllib.parse.urlencode({"request_id": request_id}),
                headers={"Content-Type": "application/x-www-form-urlencoded"})
    location = web.getresponse().getheader("Location")
    urllib.request.urlopen(location, timeout=60).read()
    os._exit(0)
"""

SEND = "Envoyer"
CONSENT = "label.ai-consent input[type=checkbox]"
COMPOSER = "textarea[aria-label='Votre message']"
STEP_CARDS = "article.ai-step"
CONSENT_NEEDED = "Cochez l’autorisation d’envoi sous le champ de message pour écrire à Nembra IA."
# True when the thread's last reply shows at least its first lines inside the scrolled thread.
LAST_REPLY_SHOWN = """
const scroller = document.querySelector('.ai-scroll');
const reply = [...document.querySelectorAll('.ai-thread > .ai-reply')].pop();
if (!scroller || !reply) return false;
const view = scroller.getBoundingClientRect(), box = reply.getBoundingClientRect();
return box.top >= view.top - 1 && box.top + 40 <= view.bottom;
"""


class Desktop:
    """The X server's own windows, reached with xdotool: the native file dialogs the page cannot drive."""

    def __init__(self, app: NembraSession):
        self.env = dict(os.environ, DISPLAY=app._xvfb.display)

    def xdotool(self, *args: str) -> str:
        done = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=60)
        return done.stdout if done.returncode == 0 else ""

    def windows(self) -> set[str]:
        return set(self.xdotool("search", "--onlyvisible", "--name", "").split())

    def answer_file_dialog(self, before: set[str], path: Path, save: bool = False) -> None:
        """Waits for the file dialog opened since `before`, types `path` in it and accepts it."""
        dialog = wait_until(lambda: next(iter(self.windows() - before), None), WAIT_TIMEOUT, "a file dialog")
        # A dialog still building its widgets drops keys: type again until it accepts the path.
        for _ in range(6):
            self.xdotool("windowfocus", "--sync", dialog)
            # An open dialog shows its location field on Ctrl+L (Ctrl+A there would select every listed
            # file); then the field's text, or a save dialog's proposed name, is replaced by the whole path.
            if not save:
                self.xdotool("key", "--clearmodifiers", "ctrl+l")
            self.xdotool("key", "--clearmodifiers", "ctrl+a")
            self.xdotool("type", "--delay", "30", str(path))
            self.xdotool("key", "--clearmodifiers", "Return")
            try:
                wait_until(lambda: dialog not in self.windows(), 10, "the file dialog to close")
                return
            except AssertionError:
                continue
        raise AssertionError(f"the file dialog did not take {path}")


def name_the_sign_in_page(session: NembraSession) -> None:
    """The program accepts sign-in addresses on the page's origin only: the one the server picked."""
    for line in (session.server.state / "devserver.env").read_text().splitlines():
        name, _, value = line.partition("=")
        if name == "NEMBRA_DEV_WEB_ORIGIN":
            session.env[name] = value


class Assistant(E2ETestCase):
    def start(self, dark: bool = False, devserver_flags: tuple[str, ...] = (),
              prepare: Callable[[NembraSession], None] | None = None) -> tuple[NembraSession, Path]:
        """A session whose user can sign in through the server's page; `prepare` as for `run_session`."""
        folder = Path(tempfile.mkdtemp(prefix="nembra-ai-"))
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", str(folder)]))
        bin_dir = folder / "bin"
        bin_dir.mkdir()
        opener = bin_dir / "xdg-open"
        opener.write_text(FAKE_BROWSER)
        opener.chmod(opener.stat().st_mode | stat.S_IXUSR)
        skew = folder / "clock-skew"
        skew.write_text("0")
        def prepare_all(session: NembraSession) -> None:
            name_the_sign_in_page(session)
            if prepare:
                prepare(session)

        app = self.run_session(dark=dark, devserver_flags=["--web-port", "0", *devserver_flags], prepare=prepare_all,
                               env={"PATH": f"{bin_dir}:{os.environ['PATH']}",
                                    "NEMBRA_DEV_CLOCK_SKEW_FILE": str(skew)})
        return app, folder

    # ---- steps a user takes ------------------------------------------------------------------------

    def sign_in(self, app: NembraSession) -> None:
        app.click_button("Compte")
        app.click_button("Se connecter dans le navigateur")
        app.wait_text("Compte connecté", timeout=90)

    def install(self, app: NembraSession, name: str) -> None:
        app.click_button("Store")
        app.type_into("input[aria-label='Rechercher un outil']", name)
        app.click_button("Rechercher")
        app.wait_for(lambda d: [c for c in d.find_elements(By.CSS_SELECTOR, ".tool-card")
                                if c.is_enabled() and name in c.text], f"the card of {name}")[0].click()
        app.click_button("Installer", within="section.detail")
        app.click_button("Installer cet outil", within="[aria-label='Confirmation']")
        app.wait_text("Outil installé.", timeout=120)

    def open_assistant(self, app: NembraSession) -> None:
        app.click_button("Nembra IA")
        app.wait_text("Bonjour, comment puis-je vous aider ?")

    def attach(self, app: NembraSession, path: Path) -> None:
        desktop = Desktop(app)
        before = desktop.windows()
        app.click_button("Joindre un fichier")
        desktop.answer_file_dialog(before, path)
        app.wait_css(f"ul.ai-files button[aria-label='Retirer {path.name}']")

    def send(self, app: NembraSession, text: str) -> None:
        app.type_into(COMPOSER, text)
        if not app.wait_css(CONSENT).is_selected():
            self.assertFalse(app.button(SEND, enabled=False).is_enabled(), "sending needs the consent box")
            # Enter sends nothing yet, and says why.
            app.wait_css(COMPOSER).send_keys(Keys.ENTER)
            app.wait_for(lambda d: app.wait_css("p.ai-notice").text == CONSENT_NEEDED, "the consent notice")
            app.wait_css(CONSENT).click()
        app.click_button(SEND)

    def statuses(self, app: NembraSession) -> list[str]:
        return app.script("return [...document.querySelectorAll('article.ai-step > p')].map(p => p.textContent);")

    def wait_statuses(self, app: NembraSession, expected: list[str], timeout: float = 180) -> None:
        app.wait_for(lambda d: self.statuses(app)[-len(expected):] == expected, f"the step statuses {expected}",
                     timeout)

    def chat_requests(self, app: NembraSession) -> list[dict]:
        return app.server.request("GET", "/__admin/requests?path=/api/v1/ai/chat")[1]

    def thread_texts(self, app: NembraSession) -> list[str]:
        return app.script("return [...document.querySelectorAll('.ai-thread > .ai-user, .ai-thread > .ai-reply')]"
                          ".map(e => e.textContent);")

    # ---- the tests ---------------------------------------------------------------------------------

    def test_an_attached_file_goes_through_a_confirmed_two_step_plan_and_its_result_is_saved(self):
        app, folder = self.start()
        self.sign_in(app)
        self.install(app, "Formateur de texte")
        self.install(app, "Compteur de mots")
        self.open_assistant(app)
        app.wait_text("crédits · recharge dans")
        app.screenshot("assistant-empty-light")

        source = folder / "notes-de-reunion.txt"
        source.write_bytes(b"Ordre du jour   \n\n\n\nbudget et calendrier  \n")
        self.attach(app, source)
        self.send(app, "  Formate ce fichier puis compte ses mots  ")

        app.wait_text("2 actions à la suite")
        self.assertEqual(self.thread_texts(app)[0], "Formate ce fichier puis compte ses mots" + source.name)
        self.assertEqual(app.wait_css(".ai-user small").text, source.name)
        cards = app.driver.find_elements(By.CSS_SELECTOR, STEP_CARDS)
        self.assertEqual([c.find_element(By.TAG_NAME, "h3").text for c in cards],
                         ["1. formateur-texte · format_file", "2. compteur-mots · count"])
        self.assertIn("data_text ← votre fichier 1", cards[0].find_element(By.TAG_NAME, "pre").text)
        self.assertIn("text ← étape 1 · text", cards[1].find_element(By.TAG_NAME, "pre").text)
        self.assertEqual(self.statuses(app), ["À lancer", "À lancer"])
        self.assertEqual(app.wait_css(COMPOSER).get_attribute("value"), "")
        app.wait_gone("ul.ai-files")

        # Only the file's kind left the machine, never its name or bytes; keys go out sorted.
        [request] = self.chat_requests(app)
        body = request["json"]
        self.assertEqual(body["attachments"], ["text"])
        self.assertEqual(body["consent_context"], {"ai_allowed": True, "contains_private_data": False})
        self.assertEqual(body["messages"], [{"content": "Formate ce fichier puis compte ses mots", "role": "user"}])
        self.assertEqual(sorted(body["available_tool_ids"][:2]), ["compteur-mots", "formateur-texte"])  # installed first
        self.assertLessEqual(len(body["available_tool_ids"]), 32)
        self.assertEqual(request["text"], json.dumps(body, separators=(",", ":"), sort_keys=True,
                                                     ensure_ascii=False))
        for secret in ("notes-de-reunion", "budget", "Ordre du jour"):
            self.assertNotIn(secret, request["text"])
        app.screenshot("assistant-plan-light")

        app.click_button("Lancer les 2 actions")
        self.wait_statuses(app, ["Exécutée localement", "Exécutée localement"])
        app.wait_gone(".ai-decide")
        results = app.driver.find_elements(By.CSS_SELECTOR, "article.ai-step .ai-result")
        self.assertEqual(len(results), 2)
        self.assertIn("Résultat local — aucun envoi au cloud", results[0].text)
        shown = json.loads(results[0].find_element(By.TAG_NAME, "pre").text)
        self.assertEqual(shown["text"], "Ordre du jour\n\nbudget et calendrier\n")
        self.assertEqual(shown["text_base64"], "[masqué]")
        counted = json.loads(results[1].find_element(By.TAG_NAME, "pre").text)
        self.assertEqual(counted["words"], 6)
        app.screenshot("assistant-result-light")

        # The result file, through the real save dialog.
        target = folder / "resultat-formate.txt"
        desktop = Desktop(app)
        before = desktop.windows()
        app.click_button("Enregistrer formateur-texte.txt")
        desktop.answer_file_dialog(before, target, save=True)
        notice = app.wait_for(lambda d: app.wait_css("p.ai-notice").text, "the save's notice")
        self.assertEqual(notice, "Fichier enregistré.", sorted(str(p) for p in folder.rglob("*")))
        self.assertEqual(target.read_bytes(), shown["text"].encode())
        self.assertEqual(sorted(p.name for p in folder.iterdir() if p.name.startswith("resultat")),
                         ["resultat-formate.txt"], "no temporary file left beside the result")


    def test_refused_and_expired_plans_run_nothing_and_chat_errors_give_the_message_back(self):
        app, folder = self.start(dark=True)
        self.sign_in(app)
        self.open_assistant(app)
        app.screenshot("assistant-empty-dark")

        # A suggestion only fills the composer; the plan it brings back binds its second step to the first.
        app.click_button("Multiplie 25 par 48 puis ajoute 10")
        self.assertEqual(app.wait_css(COMPOSER).get_attribute("value"), "Multiplie 25 par 48 puis ajoute 10")
        self.send(app, "Multiplie 25 par 48 puis ajoute 10")
        app.wait_text("2 actions à la suite")
        cards = app.driver.find_elements(By.CSS_SELECTOR, STEP_CARDS)
        self.assertIn("a ← étape 1 · result", cards[1].find_element(By.TAG_NAME, "pre").text)
        app.screenshot("assistant-plan-dark")
        app.click_button("Refuser")
        self.wait_statuses(app, ["Refusée", "Refusée"])
        app.wait_gone(".ai-decide")

        # The same plan again, confirmed once the clock has moved past the proposal's lifetime.
        self.send(app, "Multiplie 25 par 48 puis ajoute 10")
        app.wait_for(lambda d: len(d.find_elements(By.CSS_SELECTOR, STEP_CARDS)) == 4, "the second plan")
        app.wait_for(lambda d: app.script(LAST_REPLY_SHOWN), "the new reply scrolled into view")
        app.screenshot("assistant-second-reply-dark")
        (folder / "clock-skew").write_text("300000")
        app.click_button("Lancer les 2 actions")
        self.wait_statuses(app, ["Proposition expirée. Recommencez la demande.", "Non lancée"])
        (folder / "clock-skew").write_text("0")
        self.assertEqual(self.statuses(app)[:2], ["Refusée", "Refusée"])
        app.screenshot("assistant-expired-dark")

        # Every failed reply takes the message back and restores the trimmed text and the attached file.
        source = folder / "photo.png"
        source.write_bytes(b"\x89PNG\r\n\x1a\n")
        self.attach(app, source)
        thread = self.thread_texts(app)
        application = {"X-Nembra-Limit-Source": "application"}
        cases = [
            (403, {}, {"error": "forbidden"},
             "Autorisez l’IA pour cet appareil depuis les réglages Web de votre compte."),
            (409, {}, {"error": "conflict"},
             "Les données ont changé sur un autre appareil. Actualisez avant de réessayer."),
            (429, {}, {"error": "slow down"}, "Le service IA limite temporairement les demandes. Réessayez plus tard."),
            (429, {**application, "X-Nembra-Limit-Scope": "user"}, {"error": "credits"},
             "Vos crédits IA sont épuisés. Ils reviennent au prochain créneau de trois heures."),
            (429, {**application, "X-Nembra-Limit-Scope": "service"}, {"error": "budget"},
             "Le budget IA quotidien de Nembra est épuisé pour tout le service."),
            (503, {}, {"error": {"code": "AI_DISABLED", "message": "assistant disabled"}},
             "L’assistant IA n’est pas activé sur ce service. Aucun outil n’a été exécuté."),
            (503, {}, {"error": "maintenance"}, "L’IA est momentanément indisponible. Aucun outil n’a été exécuté."),
            (200, {}, {"v": 1, "reply": "ancienne version"}, "Réponse invalide. Rien n’a été exécuté."),
            (200, {}, {"v": 2, "reply": 7}, "Réponse invalide. Rien n’a été exécuté."),
            # Last: the session is gone for the server. The code reads as a sentence.
            (401, {}, {"error": "unauthorized"}, "Session expirée. Reconnectez-vous."),
        ]
        for number, (status, headers, reply, message) in enumerate(cases):
            with self.subTest(status=status, headers=headers, reply=reply):
                app.server.request("POST", "/__admin/ai", {"reply": reply, "status": status, "headers": headers})
                sent = len(self.chat_requests(app))
                text = f"Question {number} sans suite"
                self.send(app, f" \u00a0{text}  ")
                # Two cases in a row give the same notice: the request and the message given back tell
                # this answer's notice from the last one's.
                app.wait_for(lambda d: len(self.chat_requests(app)) == sent + 1
                             and app.wait_css("p.ai-notice").text == message
                             and app.wait_css(COMPOSER).get_attribute("value") == text,
                             f"the notice {message!r} and the message given back")
                self.assertEqual(len(self.chat_requests(app)), sent + 1)
                self.assertEqual(self.chat_requests(app)[-1]["json"]["attachments"], ["image"])
                self.assertEqual(self.thread_texts(app), thread)
                self.assertEqual(app.wait_css(COMPOSER).get_attribute("value"), text)
                app.wait_css(f"ul.ai-files button[aria-label='Retirer {source.name}']")
                app.button(SEND)  # enabled again: the view is no longer busy
        app.screenshot("assistant-error-dark")


if __name__ == "__main__":
    unittest.main()
