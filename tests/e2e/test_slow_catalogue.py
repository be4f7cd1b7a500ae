"""A catalogue that answers slowly never holds the store window: a first page that trickles in gives up at
the client's bound for the whole exchange and leaves the library reachable; one that announces more than the
size limit is refused at its headers; a download that trickles offers "Annuler le téléchargement" at once,
and cancelling ends it at once. The times are printed for the note."""

import json
import sys
import time
import unittest

from nembra_e2e import E2ETestCase

# 64 bytes every 2 s: the first page (about 9 KB) would take 5 minutes, a package (about 15 KB) 8 minutes.
TRICKLE = {"drip": {"bytes": 64, "interval_ms": 2000}}
# The client's bound on a catalogue exchange is 20 s; this leaves room for a loaded machine.
BOUND = 60
TOOL_NAME = "Compteur de mots"


def figure(name: str, seconds: float) -> None:
    print(f"FIGURE {name}: {seconds:.1f} s", file=sys.stderr)


class SlowCatalogue(E2ETestCase):
    def test_a_trickling_first_page_leaves_the_library_reachable(self):
        rule = json.dumps({"path": "/api/v1/tools", **TRICKLE})
        start = time.monotonic()
        app = self.run_session(devserver_flags=["--rule", rule])
        app.wait_text("Chargement…")
        app.screenshot("slow-first-page-loading")
        # The exchange ends at its bound with the client's message; the tabs are usable again.
        app.wait_text("Catalogue indisponible. Réessayez dans un instant.", timeout=BOUND)
        figure("first page: start to the message", time.monotonic() - start)
        app.screenshot("slow-first-page-message")
        app.click_button("Bibliothèque", timeout=5)
        figure("first page: start to the library tab usable", time.monotonic() - start)
        app.wait_text("Votre bibliothèque")
        app.wait_no_text("Chargement…")
        app.screenshot("slow-first-page-library")
        self.assertGreaterEqual(app.server.hits().get("GET /api/v1/tools", 0), 1)

        # A search that trickles in the same way.
        app.click_button("Store")
        app.type_into("form.search input[type=search]", "mots")
        app.click_button("Rechercher")
        searched = time.monotonic()
        app.wait_text("Chargement…")
        app.wait_text("Catalogue indisponible. Réessayez dans un instant.", timeout=BOUND)
        app.click_button("Bibliothèque", timeout=5)
        figure("search: click to the message and the tabs usable", time.monotonic() - searched)

    def test_an_oversized_first_page_is_refused_at_its_headers(self):
        # 100 GB announced: reading it, even at loopback speed, would take minutes.
        rule = json.dumps({"path": "/api/v1/tools", "oversize": {"bytes": 100_000_000_000, "content_length": True}})
        start = time.monotonic()
        app = self.run_session(devserver_flags=["--rule", rule])
        app.wait_text("Réponse trop volumineuse.", timeout=BOUND)
        figure("oversized first page: start to the message", time.monotonic() - start)
        app.click_button("Bibliothèque", timeout=5)
        app.wait_text("Votre bibliothèque")
        self.assertLess(time.monotonic() - start, BOUND)

    def test_a_trickling_download_is_cancelled_at_once(self):
        rule = json.dumps({"path": "/api/v1/downloads/*", **TRICKLE})
        app = self.run_session(devserver_flags=["--rule", rule])
        app.type_into("form.search input[type=search]", "mots")
        app.click_button("Rechercher")
        app.open_sheet(TOOL_NAME)
        app.click_button("Installer", within="section.detail")
        app.click_button("Installer cet outil", within="section.detail")
        confirmed = time.monotonic()
        cancel = app.button("Annuler le téléchargement", timeout=BOUND)
        figure("download: confirm to the cancel button", time.monotonic() - confirmed)
        app.wait_css("main progress")
        app.screenshot("slow-download-running")
        clicked = time.monotonic()
        cancel.click()
        app.wait_text("Installation annulée.", timeout=BOUND)
        app.click_button("Bibliothèque", timeout=5)
        figure("download: cancel to the message and the tabs usable", time.monotonic() - clicked)
        app.wait_text("Votre bibliothèque est vide")
        app.screenshot("slow-download-cancelled")
        self.assertLess(time.monotonic() - clicked, 30)  # the dripped package would take minutes


if __name__ == "__main__":
    unittest.main()
